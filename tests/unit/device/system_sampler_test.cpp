// The statistics readers on fixture files, the CPU moving average, and the cache with its samplers.

#include "internal/device/system_sampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/shared/json/record.hpp"
#include "support/fake_runner.hpp"
#include "support/support.hpp"

namespace taviro::device {
namespace {

using testing::TempDir;

using taviro::testing::FakeRunner;

// Stands for a program that ran to its end, whatever its status. One that could not be started is
// a Fail result instead, as in the last Serial case.
CommandOutput printed(std::string out, int status = 0) {
    return CommandOutput{std::move(out), "", status};
}

// Writes `content` to a fresh file and returns its path; nullopt stands for a file that is missing.
std::string fixture(const TempDir& dir, const std::string& name, std::optional<std::string> content) {
    // The prefix keeps the path apart from files written under the plain name, so it does not
    // exist even when the directory holds other fixtures.
    if (!content) return (dir.Path() / ("missing-" + name)).string();
    return dir.Write(name, *content);
}

// Files are tried in order and the first that holds a whole number wins; missing, empty and
// non-numeric ones are skipped. N/A is left for when none of them qualifies, or for an empty list.
TEST(SystemReaders, Temperature) {
    struct Case {
        std::vector<std::optional<std::string>> files;
        std::string want;
    };
    // The size of the number decides its unit. 1000 is still taken as degrees, while 1999 is taken
    // as millidegrees and 1999 / 1000 is cut to 1. "4.5e4" is refused as a whole and not read as
    // 4.
    const std::vector<Case> cases = {
        {{"45000\n"}, "45°C"},
        {{"45"}, "45°C"},
        {{"1000"}, "1000°C"},
        {{"1999"}, "1°C"},
        {{"+47000 \n"}, "47°C"},
        {{"abc\n", "52000\n"}, "52°C"},
        {{std::nullopt, "", "61000"}, "61°C"},
        {{"-5000\n"}, "-5°C"},  // below freezing, still millidegrees
        {{"-12"}, "-12°C"},
        {{std::nullopt, "x", "4.5e4"}, "N/A"},
        {{}, "N/A"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> files;
        for (size_t i = 0; i < c.files.size(); ++i)
            files.push_back(fixture(dir, fmt::format("t{}", i), c.files[i]));
        EXPECT_EQ(getTemperature(files), c.want) << ::testing::PrintToString(c.files);
    }
}

TEST(SystemReaders, Uptime) {
    // Seconds are dropped and the largest unit in use comes first, followed by all smaller ones:
    // 90061 is 86400 + 3600 + 60 + 1, hence 1d 1h 1m. A readable uptime below a minute gives 0m,
    // so 0s marks a file that could not be read or parsed.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"59.99 100.00\n", "0m"}, {"3600.5 1.0\n", "1h 0m"},
        {"86400", "1d 0h 0m"},    {"90061.00 12.5", "1d 1h 1m"},
        {"7260.9", "2h 1m"},      {"", "0s"},
        {"up\n", "0s"},           {std::nullopt, "0s"},
    };
    for (const auto& [content, want] : cases) {
        TempDir dir;
        EXPECT_EQ(getUptime(fixture(dir, "uptime", content)), want) << content.value_or("(missing)");
    }
}

TEST(SystemReaders, LoadAverage) {
    TempDir dir;
    // The first field is passed on as text; a missing or empty file gives the same form with
    // zeros.
    EXPECT_EQ(getLoadAverage(dir.Write("l1", "0.42 0.30 0.25 1/123 4567\n")), "0.42");
    EXPECT_EQ(getLoadAverage(dir.Write("l2", "")), "0.00");
    EXPECT_EQ(getLoadAverage(fixture(dir, "l3", std::nullopt)), "0.00");
}

TEST(SystemReaders, Memory) {
    struct Case {
        std::optional<std::string> meminfo;
        double usage;
        std::string info;
    };
    // The first case is (2000000 - 500000) / 2000000 = 75 percent, and 2000000 / 1048576 = 1.907,
    // shown as 1.9. The second is 2/3, rounded to one decimal. Without MemTotal the usage is 0,
    // since there is nothing to divide by. A file that cannot be opened is told apart from one
    // without a usable total by "Unknown RAM".
    const std::vector<Case> cases = {
        {"MemTotal:        2000000 kB\nMemFree:  100 kB\nMemAvailable:     500000 kB\n", 75, "1.9 GB RAM"},
        {"MemTotal: 3 kB\nMemAvailable: 1 kB\n", 66.7, "0.0 GB RAM"},
        // Without MemAvailable the available memory counts as 0.
        {"MemTotal:        2000000 kB\nMemFree:  100 kB\n", 100, "1.9 GB RAM"},
        {"MemFree:  100 kB\nMemAvailable:     500000 kB\n", 0, "0.0 GB RAM"},
        // Usage needs three fields per line, the size only two.
        {"MemTotal: 8388608\nMemAvailable: 100\n", 0, "8.0 GB RAM"},
        {"MemTotal: lots kB\n", 0, "0.0 GB RAM"},
        {std::nullopt, 0, "Unknown RAM"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = fixture(dir, "meminfo", c.meminfo);
        SCOPED_TRACE(c.meminfo.value_or("(missing)"));
        EXPECT_EQ(getMemoryUsage(path), c.usage);
        EXPECT_EQ(getMemoryInfo(path), c.info);
    }
}

TEST(SystemReaders, CPUInfo) {
    // Builds four processor blocks that each carry the same extra line, so the core count comes
    // from the blocks and the name from that line.
    auto processors = [](const std::string& extra) {
        std::string text;
        for (int i = 0; i < 4; ++i)
            text += fmt::format("processor\t: {}\nBogoMIPS\t: 108.00\n{}\n", i, extra);
        return text;
    };
    // A model name wins over a CPU part, and of several the first non-empty one is taken.
    // Processor number 1 appears twice in the model name case and still gives 2 cores. A file
    // without processor lines reports 1 core; a missing file reports no count at all.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {processors("CPU part\t: 0xd08"), "ARM Cortex-A72 (4 cores)"},
        {processors("CPU part\t: 0xd03"), "ARM Cortex-A53 (4 cores)"},
        {processors("CPU part\t: 0xd0b"), "ARM Cortex-A76 (4 cores)"},
        {processors("CPU part\t: 0xd05"), "ARM CPU (0xd05) (4 cores)"},
        {"CPU part\t:\nCPU part\t: 0xd03\nCPU part\t: 0xd08\n", "ARM Cortex-A53 (1 cores)"},
        {"processor : 0\nmodel name : Some Core X 3.0GHz\nprocessor : 1\nmodel name : Other\nprocessor : 1\n"
         "CPU part : 0xd08\n",
         "Some Core X 3.0GHz (2 cores)"},
        {"Hardware : thing\n", "Unknown CPU (1 cores)"},
        {std::nullopt, "Unknown CPU"},
    };
    for (const auto& [content, want] : cases) {
        TempDir dir;
        EXPECT_EQ(getCPUInfo(fixture(dir, "cpuinfo", content)), want) << content.value_or("(missing)");
    }
}

TEST(SystemReaders, OSRelease) {
    struct Case {
        std::optional<std::string> text;
        std::string machine, firmware;
    };
    // An empty MACHINE line is an answer and gives an empty name; Unknown is kept for when the key
    // is absent. The firmware is the pretty name, then a slash and the version if there is one, so
    // a version alone yields "/2.4.0".
    const std::vector<Case> cases = {
        {"NAME=Ulvane\nPRETTY_NAME=\"Ulvane OS "
         "3.1\"\nMACHINE=\"gw-200\"\nMETA_ULVANE_APP_VERSION=\"2.4.0\"\n",
         "gw-200", "Ulvane OS 3.1/2.4.0"},
        {"PRETTY_NAME=\"Ulvane OS 3.1\"\n", "Unknown", "Ulvane OS 3.1"},
        {"META_ULVANE_APP_VERSION=2.4.0\nMACHINE=\n", "", "/2.4.0"},
        {"NAME=x\n", "Unknown", "Unknown"},
        // Later keys replace earlier ones for the firmware; the first MACHINE line wins.
        {"PRETTY_NAME=old\nMACHINE=\"\"a\"\"\nMACHINE=b\nPRETTY_NAME=\"new\"\n", "a", "new"},
        {std::nullopt, "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = fixture(dir, "os-release", c.text);
        SCOPED_TRACE(c.text.value_or("(missing)"));
        EXPECT_EQ(getMachine(path), c.machine);
        EXPECT_EQ(getFirmware(path), c.firmware);
    }
}

// The file comes first, and dmidecode is asked only when the trimmed file is blank or missing. Its
// answer is dropped for N/A when it is blank, reads "Not Specified", comes with a non-zero status,
// or when the program cannot be started.
TEST(SystemReaders, Serial) {
    const std::vector<std::string> dmidecode = {"dmidecode", "-s", "system-serial-number"};
    struct Case {
        std::optional<std::string> file;
        Result<CommandOutput> dmi;
        std::string want;
        bool runsDmidecode;
    };
    // In the first case the runner has an answer ready, so the expected SN-1234 and the empty call
    // list together show that it was not consulted.
    const std::vector<Case> cases = {
        {" SN-1234 \n", printed("ignored\n"), "SN-1234", false},
        {" \n\t", printed("  ABC-9  \n"), "ABC-9", true},
        {" \n", printed("Not Specified\n"), "N/A", true},
        {std::nullopt, printed("\n"), "N/A", true},
        {std::nullopt, printed("XYZ\n", 1), "N/A", true},
        {std::nullopt, Fail("exec: \"dmidecode\": executable file not found in $PATH"), "N/A", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeRunner runner(c.dmi);
        SCOPED_TRACE(c.file.value_or("(missing)"));
        EXPECT_EQ(getSerial(fixture(dir, "serial", c.file), runner), c.want);
        if (c.runsDmidecode)
            EXPECT_THAT(runner.Calls(), ::testing::ElementsAre(dmidecode));
        else
            EXPECT_TRUE(runner.Calls().empty());
    }
}

// /proc/stat with the aggregate line built from user, nice, system, idle, iowait, irq, softirq, steal.
class CPUStat {
  public:
    CPUStat() : path_(dir_.Write("stat", "")) {}
    const std::string& Path() const { return path_; }
    void Set(std::array<uint64_t, 8> c) {
        // The lines after the aggregate carry other numbers on purpose: a reader that added them
        // in would miss the expected percentages.
        dir_.Write("stat", fmt::format("cpu  {}\ncpu0 1 2 3 4 5 6 7 8\nintr 5\n", fmt::join(c, " ")));
    }
    // Adds `busy` ticks (spread over the busy counters) and `idle` ticks, and writes the file.
    void Advance(uint64_t busy, uint64_t idle) {
        // The split gives the odd tick to iowait: busy = 1 adds 0 to user and 1 to iowait. If
        // steal were part of the total, 100 busy ticks would read as 100 / 1100, about 9 percent,
        // instead of 100.
        c_[0] += busy / 2;
        c_[4] += busy - busy / 2;  // iowait is busy time
        c_[3] += idle;
        c_[7] += 1000;  // steal is not counted at all
        Set(c_);
    }
    // Reads the file once, so each call after an Advance can add one sample to the manager's
    // window. Calling Advance twice in between would merge both steps into a single sample.
    double Usage(CPUManager& m) const { return getCPUUsage(m, path_); }

  private:
    // Must stay above path_: members are initialised in the order of their declaration, and path_
    // is made by writing into this directory.
    TempDir dir_;
    std::string path_;
    // Starts at 100 busy and 100 idle, not at zero. A first read that wrongly counted as a sample
    // would then show 50 and be noticed.
    std::array<uint64_t, 8> c_{100, 0, 0, 100, 0, 0, 0, 0};
};

TEST(CPUManager, MovingAverageOfTheLastTenSamples) {
    CPUStat stat;
    CPUManager cpu;
    stat.Advance(0, 0);
    EXPECT_EQ(stat.Usage(cpu), 0);  // the first read only primes the counters
    stat.Advance(100, 0);
    EXPECT_EQ(stat.Usage(cpu), 100);
    // Nine idle samples bring the window to its full ten. Usage has to be called in each round,
    // since the sample is taken by reading and not by writing the file.
    for (int i = 0; i < 9; ++i) {
        stat.Advance(0, 100);
        stat.Usage(cpu);
    }
    EXPECT_EQ(cpu.Average(), 10);  // 100 and nine zeros
    stat.Advance(0, 100);
    EXPECT_EQ(stat.Usage(cpu), 0);  // the eleventh sample pushed the 100 out
}

// Between two equal reads the total grows by 0, which has no percentage. Counting the repeat as 0
// would make the last mean 50 / 3, about 16.7, and counting it as another 50 would make it 33.3.
TEST(CPUManager, IdenticalCountersAddNoSample) {
    CPUStat stat;
    CPUManager cpu;
    stat.Advance(0, 0);
    stat.Usage(cpu);
    stat.Advance(50, 50);
    EXPECT_EQ(stat.Usage(cpu), 50);
    EXPECT_EQ(stat.Usage(cpu), 50);  // same file again: no time passed in the counters
    stat.Advance(0, 100);
    EXPECT_EQ(stat.Usage(cpu), 25);  // mean of 50 and 0: the repeated read added nothing
}

TEST(CPUManager, RoundsHalvesAwayFromZero) {
    CPUStat stat;
    CPUManager cpu;
    stat.Advance(0, 0);
    stat.Usage(cpu);
    // One of 16 ticks is 6.25, which a double holds exactly, so this is a true half; rounding to
    // the even digit would give 6.2.
    stat.Advance(1, 15);  // 6.25 %
    EXPECT_EQ(stat.Usage(cpu), 6.3);
}

// The four first lines are a per-core label, an aggregate line with too few numbers, an empty file
// and a line of another kind. Each must leave the manager as if it had not been read.
TEST(CPUManager, MalformedFirstLineNeitherSamplesNorPrimes) {
    for (const std::string bad :
         {"cpu0 1 2 3 4 5 6 7 8\n", "cpu 1 2 3 4 5 6\n", "", "intr 1 2 3 4 5 6 7 8\n"}) {
        SCOPED_TRACE(bad);
        TempDir dir;
        auto path = dir.Write("stat", bad);
        CPUManager cpu;
        EXPECT_EQ(getCPUUsage(cpu, path), 0);
        // Had the bad read primed the counters (as zeros), this read would already give a sample.
        dir.Write("stat", "cpu 30 0 0 70 0 0 0 0\n");
        EXPECT_EQ(getCPUUsage(cpu, path), 0);
        // Against the previous read busy grows by 30 and idle by 70, which gives the 30 expected
        // below.
        dir.Write("stat", "cpu 60 0 0 140 0 0 0 0\n");
        EXPECT_EQ(getCPUUsage(cpu, path), 30);
    }
    CPUManager cpu;
    EXPECT_EQ(getCPUUsage(cpu, "/nonexistent/stat"), 0);
}

// A small tmpfs gives exact disk figures.
TEST(SystemReaders, Disk) {
    EXPECT_EQ(getDiskUsage("/nonexistent/root"), 0);
    EXPECT_EQ(getDiskInfo("/nonexistent/root"), "Unknown Disk");

    TempDir dir;
    auto mnt = (dir.Path() / "mnt").string();
    std::filesystem::create_directory(mnt);
    // Mounting needs privileges that a test run may lack, so a refusal skips the rest; the checks
    // for a missing root above have already run by then.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=10m") != 0) GTEST_SKIP() << "cannot mount tmpfs";
    // Declared after the TempDir, so it is destroyed first and the mount is gone before the
    // directory is removed. MNT_DETACH lets the unmount succeed even if something still uses the
    // mount.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    // The temporary stream is closed at the end of this statement, so all 2 MiB are in the file
    // system before it is measured: 2 of 10 is 20 percent.
    std::ofstream(mnt + "/fill", std::ios::binary) << std::string(2 * 1024 * 1024, 'x');
    EXPECT_EQ(getDiskUsage(mnt), 20);
    EXPECT_EQ(getDiskInfo(mnt), "2/10 MB");
}

// Fixture files for every reader of one cache.
struct DeviceFiles {
    // Comes before paths because the constructor writes the fixtures into it. Tests declare this
    // struct and the runner ahead of the cache, so both outlive the sampler threads.
    TempDir dir;
    SystemPaths paths;
    DeviceFiles() {
        paths.Stat = dir.Write("stat", "cpu 10 0 0 90 0 0 0 0\n");
        paths.MemInfo = dir.Write("meminfo", "MemTotal: 1048576 kB\nMemAvailable: 262144 kB\n");
        paths.Uptime = dir.Write("uptime", "90061.5 10.0\n");
        paths.LoadAvg = dir.Write("loadavg", "1.25 1.00 0.50 2/200 999\n");
        paths.CPUInfo = dir.Write("cpuinfo", "processor : 0\nCPU part : 0xd03\nprocessor : 1\n");
        paths.Temperature = {dir.Write("temp", "48000\n")};
        // Blank, so the identity has to come from the runner unless a test writes a serial number
        // first.
        paths.Serial = dir.Write("serial", "\n");
        paths.OSRelease = dir.Write("os-release", "PRETTY_NAME=\"Ulvane OS\"\nMACHINE=gw\n");
        // The file system under the temporary directory is a real one of unknown size, so tests
        // can check only the form of the disk text and that the usage is above 0.
        paths.DiskRoot = dir.Path().string();
    }
};

// Building the cache reads no file and runs no program: the values are fixed placeholders,
// although the fixtures hold other ones. The two time fields vary, so they are taken from the
// record itself and spliced into the expected JSON.
TEST(SystemCache, StartsWithTheInitialRecords) {
    DeviceFiles files;
    FakeRunner runner(printed("SN\n"));
    SystemCache cache(files.paths, runner);
    auto stats = cache.GetCachedSystemStats();
    auto text = json::Write(stats);
    EXPECT_EQ(text, R"({"cpu_usage":0,"memory_usage":0,"disk_usage":0,"uptime":"0s","load_avg":"0.00",)"
                    R"("temperature":"0°C","cpu_info":"","memory_info":"","disk_info":"","LastUpdate":")" +
                        json::FormatTime(stats.LastUpdate) + "\"}");
    auto details = cache.GetCachedSystemDetails();
    EXPECT_EQ(json::Write(details), R"({"sn":"Unknown","machine":"Unknown","firmware_version":"Unknown",)"
                                    R"("uptime":"0s","datetime":")" +
                                        details.DateTime + "\"}");
    EXPECT_EQ(details.DateTime.size(), 19u);
    EXPECT_TRUE(runner.Calls().empty());
}

// The three refreshes are called by hand and no sampler is started, so each value can be checked
// at a known point. Each refresh fills its own part: statistics, disk figures, and identity with
// uptime.
TEST(SystemCache, RefreshesFillTheRecordsAndReadTheIdentityOnce) {
    DeviceFiles files;
    FakeRunner runner(printed("Not Specified\n"));
    SystemCache cache(files.paths, runner);
    auto before = cache.GetCachedSystemStats().LastUpdate;
    cache.updateSystemStats();
    cache.updateSystemDisk();
    cache.updateSystemDetails();
    auto s = cache.GetCachedSystemStats();
    EXPECT_EQ(s.CPUUsage, 0);  // the first refresh only primes the counters
    EXPECT_EQ(s.MemoryUsage, 75);
    EXPECT_EQ(s.Uptime, "1d 1h 1m");
    EXPECT_EQ(s.LoadAvg, "1.25");
    EXPECT_EQ(s.Temperature, "48°C");
    EXPECT_EQ(s.CPUInfo, "ARM Cortex-A53 (2 cores)");
    EXPECT_EQ(s.MemoryInfo, "1.0 GB RAM");
    EXPECT_THAT(s.DiskInfo, ::testing::MatchesRegex("[0-9]+/[0-9]+ MB"));
    EXPECT_GT(s.DiskUsage, 0);
    EXPECT_GE(s.LastUpdate, before);

    // Busy goes from 10 to 40 and idle from 90 to 110, so the sample is 30 / 50 = 60 percent. It
    // is the only one in the window and therefore the average as well.
    files.dir.Write("stat", "cpu 40 0 0 110 0 0 0 0\n");
    cache.updateSystemStats();
    EXPECT_EQ(cache.GetCachedSystemStats().CPUUsage, 60);

    auto d = cache.GetCachedSystemDetails();
    EXPECT_EQ(d.Serial, "N/A");
    EXPECT_EQ(d.Machine, "gw");
    EXPECT_EQ(d.FirmwareVersion, "Ulvane OS");
    EXPECT_EQ(d.Uptime, "1d 1h 1m");
    // The date and time are now, in UTC, without fraction or zone.
    std::tm tm{};
    ASSERT_NE(strptime(d.DateTime.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    EXPECT_EQ(d.DateTime.size(), 19u);
    // timegm reads the fields as UTC; mktime would apply the local zone and be hours off on many
    // machines. The minute of slack covers a slow run.
    EXPECT_LT(std::abs(timegm(&tm) - std::time(nullptr)), 60);

    // "N/A" is a read identity: neither dmidecode nor the files are consulted again.
    files.dir.Write("serial", "LATE\n");
    // Changed together with the serial file so that one refresh shows both sides: the uptime
    // follows its file while the serial number stays as first read.
    files.dir.Write("uptime", "60\n");
    cache.updateSystemDetails();
    d = cache.GetCachedSystemDetails();
    EXPECT_EQ(d.Serial, "N/A");
    EXPECT_EQ(d.Uptime, "1m");
    EXPECT_EQ(runner.Calls().size(), 1u);
}

TEST(SystemCache, SamplersRefreshUntilTheCacheGoes) {
    DeviceFiles files;
    files.dir.Write("serial", "SN-77\n");
    FakeRunner runner(printed(""));
    {
        // The inner scope makes the cache go while its samplers are running at 5 ms, which is the
        // busy way to stop; the idle cache further down covers stopping them in a long sleep.
        SystemCache cache(files.paths, runner);
        using std::chrono::milliseconds;
        cache.StartSamplers({milliseconds(5), milliseconds(5), milliseconds(5)});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Looks at one field from each refresh: the uptime from the statistics, the disk text from
        // the disk figures and the serial number from the details. It turns true only when all
        // three samplers have run.
        auto filled = [&] {
            auto s = cache.GetCachedSystemStats();
            auto d = cache.GetCachedSystemDetails();
            return s.Uptime == "1d 1h 1m" && !s.DiskInfo.empty() && d.Serial == "SN-77";
        };
        // Polls up to a generous deadline instead of sleeping for a fixed time, so a quick machine
        // finishes at once and a loaded one does not fail by chance.
        while (!filled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(filled());
    }
    // Periods of an hour: the cache must still go at once, stopping the samplers in their sleep.
    SystemCache idle(files.paths, runner);
    idle.StartSamplers({std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)});
    EXPECT_EQ(idle.GetCachedSystemStats().Uptime, "0s");  // a sampler sleeps before its first refresh
}

// The free functions answer from one shared cache and give its initial records without any setup.
// The expected values hold as long as nothing in this test program has started that cache before.
TEST(SystemCache, ProcessWideGettersAnswerBeforeStart) {
    EXPECT_EQ(GetCachedSystemDetails().Serial, "Unknown");
    EXPECT_EQ(GetCachedSystemStats().LoadAvg, "0.00");
}

}  // namespace
}  // namespace taviro::device
