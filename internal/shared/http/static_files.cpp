#include "internal/shared/http/static_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "internal/shared/text/text.hpp"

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
    const std::string_view ext = name.substr(dot);
    for (const auto& t : kTypes)
        if (text::EqualFold(t.ext, ext)) return t.type;
    return "application/octet-stream";
}

namespace {

// The names at the top of the web root, so a path whose first segment is none of them (every API
// path) is known to name no file without asking the file system. Read again when the root's own
// modification time has changed, looked at no more than once a second: a file added at the top of
// the root is served within a second.
class TopLevel {
  public:
    explicit TopLevel(std::string root) : root_(std::move(root)) {}

    // False only when no entry of the root is called `name`.
    bool MayHold(std::string_view name) {
        auto names = current();
        return !names || names->contains(name);
    }

  private:
    struct Names {
        std::unordered_set<std::string_view> set;
        std::vector<std::string> storage;
        bool contains(std::string_view n) const { return set.contains(n); }
    };
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<const Names> current() {
        const auto now = Clock::now().time_since_epoch().count();
        if (now - checked_.load(std::memory_order_relaxed) >
            std::chrono::nanoseconds(std::chrono::seconds(1)).count()) {
            checked_.store(now, std::memory_order_relaxed);
            refresh();
        }
        return names_.load(std::memory_order_acquire);
    }

    void refresh() {
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0) {
            names_.store(nullptr, std::memory_order_release);
            mtime_.store(-1, std::memory_order_relaxed);
            return;
        }
        const int64_t m = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (m == mtime_.load(std::memory_order_relaxed) && names_.load(std::memory_order_acquire)) return;
        DIR* d = ::opendir(root_.c_str());
        if (!d) {
            names_.store(nullptr, std::memory_order_release);  // unknown: every path is looked up
            return;
        }
        auto names = std::make_shared<Names>();
        while (dirent* e = ::readdir(d)) names->storage.emplace_back(e->d_name);
        ::closedir(d);
        for (const auto& n : names->storage) names->set.insert(n);
        names_.store(std::move(names), std::memory_order_release);
        mtime_.store(m, std::memory_order_relaxed);
    }

    std::string root_;
    std::atomic<std::shared_ptr<const Names>> names_;
    std::atomic<int64_t> checked_{std::numeric_limits<int64_t>::min() / 2};
    std::atomic<int64_t> mtime_{-1};
};

// The web root held open, so a file under it is opened in one step that the kernel confines to it.
class RootDir {
  public:
    explicit RootDir(const std::string& root)
        : fd_(root.empty() ? -1 : ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~RootDir() {
        if (fd_ >= 0) ::close(fd_);
    }
    RootDir(const RootDir&) = delete;
    RootDir& operator=(const RootDir&) = delete;

    // Opens `rel` (relative to the root) when it resolves inside the root without leaving it by a
    // "..", an absolute link or a mount point: the descriptor, -1 when nothing is there (ENOENT,
    // ENOTDIR), or -2 when this cannot tell (an absolute link, no openat2 in the kernel, ...), and
    // the caller decides the slow way.
    int Open(std::string_view rel, struct stat& st) const {
        if (fd_ < 0) return -2;
        std::string path(rel.empty() ? std::string_view(".") : rel);
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
        const long fd = ::syscall(SYS_openat2, fd_, path.c_str(), &how, sizeof how);
        if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? -1 : -2;
        if (::fstat(static_cast<int>(fd), &st) != 0) {
            ::close(static_cast<int>(fd));
            return -1;
        }
        return static_cast<int>(fd);
    }

  private:
    int fd_;
};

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

HeadHandler StaticHandler(std::string prefix, std::string root) {
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    // The root is resolved once; a root that does not exist yet is looked up again per request.
    std::string resolvedRoot = realPath(root);
    auto top = std::make_shared<TopLevel>(resolvedRoot.empty() ? root : resolvedRoot);
    auto dir = std::make_shared<RootDir>(resolvedRoot);
    return {[prefix = std::move(prefix), root = std::move(root), resolvedRoot = std::move(resolvedRoot),
             top = std::move(top), dir = std::move(dir)](Ctx& c) {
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
        if (auto first = rel.substr(0, rel.find('/')); !first.empty() && !top->MayHold(first)) {
            c.Next();
            return;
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
        // One confined open when the kernel can tell; else the lookup that resolves every link.
        auto open = [&](std::string_view relative, const std::string& full) {
            int fd = dir->Open(relative, st);
            return fd == -2 ? openInside(realRoot, full, st) : fd;
        };
        int fd = open(rel, candidate);
        if (fd >= 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            candidate += "/index.html";
            std::string index(rel);
            if (!index.empty() && index.back() != '/') index += '/';
            index += "index.html";
            fd = open(index, candidate);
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
        const std::string_view type = ContentTypeFor(candidate);
        // Pages, and files asked for without a version: browsers may keep a copy but must ask
        // again before using it, since files change with the firmware and a page kept from a
        // session that has ended must go back through the session gate. An unchanged file
        // costs a 304 without a body. The pages name their scripts, styles, fonts and images
        // with a version drawn from the content (`?v=...`): a new content comes under a new
        // name, so such a copy is kept for good and used without asking.
        const bool versioned = !c.Query("v").empty() && !type.starts_with("text/html");
        c.Set("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache");
        std::string since = c.Get("If-Modified-Since");
        if (!since.empty()) {
            auto t = ParseHTTPDate(since);
            if (t && modified <= *t) {
                c.Set("Last-Modified", HTTPDate(modified));
                c.Status(304);
                return;
            }
        }
        c.Set("Content-Type", type);
        c.Set("Last-Modified", HTTPDate(modified));
        c.SendFileBody(std::move(file));
        c.Status(200);
    }};
}

}  // namespace taviro::shared::http
