/*
 * Gives tests scratch directories and the locations of the source and build trees. An environment
 * variable wins over the path compiled in, so a built test program can be pointed at another tree.
 */
#include "support/support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace taviro::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "taviro-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so pattern holds the real name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

std::string TempDir::Read(const std::string& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::filesystem::path SourceDir() {
    const char* s = std::getenv("TAVIRO_SOURCE_DIR");
    return s ? s : TAVIRO_SOURCE_DIR_DEFAULT;
}

std::filesystem::path BuildDir() {
    const char* s = std::getenv("TAVIRO_BUILD_DIR");
    return s ? s : TAVIRO_BUILD_DIR_DEFAULT;
}

}  // namespace taviro::testing
