#include "internal/shared/http/static_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace taviro::shared::http {
namespace {

struct Type {
    std::string_view ext;
    std::string_view type;
};
constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".map", "application/json"},
    {".pdf", "application/pdf"},
    {".gz", "application/gzip"},
};

// Resolves `p` and tells whether it lies inside `root` (already resolved).
bool inside(const std::string& root, const std::string& p) {
    return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return {};
    return buf;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& t : kTypes)
        if (t.ext == ext) return t.type;
    return "application/octet-stream";
}

Handler StaticHandler(std::string prefix, std::string root) {
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return [prefix = std::move(prefix), root = std::move(root)](Ctx& c) {
        const std::string& method = c.Method();
        const std::string& path = c.Path();
        if ((method != "GET" && method != "HEAD") || !path.starts_with(prefix) ||
            path.find('\0') != std::string::npos) {
            c.Next();
            return;
        }
        // No segment may climb: ".." anywhere is refused outright rather than cleaned.
        std::string_view rel = std::string_view(path).substr(prefix.size());
        for (size_t start = 0; start <= rel.size();) {
            auto end = rel.find('/', start);
            if (end == std::string_view::npos) end = rel.size();
            if (rel.substr(start, end - start) == "..") {
                c.Next();
                return;
            }
            start = end + 1;
        }
        std::string realRoot = realPath(root);
        if (realRoot.empty()) {
            c.Next();
            return;
        }
        std::string candidate = realRoot + "/" + std::string(rel);
        std::string resolved = realPath(candidate);
        if (resolved.empty() || !inside(realRoot, resolved)) {
            c.Next();
            return;
        }
        struct stat st{};
        if (::stat(resolved.c_str(), &st) != 0) {
            c.Next();
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            resolved = realPath(resolved + "/index.html");
            if (resolved.empty() || !inside(realRoot, resolved) || ::stat(resolved.c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode)) {
                c.Next();
                return;
            }
        } else if (!S_ISREG(st.st_mode)) {
            c.Next();
            return;
        }
        auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
        std::string since = c.Get("If-Modified-Since");
        if (!since.empty()) {
            auto t = ParseHTTPDate(since);
            if (t && modified <= *t) {
                c.Set("Last-Modified", HTTPDate(modified));
                c.Status(304);
                return;
            }
        }
        int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            c.Next();
            return;
        }
        c.Set("Content-Type", ContentTypeFor(resolved));
        c.Set("Last-Modified", HTTPDate(modified));
        c.SendFileBody(FileBody(fd, static_cast<uint64_t>(st.st_size)));
        c.Status(200);
    };
}

}  // namespace taviro::shared::http
