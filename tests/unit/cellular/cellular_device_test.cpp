// The cellular adapter on a real APN file in a temporary directory, real telemetry segments and a
// systemd that answers as told.

#include "internal/modules/cellular/cellular_device.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixture.hpp"

namespace taviro::modules::cellular {
namespace {

using json::Json;
using testing::DeviceFixture;

// Sets up the inputs a modem adapter reads, calls one method and checks the answer together with
// the traces it leaves: recorded systemd calls, interface toggles and the bytes of the APN file.
// The fixture's telemetry_, systemd_, inventory_ and dir_ are shared between a test and the
// adapter, so they may be changed after the adapter is built. Edits are checked twice, through the
// adapter's own queries and by reading the file raw. Failures told to systemd_ stay in force until
// the test ends, while Clear empties the list of calls.
class CellularAdapter : public DeviceFixture {
  protected:
    DorvelCellular modem() { return DorvelCellular(device()); }
};

// ---------------------------------------------------------------- telemetry

TEST_F(CellularAdapter, TelemetryReadersMapTheirTags) {
    struct Case {
        double rat;
        const char* technology;
    };
    // The fractional rows pin truncation toward zero: 2.7 counts as 2 and gives 3G, and -0.5
    // counts as 0 and gives 2G instead of falling below the range. The value 8 is a gap between 4G
    // at 7 and 5G at 9.
    for (auto [rat, technology] : std::vector<Case>{{0, "2G"},
                                                    {1, "3G"},
                                                    {2, "3G"},
                                                    {2.7, "3G"},
                                                    {3, "4G"},
                                                    {7, "4G"},
                                                    {8, "Unknown"},
                                                    {9, "5G"},
                                                    {12, "5G"},
                                                    {-1, "Unknown"},
                                                    {-0.5, "2G"}}) {
        telemetry_.Publish({{"gsm.rat", rat}, {"gsm.q", 3.9}, {"gsm.cell0.plmn", 23450}, {"connected", 1}});
        EXPECT_EQ(modem().getTechnology(), technology) << "gsm.rat " << rat;
    }
    // These reads rely on the last segment the loop published. A signal of 3.9 becomes "3", cut
    // and not rounded.
    auto r = modem();
    EXPECT_EQ(r.getSignalStrength(), "3");
    EXPECT_EQ(r.getPLMN(), "23450");
    EXPECT_TRUE(r.getConnected());

    // The adapter built above is kept on purpose: it must read telemetry at each call and not hold
    // values from its construction. Cutting -2.9 gives "-2", where rounding down would give "-3".
    telemetry_.Publish({{"gsm.q", -2.9}, {"gsm.cell0.plmn", 310260.7}, {"connected", 1.5}});
    EXPECT_EQ(r.getSignalStrength(), "-2");
    EXPECT_EQ(r.getPLMN(), "310260");
    EXPECT_FALSE(r.getConnected()) << "only exactly 1 is connected";
}

TEST_F(CellularAdapter, MissingTagsGiveTheFallbacks) {
    // An unrelated tag makes a readable segment that lacks the wanted tags, which is a different
    // case from having no telemetry.
    telemetry_.Publish({{"other", 1}});
    auto r = modem();
    EXPECT_EQ(r.getSignalStrength(), "0");
    EXPECT_EQ(r.getPLMN(), "Unknown");
    EXPECT_EQ(r.getTechnology(), "Unknown");
    EXPECT_FALSE(r.getConnected());
    // The unit has to be told to be inactive, because the fixture reports it active by default;
    // the next test gets enabled true without any Answer.
    systemd_.Answer(device::UnitQuery::Active, kDorvelNetService, false);
    auto s = r.GetStatus();
    // Comparing the written text also pins the key order and the signal being a string, even when
    // it is the fallback "0".
    EXPECT_EQ(
        json::Write(s),
        R"({"enabled":false,"connected":false,"operator":"Unknown","signal":"0","technology":"Unknown"})");
}

TEST_F(CellularAdapter, StatusReadsServiceAndTelemetry) {
    telemetry_.Publish({{"gsm.rat", 7}, {"gsm.q", 23}, {"gsm.cell0.plmn", 23415}, {"connected", 1}});
    EXPECT_EQ(json::Write(modem().GetStatus()),
              R"({"enabled":true,"connected":true,"operator":"23415","signal":"23","technology":"4G"})");
    EXPECT_EQ(systemd_.Calls().front(), "GetUnit " + std::string(kDorvelNetService));
}

TEST_F(CellularAdapter, LastAPNFileGivesTheAPNName) {
    // Only an object with a string under "name" gives a name. A number, an array, broken JSON and
    // a missing key all end in "Unknown", with no error for the caller.
    for (auto [content, want] : std::vector<std::pair<const char*, const char*>>{
             {R"({"name": "internet.op", "x": 1})", "internet.op"},
             {R"({"name": 5})", "Unknown"},
             {R"(["name"])", "Unknown"},
             {"not json", "Unknown"},
             {R"({"other": "x"})", "Unknown"}}) {
        dir_.Write("net-last-apn", content);
        EXPECT_EQ(modem().getAPN(), want) << content;
    }
    std::filesystem::remove(dir_.Path() / "net-last-apn");
    EXPECT_EQ(modem().getAPN(), "Unknown");
}

// ---------------------------------------------------------------- interfaces

device::NetworkInterface link(std::string name, std::vector<std::string> ips) {
    device::NetworkInterface n;
    n.Name = std::move(name);
    // The detailed list must be filled before the next line, which moves ips away and would leave
    // nothing to loop over.
    for (const auto& ip : ips) n.IPsDetailed.push_back({ip, "DHCP"});
    n.IPs = std::move(ips);
    return n;
}

TEST_F(CellularAdapter, InterfacesAreThePppLinksOfTheInventory) {
    telemetry_.Publish({{"gsm.rat", 3}, {"gsm.q", 17}, {"gsm.cell0.plmn", 23450}, {"connected", 1}});
    dir_.Write("net-last-apn", R"({"name":"op.apn"})");
    // Each link tests one edge of the ppp prefix: "pp" is too short to match, and wwan0 has an
    // address but the wrong name. ppp0 has no address and so must show connected false, although
    // telemetry says 1; the flag of an interface follows its own addresses. Signal, operator,
    // technology and APN are the modem's and repeat on both entries.
    inventory_ = {link("eth0", {"10.0.0.2/24"}), link("ppp0", {}), link("pp", {"10.1.1.1/32"}),
                  link("wwan0", {"10.2.2.2/30"}), link("ppp1", {"100.64.0.9/32", "fe80::1/64"})};
    auto list = modem().GetInterfaces();
    ASSERT_TRUE(list);
    EXPECT_EQ(
        json::Write(list),
        R"([{"name":"ppp0","connected":false,"signal":"17","operator":"23450","technology":"4G","apn":"op.apn","ips_detailed":[]},)"
        R"({"name":"ppp1","connected":true,"signal":"17","operator":"23450","technology":"4G","apn":"op.apn",)"
        R"("ips_detailed":[{"address":"100.64.0.9/32","type":"DHCP"},{"address":"fe80::1/64","type":"DHCP"}]}])");

    // An inventory that was read but holds no ppp link is written as null, while a failed read
    // gives an empty array. Callers that parse the JSON must accept both forms.
    inventory_ = {link("eth0", {})};
    EXPECT_EQ(json::Write(modem().GetInterfaces()), "null");
    inventoryFails_ = true;
    EXPECT_EQ(json::Write(modem().GetInterfaces()), "[]");
}

// ---------------------------------------------------------------- service and link

TEST_F(CellularAdapter, EnablingEnablesTheUnitFileWhenNeededThenStarts) {
    // The state is asked of one unit and the enabling is done on another, kDorvelNetEnableUnit, so
    // the expected calls name two different units.
    systemd_.Answer(device::UnitQuery::Enabled, kDorvelNetService, false);
    systemd_.Fail(device::UnitChange::Enable, kDorvelNetEnableUnit);
    EXPECT_TRUE(modem().SetEnabled(true)) << "a failed enable is ignored";
    EXPECT_EQ(systemd_.Calls(), (std::vector<std::string>{"GetUnitFileState dorvel-net.service",
                                                          "EnableUnitFiles ulvaned-dorvel-net.service",
                                                          "StartUnit dorvel-net.service"}));

    systemd_.Clear();
    systemd_.Answer(device::UnitQuery::Enabled, kDorvelNetService, true);
    // Unlike a failed enable, a failed start is reported. The two calls counted below are the
    // state query and the start.
    systemd_.Fail(device::UnitChange::Start, kDorvelNetService);
    EXPECT_EQ(modem().SetEnabled(true).error().Message(), "failed to start dorvel-net service");
    EXPECT_EQ(systemd_.Calls().size(), 2u) << "an enabled unit file is not enabled again";

    systemd_.Fail(device::UnitChange::Stop, kDorvelNetService);
    EXPECT_EQ(modem().SetEnabled(false).error().Message(), "failed to stop dorvel-net service");
    // With the unit file reported as not enabled, the check gives an error. EnableService then
    // meets the Enable failure set at the top of the test and reports it, where SetEnabled ignored
    // the same failure.
    systemd_.Answer(device::UnitQuery::Enabled, kDorvelNetService, false);
    EXPECT_EQ(modem().CheckServiceStatus().error().Message(), "dorvel-net service not enabled");
    EXPECT_EQ(modem().EnableService().error().Message(), "failed to enable dorvel-net service");

    // Toggling goes to the device's own interface hook, which the fixture records in toggles_.
    EXPECT_TRUE(modem().ToggleInterface("ppp0", false));
    EXPECT_EQ(toggles_, (std::vector<std::pair<std::string, bool>>{{"ppp0", false}}));
}

// ---------------------------------------------------------------- the APN file

TEST_F(CellularAdapter, WritesSortedThreeSpaceJsonWithEscapesAndMode0644) {
    // The numbers are spelled in ways the writer must normalise: 1.0 becomes 1, 2.50 becomes 2.5,
    // -0.0 becomes -0 and 1e21 becomes 1e+21. The keys are out of order at both levels.
    writeAPN(R"({"b": {"x": 1.0, "a&": "<tag>", "n": 2.50, "z": [3, {"k": true}, []], "e": {}},)"
             R"( "a": null, "Z": -0.0, "\u00e9": 12345678, "big": 1e21})");
    ::chmod(apnPath().c_str(), 0600);
    // With the old file at 0600 and this umask, mode 0644 can come neither from the replaced file
    // nor from plain creation, so the adapter has to set it itself. The umask belongs to the whole
    // process and is put back before the first assertion, which could otherwise leave the test
    // early with it still changed.
    mode_t old = ::umask(0077);
    auto r = modem().SetAPNConfig(Json{{"c", {{"name", "X & Y"}}}});
    ::umask(old);
    ASSERT_TRUE(r) << r.error().Message();
    // Keys sort by byte value, so "Z" (0x5a) comes before "a" (0x61), and the accented key, whose
    // first byte is 0xc3, comes last and is written as raw UTF-8. The characters &, < and > are
    // escaped in keys as well as values, empty containers stay on one line, and no newline follows
    // the last brace.
    EXPECT_EQ(readAPN(),
              "{\n"
              "   \"Z\": -0,\n"
              "   \"a\": null,\n"
              "   \"b\": {\n"
              "      \"a\\u0026\": \"\\u003ctag\\u003e\",\n"
              "      \"e\": {},\n"
              "      \"n\": 2.5,\n"
              "      \"x\": 1,\n"
              "      \"z\": [\n"
              "         3,\n"
              "         {\n"
              "            \"k\": true\n"
              "         },\n"
              "         []\n"
              "      ]\n"
              "   },\n"
              "   \"big\": 1e+21,\n"
              "   \"c\": {\n"
              "      \"name\": \"X \\u0026 Y\"\n"
              "   },\n"
              "   \"\xc3\xa9\": 12345678\n"
              "}");
    struct stat st {};
    ASSERT_EQ(::stat(apnPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Reading back proves that the escapes exist in the file alone and that callers get the plain
    // ampersand.
    auto back = modem().GetAPNConfig("c");
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["c"]["name"], "X & Y");
    // Nothing but the file itself is left in the directory.
    size_t n = 0;
    // Entries called net.json are left out of the count and one other is expected; a temporary
    // file left by the write would make it two.
    for (auto& e : std::filesystem::directory_iterator(dir_.Path())) n += e.path().filename() != "net.json";
    EXPECT_EQ(n, 1u);
}

TEST_F(CellularAdapter, WithoutAFile) {
    auto r = modem();
    // With no file, any PLMN gets the default table, even 99999, which is not a key in it.
    for (const char* plmn : {"23450", "99999", ""}) {
        auto c = r.GetAPNConfig(plmn);
        ASSERT_TRUE(c) << plmn;
        EXPECT_EQ(*c, DefaultAPNConfig()) << plmn;
    }
    EXPECT_EQ(json::Dump(DefaultAPNConfig()),
              R"({"23450":{"apns":[{"apn":"internet","desc":"Default APN","pass":"","user":""}],)"
              R"("country":"GB","name":"Default"}})");
    EXPECT_EQ(r.GetAPNList().error().Message(),
              "failed to read APN config: open " + apnPath() + ": no such file or directory");
    EXPECT_EQ(r.DeleteAPN("23450").error().Message(),
              "failed to read config file: open " + apnPath() + ": no such file or directory");
    EXPECT_EQ(r.HasAPN("23450"), false);
    // The default table does contain 23450, yet it does not count as a parent: defaults are an
    // answer to GetAPNConfig and are not the base for an edit.
    EXPECT_EQ(r.CreateSubAPN("23450", "sub", Json::object()).error().Message(),
              "parent PLMN 23450 does not exist");
    // None of the queries or refused edits above may create the file as a side effect.
    EXPECT_FALSE(apnExists());

    // Creating and setting both treat a missing file as an empty table, and the defaults are not
    // mixed into what gets written.
    ASSERT_TRUE(r.CreateAPN("26201", Json{{"name", "T"}}));
    EXPECT_EQ(readAPN(), "{\n   \"26201\": {\n      \"name\": \"T\"\n   }\n}");
    std::filesystem::remove(apnPath());
    ASSERT_TRUE(r.SetAPNConfig(Json{{"26202", {{"apns", Json::array()}}}}));
    EXPECT_EQ(readAPN(), "{\n   \"26202\": {\n      \"apns\": []\n   }\n}");
}

TEST_F(CellularAdapter, AFileThatIsNoObjectIsNeverTouched) {
    // The first content holds 23450 inside an array, so a search that ignored the outer type would
    // find it. The empty file is a parse failure and is not treated like a missing one.
    for (std::string content : {R"([{"23450": {"name": "x"}}])", "not json", "", R"("text")"}) {
        writeAPN(content);
        auto r = modem();
        // Queries and edits return different result types, hence two helpers. Mapping success to
        // "ok" lets a call that wrongly succeeds fail the comparison readably, without asking a
        // success for its error.
        auto parse = [](const Result<Json>& x) { return x ? std::string("ok") : x.error().Message(); };
        auto msg = [](const Result<>& x) { return x ? std::string("ok") : x.error().Message(); };
        EXPECT_TRUE(parse(r.GetAPNConfig("23450")).starts_with("failed to parse APN config: ")) << content;
        EXPECT_TRUE(parse(r.GetAPNList()).starts_with("failed to parse APN config: ")) << content;
        // All four edits run while the list is built, before the first check, so the comparison of
        // the content after the loop covers every one of them.
        for (auto res : {r.SetAPNConfig(Json{{"1", 1}}), r.CreateAPN("1", Json::object()),
                         r.CreateSubAPN("23450", "1", Json::object()), r.DeleteAPN("23450")})
            EXPECT_TRUE(msg(res).starts_with("failed to parse existing config: "))
                << content << ": " << msg(res);
        EXPECT_EQ(readAPN(), content);
    }
    writeAPN(R"([1, 2])");
    EXPECT_EQ(modem().GetAPNList().error().Message(),
              "failed to parse APN config: json: cannot unmarshal array into an object");
    EXPECT_TRUE(systemd_.Calls().empty()) << "nothing restarted";
}

TEST_F(CellularAdapter, AnUnreadableFileStopsEveryEdit) {
    std::filesystem::create_directory(apnPath());  // reading fails, but not because it is missing
    auto r = modem();
    for (auto res : {r.SetAPNConfig(Json{{"1", 1}}), r.CreateAPN("1", Json::object()),
                     r.CreateSubAPN("23450", "1", Json::object())})
        EXPECT_EQ(res.error().Message(), "failed to read APN config: read " + apnPath() + ": is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(apnPath()));
    // Here the queries fall back as if there were no file, whereas text that cannot be parsed
    // makes GetAPNConfig return an error.
    EXPECT_FALSE(r.HasAPN("1"));
    EXPECT_EQ(r.GetAPNConfig("1"), DefaultAPNConfig());
}

TEST_F(CellularAdapter, APNQueries) {
    writeAPN(
        R"({"23450": {"name": "Main"}, "multi": {"name": "M"}, "dns": {"name": "D"}, "26201": {"country": "DE"},)"
        R"( "310260": {"name": 7}, "40401": {"name": [1, "a", {"b": null, "a": 1e6, "c": 0.00001}]}, "x": 5})");
    auto r = modem();
    auto list = r.GetAPNList();
    ASSERT_TRUE(list);
    // The entry "dns" is dropped although it has a name, and "x" is dropped because it is no
    // object. An entry without a name shows "/", and a name that is not a string is turned into
    // text: 7 becomes "7", and nested values are printed with sorted map keys and nil for null.
    EXPECT_EQ(json::Dump(*list),
              R"({"23450":{"name":"Main"},"26201":{"name":"/"},"310260":{"name":"7"},)"
              R"("40401":{"name":"[1 a map[a:1e+06 b:\u003cnil\u003e c:1e-05]]"},"multi":{"name":"M"}})");

    // An empty PLMN picks the "multi" entry when the table has one.
    EXPECT_EQ(json::Dump(*r.GetAPNConfig("")), R"({"multi":{"name":"M"}})");
    EXPECT_EQ(json::Dump(*r.GetAPNConfig("26201")), R"({"26201":{"country":"DE"}})");
    EXPECT_EQ(r.GetAPNConfig("11111").error().Message(), "PLMN does not exist: 11111");

    // Without "multi" the empty PLMN falls back to the one in telemetry. Nothing has been
    // published yet, so the lookup uses "Unknown" and fails until the tag appears.
    writeAPN(R"({"23450": {"name": "Main"}, "23415": {"name": "Other"}})");
    EXPECT_EQ(r.GetAPNConfig("").error().Message(), "PLMN does not exist: Unknown");
    telemetry_.Publish({{"gsm.cell0.plmn", 23415}});
    EXPECT_EQ(json::Dump(*r.GetAPNConfig("")), R"({"23415":{"name":"Other"}})");
}

TEST_F(CellularAdapter, APNEdits) {
    writeAPN(R"({"23450": {"name": "Main", "apns": [{"apn": "a"}]}, "keep": {"k": [1]}})");
    auto r = modem();
    // The merge works on top-level keys: the old "apns" list of 23450 vanishes with the rest of
    // its entry, while "keep" survives.
    ASSERT_TRUE(r.SetAPNConfig(Json{{"23450", {{"name", "X"}}}}));
    EXPECT_EQ(json::Dump(*r.GetAPNConfig("23450")), R"({"23450":{"name":"X"}})") << "replaced whole";
    EXPECT_EQ(json::Dump(*r.GetAPNConfig("keep")), R"({"keep":{"k":[1]}})");
    EXPECT_EQ(systemd_.Calls().back(), "RestartUnit " + std::string(kDorvelNetService));

    // The restart comes after the write, so an error from it does not mean the table is unchanged.
    systemd_.Fail(device::UnitChange::Restart, kDorvelNetService);
    EXPECT_EQ(r.SetAPNConfig(Json{{"23450", {{"name", "Y"}}}}).error().Message(),
              "failed to restart dorvel-net service");
    EXPECT_EQ(json::Dump(*r.GetAPNConfig("23450")), R"({"23450":{"name":"Y"}})") << "written all the same";

    systemd_.Clear();
    EXPECT_EQ(r.CreateAPN("23450", Json::object()).error().Message(), "PLMN 23450 already exists");
    // A sub-APN becomes a top-level entry under its own key. The parent is required to exist but
    // gets no link to it, which is why deleting 23450 further down leaves 23450-b in the list.
    ASSERT_TRUE(r.CreateSubAPN("23450", "23450-b", Json{{"name", "Sub"}}));
    EXPECT_EQ(r.CreateSubAPN("23450", "23450-b", Json::object()).error().Message(),
              "sub-APN 23450-b already exists");
    EXPECT_EQ(r.CreateSubAPN("nope", "s", Json::object()).error().Message(),
              "parent PLMN nope does not exist");
    EXPECT_EQ(json::Dump(*r.GetAPNConfig("23450")), R"({"23450":{"name":"Y"}})")
        << "the parent is not changed";
    EXPECT_EQ(r.HasAPN("23450-b"), true);

    ASSERT_TRUE(r.DeleteAPN("23450"));
    EXPECT_EQ(r.DeleteAPN("23450").error().Message(), "PLMN 23450 does not exist");
    EXPECT_EQ(json::Dump(*r.GetAPNList()), R"({"23450-b":{"name":"Sub"},"keep":{"name":"/"}})");
    EXPECT_TRUE(systemd_.Calls().empty()) << "creation and deletion restart nothing";
}

// The file is never written larger than kMaxAPNFileBytes: each level of nesting costs three more
// spaces on every line below it, so a small table can grow a huge file. Such an edit is refused
// before anything is written; a file nested past the parse limit is read as not JSON.
TEST_F(CellularAdapter, TooLargeATableIsNeverWritten) {
    const std::string before = R"({"23450": {"name": "Main"}})";
    writeAPN(before);
    // Written compactly this is about 60 KB. In the file the zeros sit 63 levels deep, 61 arrays
    // inside two objects, so each takes 189 spaces plus "0," and a newline: 192 bytes, or
    // 5,760,000 for all 30,000. The depth stays below the parse limit, leaving size as the reason
    // for refusal.
    Json deep = Json::array();
    for (int i = 0; i < 30000; ++i) deep.push_back(0);
    for (int i = 0; i < 60; ++i) deep = Json::array({deep});
    const std::string tooLarge =
        "failed to marshal APN config: the APN table would be larger than 4194304 bytes";
    auto r = modem();
    EXPECT_EQ(r.CreateAPN("26201", Json{{"x", deep}}).error().Message(), tooLarge);
    EXPECT_EQ(r.CreateSubAPN("23450", "26201", Json{{"x", deep}}).error().Message(), tooLarge);
    EXPECT_EQ(r.SetAPNConfig(Json{{"23450", Json{{"x", deep}}}}).error().Message(), tooLarge);
    // Here length alone breaks the limit, with no deep nesting involved.
    EXPECT_EQ(r.CreateAPN("26201", Json{{"name", std::string(kMaxAPNFileBytes, 'n')}}).error().Message(),
              tooLarge);
    EXPECT_EQ(readAPN(), before);
    EXPECT_TRUE(systemd_.Calls().empty()) << "nothing restarted";

    // Just under the limit is written.
    ASSERT_TRUE(r.CreateAPN("26201", Json{{"name", std::string(kMaxAPNFileBytes - 100, 'n')}}));
    // The braces, keys, indentation and the existing 23450 entry add 80 bytes to the name, so the
    // file ends 20 bytes below the limit.
    EXPECT_LE(readAPN().size(), kMaxAPNFileBytes);

    // The brackets are balanced, so depth is the one thing wrong with this text.
    std::string nested = std::string(65, '[') + std::string(65, ']');
    writeAPN(R"({"23450": )" + nested + "}");
    EXPECT_EQ(r.GetAPNList().error().Message(),
              "failed to parse APN config: JSON nested deeper than 64 levels");
    EXPECT_EQ(r.DeleteAPN("23450").error().Message(),
              "failed to parse existing config: JSON nested deeper than 64 levels");
}

// A full disk: the write fails and the old file stays whole.
TEST_F(CellularAdapter, AFullDiskLeavesTheOldFileWhole) {
    // Keeps a handle on the current mount namespace, the way back once the test has mounted its
    // small disk in a new one.
    int oldNs = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldNs, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root";
    // Without making the mounts private, the tmpfs could propagate to the namespace the test came
    // from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    auto disk = dir_.Path() / "disk";
    std::filesystem::create_directory(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0);

    // Only the APN path moves to the small disk; the rest of the device stays the fixture's.
    CellularDevice d = device();
    d.APNFile = (disk / "apn.json").string();
    const std::string before = R"({"23450": {"name": "Main"}})";
    { std::ofstream(d.APNFile) << before; }
    { std::ofstream(disk / "filler") << std::string(60 * 1024, 'x'); }
    // With 4 KiB pages the old file takes one page and the filler 60 KiB, which uses up the 64
    // KiB. The new table of more than 16 KiB then has no room beside the old one.
    DorvelCellular r(d);
    auto res = r.CreateAPN("26201", Json{{"name", std::string(16 * 1024, 'y')}});
    std::string after;
    {
        // The file is read and the entries counted while the disk is still mounted, but judged
        // only after the return to the old namespace, so a failed check cannot leave later tests
        // in the wrong one.
        std::ifstream in(d.APNFile);
        after.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(disk)) ++entries;

    ::umount2(disk.c_str(), MNT_DETACH);
    ASSERT_EQ(::setns(oldNs, CLONE_NEWNS), 0);
    ::close(oldNs);

    ASSERT_FALSE(res);
    // The message names the APN file itself, whatever path the data was being written to.
    EXPECT_EQ(res.error().Message(),
              "failed to write APN config: write " + d.APNFile + ": no space left on device");
    EXPECT_EQ(after, before);
    // The two entries are the old APN file and the filler.
    EXPECT_EQ(entries, 2u) << "no temporary file left behind";
}

}  // namespace
}  // namespace taviro::modules::cellular
