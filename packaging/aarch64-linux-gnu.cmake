# Cross-building for the device (ARM64) with Debian's cross toolchain and the arm64 -dev packages
# installed through multiarch: the "device-arm64" preset, which scripts/cross-build configures after
# installing what it needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries, headers, CMake package files and pkg-config files of the target come from the
# multiarch paths (/usr/lib/aarch64-linux-gnu); programs run during the build are this machine's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# ctest runs the arm64 test programs under user-mode emulation (no binfmt registration needed).
# The arm64 dynamic loader and libraries are the multiarch ones (/lib/ld-linux-aarch64.so.1 and
# /lib/aarch64-linux-gnu, from libc6:arm64 and the -dev packages' libraries), so no -L prefix:
# with "-L /usr/aarch64-linux-gnu" qemu 7.2 hangs the server as it starts its first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
