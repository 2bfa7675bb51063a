# Cross-building for the device (ARM64) with Debian's cross toolchain and the arm64 -dev packages
# installed through multiarch (see the README): cmake --preset release -B build/arm64
#   -DCMAKE_TOOLCHAIN_FILE=packaging/aarch64-linux-gnu.cmake -DTAVIRO_TESTS=OFF -DTAVIRO_BENCH=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries, headers and pkg-config files of the target come from the multiarch paths.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
