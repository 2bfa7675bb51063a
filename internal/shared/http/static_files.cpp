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
    return p == root ||
           (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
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

namespace {

// Opens `path` read-only if it resolves inside `root`; -1 otherwise. `st` receives its status.
int openInside(const std::string& root, const std::string& path, struct stat& st) {
    // Most requests name no file at all (every API route passes through here first): one lookup
    // settles those before the resolution, which reads every link on the way.
    if (::access(path.c_str(), F_OK) != 0) return -1;
    std::string resolved = realPath(path);
    if (resolved.empty() || !inside(root, resolved)) return -1;
    // Non-blocking, so a FIFO under the root cannot hold the worker; regular files are unaffected.
    int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Handler StaticHandler(std::string prefix, std::string root) {
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    // The root is resolved once; a root that does not exist yet is looked up again per request.
    std::string resolvedRoot = realPath(root);
    return
        [prefix = std::move(prefix), root = std::move(root), resolvedRoot = std::move(resolvedRoot)](Ctx& c) {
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
            std::string realRoot = resolvedRoot.empty() ? realPath(root) : resolvedRoot;
            if (realRoot.empty()) {
                c.Next();
                return;
            }
            std::string candidate = realRoot;
            candidate += '/';
            candidate += rel;
            struct stat st {};
            int fd = openInside(realRoot, candidate, st);
            if (fd >= 0 && S_ISDIR(st.st_mode)) {
                ::close(fd);
                candidate += "/index.html";
                fd = openInside(realRoot, candidate, st);
            }
            if (fd < 0) {
                c.Next();
                return;
            }
            FileBody file(fd, static_cast<uint64_t>(st.st_size));  // closes the file on every path out
            if (!S_ISREG(st.st_mode)) {
                c.Next();
                return;
            }
            auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
            // Browsers may keep a copy but must ask again before using it: pages and scripts
            // change with the firmware, and a page kept from a session that has ended must go
            // back through the session gate. An unchanged file costs a 304 without a body.
            c.Set("Cache-Control", "no-cache");
            std::string since = c.Get("If-Modified-Since");
            if (!since.empty()) {
                auto t = ParseHTTPDate(since);
                if (t && modified <= *t) {
                    c.Set("Last-Modified", HTTPDate(modified));
                    c.Status(304);
                    return;
                }
            }
            c.Set("Content-Type", ContentTypeFor(candidate));
            c.Set("Last-Modified", HTTPDate(modified));
            c.SendFileBody(std::move(file));
            c.Status(200);
        };
}

}  // namespace taviro::shared::http
