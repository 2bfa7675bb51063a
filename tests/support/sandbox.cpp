#include "support/sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"

extern char** environ;

namespace taviro::testing {
namespace {

// A file that cannot be opened reads as an empty string, which is why the call lists are empty,
// not an error, before the first call is recorded.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of its statement, so the content is flushed before the
// rename. The rename stays within one directory and replaces the target in one step: a reader sees
// the old or the new text, never half of one.
void writeAtomic(const std::filesystem::path& p, const std::string& content) {
    auto tmp = p;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(tmp, p);
}

std::vector<nlohmann::json> readJsonLines(const std::filesystem::path& p) {
    std::vector<nlohmann::json> out;
    std::istringstream in(readAll(p));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Starts a program found through PATH with the current environment, so values set by a living
// ScopedEnv reach it. The caller owns the returned pid and has to reap it.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the open of descriptor 1, since stderr becomes a copy of whatever 1 is at that
    // moment.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Polls for the file up to 750 times 20 ms, about 15 seconds. The non-blocking waitpid ends the
// wait at once when the child has died, instead of running out the full time.
void waitFor(const std::filesystem::path& p, pid_t pid, const std::string& what) {
    for (int i = 0; i < 750; ++i) {
        if (std::filesystem::exists(p)) return;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error(what + " exited early");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(what + " did not start");
}

// Allows about 5 seconds (500 times 10 ms) after SIGTERM, then kills and reaps. The pid is set to
// -1 so that a second call does nothing and cannot signal a process that later got the same
// number.
void terminate(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// The policy lets any user own any name and call any peer, so the fake manager can register
// without root. {SOCKET} is filled in by the SystemBus constructor.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={SOCKET}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // old_ stays empty when the variable was not set, which the destructor tells apart from a
    // variable set to an empty string.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// The comma expression creates the directory before anything refers to it. The old PATH is read
// before path_ replaces it, so "/usr/bin" becomes the fakes' directory, a colon and "/usr/bin".
FakePrograms::FakePrograms(const std::filesystem::path& dir)
    : dir_((std::filesystem::create_directories(dir), dir)),
      fake_dir_("FAKE_DIR", dir.string()),
      path_("PATH", BinDir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
}

std::filesystem::path FakePrograms::BinDir() {
    return SourceDir() / "tests" / "fakes" / "bin";
}

void FakePrograms::Set(const std::string& prog, const nlohmann::json& rules) const {
    const auto list = rules.is_array() ? rules : nlohmann::json::array({rules});
    writeAtomic(dir_ / (prog + ".json"), list.dump());
}

void FakePrograms::Passthrough(const std::string& prog) const {
    std::ofstream(dir_ / (prog + ".passthrough")) << "";
}

std::vector<std::vector<std::string>> FakePrograms::Calls(const std::string& prog) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : readJsonLines(dir_ / (prog + ".calls"))) {
        out.push_back(line.get<std::vector<std::string>>());
    }
    return out;
}

void FakePrograms::Clear(const std::string& prog) const {
    std::error_code ec;
    std::filesystem::remove(dir_ / (prog + ".calls"), ec);
}

// The order matters: the daemon needs its config file, the manager needs the daemon's socket, and
// the address is exported only once the manager has reported ready. The manager gets the address
// as an argument because the variable is not set yet.
SystemBus::SystemBus(const std::filesystem::path& dir)
    : dir_(dir), state_(dir / "state"), address_("unix:path=" + (dir / "system_bus_socket").string()) {
    std::filesystem::create_directories(state_);
    const auto socket = dir_ / "system_bus_socket";
    std::string config = kBusConfig;
    config.replace(config.find("{SOCKET}"), 8, socket.string());
    std::ofstream(dir_ / "bus.conf") << config;
    daemon_ =
        spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "bus.conf").string()},
              dir_ / "dbus-daemon.log");
    waitFor(socket, daemon_, "dbus-daemon");
    manager_ = spawn({"/usr/bin/python3", (SourceDir() / "tests" / "fakes" / "fake_systemd.py").string(),
                      "--address", address_, "--state", state_.string()},
                     dir_ / "fake_systemd.log");
    waitFor(state_ / "ready", manager_, "fake systemd");
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address_);
}

SystemBus::~SystemBus() {
    Stop();
}

// The manager goes first, as it is a client of the daemon. Calling this again is harmless because
// terminate resets both pids.
void SystemBus::Stop() {
    terminate(manager_);
    terminate(daemon_);
}

// Reads, edits and rewrites the unit table under an exclusive lock. The lock sits on a separate
// file because writeAtomic replaces units.json, and a lock held on the replaced file would no
// longer exclude anyone opening the new one. Closing the descriptor releases it.
template <class F>
void SystemBus::changeUnits(F&& fn) const {
    const int lock = ::open((state_ / "units.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) throw std::runtime_error("cannot open the units lock");
    ::flock(lock, LOCK_EX);
    const auto path = state_ / "units.json";
    auto units =
        std::filesystem::exists(path) ? nlohmann::json::parse(readAll(path)) : nlohmann::json::object();
    fn(units);
    writeAtomic(path, units.dump(1));
    ::close(lock);
}

// Merges field by field: an entry with active and fail, given a null fail and a new sub, ends up
// with active and sub. An unknown unit starts as an empty object.
void SystemBus::SetUnit(const std::string& unit, const nlohmann::json& fields) const {
    changeUnits([&](nlohmann::json& units) {
        auto& entry = units[unit];
        if (!entry.is_object()) entry = nlohmann::json::object();
        for (const auto& [k, v] : fields.items()) {
            if (v.is_null()) {
                entry.erase(k);
            } else {
                entry[k] = v;
            }
        }
    });
}

void SystemBus::RemoveUnit(const std::string& unit) const {
    changeUnits([&](nlohmann::json& units) { units.erase(unit); });
}

// Goes through changeUnits to read under the lock, which also writes the table back unchanged.
nlohmann::json SystemBus::Unit(const std::string& unit) const {
    nlohmann::json out;
    changeUnits([&](nlohmann::json& units) {
        if (units.contains(unit)) out = units[unit];
    });
    return out;
}

std::vector<SystemBus::Call> SystemBus::AllCalls() const {
    std::vector<Call> out;
    for (const auto& line : readJsonLines(state_ / "calls.jsonl")) {
        out.push_back({line.at("interface").get<std::string>(), line.at("member").get<std::string>(),
                       line.at("path").get<std::string>(), line.at("args")});
    }
    return out;
}

std::vector<nlohmann::json> SystemBus::Calls(const std::string& member) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : AllCalls()) {
        // Calls of the same member name on other interfaces are left out.
        if (c.interface == "org.freedesktop.systemd1.Manager" && c.member == member) out.push_back(c.args);
    }
    return out;
}

void SystemBus::ClearCalls() const {
    std::error_code ec;
    std::filesystem::remove(state_ / "calls.jsonl", ec);
}

// unshare moves only the calling thread, so the old namespace is taken from thread-self, not from
// the process's main thread. Sysfs is mounted after the move because a sysfs mount shows the
// interfaces of the namespace it was mounted from.
NetNamespace::NetNamespace(const std::filesystem::path& sys_dir) : sys_(sys_dir) {
    old_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ns_ < 0) throw std::runtime_error("cannot open the current network namespace");
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed (root needed)");
    std::filesystem::create_directories(sys_);
    if (::mount("sysfs", sys_.c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::setns(old_ns_, CLONE_NEWNET);
        throw std::runtime_error("cannot mount sysfs on " + sys_.string());
    }
    Ip({"link", "set", "lo", "up"});
}

// Has to run on the thread that constructed the object, since setns moves only its caller.
// MNT_DETACH unhooks the mount even while something still uses it.
NetNamespace::~NetNamespace() {
    ::umount2(sys_.c_str(), MNT_DETACH);
    ::setns(old_ns_, CLONE_NEWNET);
    ::close(old_ns_);
}

// The child inherits the namespace of the calling thread, so call this from the thread that was
// moved. The full path bypasses PATH and with it any fake ip. Death by a signal counts as failure,
// like a non-zero exit.
void NetNamespace::Ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/sbin/ip"};
    if (!std::filesystem::exists(argv[0])) argv[0] = "/sbin/ip";
    argv.insert(argv.end(), args.begin(), args.end());
    const auto log = std::filesystem::temp_directory_path() / "taviro-netns-ip.log";
    const pid_t pid = spawn(argv, log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("failed: " + cmd);
    }
}

}  // namespace taviro::testing
