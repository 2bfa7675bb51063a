#pragma once
// Device stand-ins for unit tests, twins of tests/e2e/sandbox.py: the fake device programs of
// tests/fakes/bin and a private system bus with the fake systemd manager (tests/fakes/fake_systemd.py).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace taviro::testing {

// Sets an environment variable for the life of the object and restores the old value after.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The fake device programs answering from rules kept in `dir` (see tests/fakes/fakeprog). While
// the object lives, FAKE_DIR points at `dir` and tests/fakes/bin is first on PATH.
class FakePrograms {
  public:
    explicit FakePrograms(const std::filesystem::path& dir);

    // Replaces the rules of `prog`: a JSON list of {"args", "prefix", "stdout", "stderr", "status",
    // "sleep", "files"} objects (one object is taken as a list of one).
    void Set(const std::string& prog, const nlohmann::json& rules) const;
    // Unmatched calls of `prog` run the real program found later on PATH.
    void Passthrough(const std::string& prog) const;
    // The argument lists `prog` was called with, in order.
    [[nodiscard]] std::vector<std::vector<std::string>> Calls(const std::string& prog) const;
    void Clear(const std::string& prog) const;

    [[nodiscard]] const std::filesystem::path& Dir() const { return dir_; }
    static std::filesystem::path BinDir();

  private:
    std::filesystem::path dir_;
    ScopedEnv fake_dir_;
    ScopedEnv path_;
};

// A private dbus-daemon on a unix socket in `dir` with the fake systemd manager on it. While the
// object lives, DBUS_SYSTEM_BUS_ADDRESS points at it.
class SystemBus {
  public:
    struct Call {
        std::string interface;
        std::string member;
        std::string path;
        nlohmann::json args;
    };

    explicit SystemBus(const std::filesystem::path& dir);
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    [[nodiscard]] const std::string& Address() const { return address_; }

    // Creates or updates a unit, merging `fields` (active, load, file, sub, fail, delay, path; a
    // null member removes the field). See tests/fakes/fake_systemd.py.
    void SetUnit(const std::string& unit, const nlohmann::json& fields) const;
    void RemoveUnit(const std::string& unit) const;
    // The unit's entry as the calls left it (null when unknown).
    [[nodiscard]] nlohmann::json Unit(const std::string& unit) const;

    [[nodiscard]] std::vector<Call> AllCalls() const;
    // The argument lists of the manager method `member`, in order.
    [[nodiscard]] std::vector<nlohmann::json> Calls(const std::string& member) const;
    void ClearCalls() const;

    // Stops the fake manager and the daemon (the socket goes away); the destructor calls it.
    void Stop();

  private:
    template <class F>
    void changeUnits(F&& fn) const;

    std::filesystem::path dir_;
    std::filesystem::path state_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t manager_ = -1;
    std::optional<ScopedEnv> env_;
};

// A fresh network namespace for the calling thread (and the threads and programs it starts), with
// lo up and a sysfs of its own mounted at `sys_dir` (pass it as the adapter's sysfs root: /sys
// itself keeps showing the host's interfaces). The destructor returns the thread to the old
// namespace and unmounts. Needs root.
class NetNamespace {
  public:
    explicit NetNamespace(const std::filesystem::path& sys_dir);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    [[nodiscard]] const std::filesystem::path& Sys() const { return sys_; }
    // Runs the real `ip` with `args` inside the namespace; throws when it fails.
    void Ip(const std::vector<std::string>& args) const;

  private:
    std::filesystem::path sys_;
    int old_ns_ = -1;
};

}  // namespace taviro::testing
