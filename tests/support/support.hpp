#pragma once
// Small helpers shared by the unit tests.

#include <filesystem>
#include <string>

namespace taviro::testing {

// A fresh temporary directory, removed with everything in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
    // Writes `content` to `relative` (parents created) and returns the full path.
    std::string Write(const std::string& relative, const std::string& content) const;
    [[nodiscard]] std::string Read(const std::string& relative) const;

  private:
    std::filesystem::path path_;
};

// The source tree (TAVIRO_SOURCE_DIR, set by ctest) and the build tree.
std::filesystem::path SourceDir();
std::filesystem::path BuildDir();

}  // namespace taviro::testing
