// The APN ownership rules over the real adapter on a temporary APN file and a
// real account database.

#include "internal/modules/cellular/apn_rules.hpp"

#include <atomic>
#include <map>
#include <thread>

#include "fixture.hpp"
#include "support/account_db.hpp"

namespace taviro::modules::cellular {
namespace {

using json::Json;

constexpr const char* kBuilt = "monitor";  // any variant but "full" follows the product's rules
constexpr const char* kFull = "full";

// Each test gets its own APN file and account database. Tests put starting state in with
// writeAPN() and sql(), call rules_ as some account, then check the returned message, the file and
// the ownership tables. A right comes from the account, the variant and the rows in
// t_apn_ownership or t_apn_entries together, so a new case has to settle all three.
class APNOwnership : public testing::DeviceFixture {
  protected:
    void SetUp() override {
        dbPath_ = (dir_.Path() / "accounts.db").string();
        // ids: admin 1 (admin), alice 2, bob 3 (operators), root2 4 (admin)
        db_ = taviro::testing::OpenAccountDatabase(
            dbPath_, {{"admin", "pw", 1}, {"alice", "pw", 2}, {"bob", "pw", 2}, {"root2", "pw", 1}});
        // The database is opened first because constructing the rules is what creates the two
        // t_apn_ tables. Calls to sql() that insert ownership rows therefore work only after this
        // line.
        rules_ = std::make_unique<APNRules>(std::make_shared<const DorvelCellular>(device()), db_);
    }

    // The caller as the route guard admits the account (see the ids above).
    static Caller as(const std::string& name, const char* variant = kBuilt) {
        // This map repeats by hand what SetUp() puts in the database: the id is the account's
        // position in that list, and true marks the accounts given role 1. Reordering the accounts
        // there without changing the ids here would make created_by values such as 2 for alice
        // point at the wrong user.
        const std::map<std::string, Caller> accounts = {{"admin", {1, true, {}}},
                                                        {"alice", {2, false, {}}},
                                                        {"bob", {3, false, {}}},
                                                        {"root2", {4, true, {}}}};
        // A name outside the map yields a default Caller instead of an exception, so a misspelt
        // name in a test shows up as unexpected rights, not as a lookup error.
        Caller who = accounts.count(name) ? accounts.at(name) : Caller{};
        who.Variant = variant;
        return who;
    }
    // The script goes to the database file by path, not through db_ or rules_. Rows added this way
    // appear after the rules were constructed, so the tests also depend on ownership being looked
    // up per call.
    void sql(const std::string& statement) const { taviro::testing::ExecScript(dbPath_, statement); }
    Json file() const { return Json::parse(readAPN()); }
    // The `editable`, `user_created`, `index` and `apn` members of each entry read by `who`.
    std::vector<std::tuple<bool, bool, int, std::string>> entries(const std::string& plmn,
                                                                  const Caller& who) const {
        auto read = rules_->GetAPNEntriesWithPermissions(plmn, who);
        EXPECT_TRUE(read) << read.error().Message();
        std::vector<std::tuple<bool, bool, int, std::string>> out;
        // The index is the entry's position in the stored array, not in this answer, so the
        // numbers may have gaps. A missing apn becomes empty text here, whereas the other three
        // members have to be present for their conversions to succeed.
        for (auto& e : (*read)["apns"])
            out.emplace_back(e["editable"], e["user_created"], e["index"], e.value("apn", std::string()));
        return out;
    }

    std::string dbPath_;
    std::shared_ptr<shared::database::Database> db_;
    std::unique_ptr<APNRules> rules_;
};

// Turning success into "ok" lets one EXPECT_EQ cover both outcomes: an unexpected refusal prints
// its reason, and an expected one is checked down to its exact wording.
std::string message(const Result<>& r) {
    return r ? std::string("ok") : r.error().Message();
}

TEST_F(APNOwnership, Tables) {
    // Sorting by name puts t_apn_entries before t_apn_ownership, which the row numbers below rely
    // on. The indexes SQLite makes for the primary keys have names starting with
    // sqlite_autoindex_, so they do not match the pattern and the count stays at 2.
    auto rows = db_->Query("SELECT sql FROM sqlite_master WHERE name LIKE 't_apn_%' ORDER BY name");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    // SQLite keeps the column part of a CREATE statement as it was written, so tabs and line
    // breaks count here. Merely reindenting the SQL in the rules would fail this comparison.
    EXPECT_EQ(
        (*rows)[0].Text(0),
        "CREATE TABLE t_apn_entries (\n\t\tplmn TEXT,\n\t\tentry_index INTEGER,\n\t\tcreated_by INTEGER,\n"
        "\t\tPRIMARY KEY (plmn, entry_index)\n\t)");
    EXPECT_EQ(
        (*rows)[1].Text(0),
        "CREATE TABLE t_apn_ownership (\n\t\tplmn TEXT PRIMARY KEY,\n\t\tparent_plmn TEXT,\n\t\tcreated_by "
        "INTEGER\n\t)");
    APNRules again(std::make_shared<const DorvelCellular>(device()), db_);  // tables exist: fine
}

// The APN right for both variants: administrator versus owner versus no row.
TEST_F(APNOwnership, APNRightTable) {
    // Four ownership states: no row, a row whose created_by is NULL, a row of alice (2) and a row
    // of bob (3). The first two look alike in the file but give different rights in the full
    // variant.
    writeAPN(
        R"({"norow": {"name": "N"}, "nullrow": {"name": "U"}, "alices": {"name": "A"}, "bobs": {"name": "B"}})");
    sql("INSERT INTO t_apn_ownership (plmn, created_by) VALUES ('nullrow', NULL), ('alices', 2), ('bobs', "
        "3)");
    struct Case {
        const char* variant;
        const char* user;
        std::map<std::string, bool> edit;
    };
    // Under "monitor" a known creator is needed: the admin may edit alices and bobs but not
    // nullrow, and alice just her own. Under "full" the existence of a row is enough for an
    // operator, so alice may edit nullrow and bobs but not norow, while the admin may edit all
    // four.
    std::vector<Case> cases = {
        {kBuilt, "admin", {{"norow", false}, {"nullrow", false}, {"alices", true}, {"bobs", true}}},
        {kBuilt, "alice", {{"norow", false}, {"nullrow", false}, {"alices", true}, {"bobs", false}}},
        {kFull, "admin", {{"norow", true}, {"nullrow", true}, {"alices", true}, {"bobs", true}}},
        {kFull, "alice", {{"norow", false}, {"nullrow", true}, {"alices", true}, {"bobs", true}}},
    };
    for (const auto& c : cases) {
        Caller who = as(c.user, c.variant);
        auto list = rules_->GetAPNListWithPermissions(who);
        ASSERT_TRUE(list);
        for (const auto& [plmn, allowed] : c.edit) {
            SCOPED_TRACE(std::string(c.variant) + " " + c.user + " " + plmn);
            // Deleting goes with editing in every cell of the table, and viewing is granted even
            // where both are refused.
            Json want = {{"can_delete", allowed}, {"can_edit", allowed}, {"can_view", true}};
            EXPECT_EQ((*list)[plmn]["permissions"], want);
            auto config = rules_->GetAPNConfigWithPermissions(plmn, who);
            ASSERT_TRUE(config);
            EXPECT_EQ((*config)[plmn]["permissions"], want);
            EXPECT_EQ((*config)[plmn]["operator_code"], plmn);
            // The permitted writes change nothing but the name, leaving the APNs and their
            // ownership rows in place, so later cases start from the same rights. The two update
            // paths word a refusal differently: the one that takes several APNs names the PLMN it
            // stopped at.
            EXPECT_EQ(message(rules_->SetAPNConfigOnly(plmn, Json{{"name", plmn}}, who)),
                      allowed ? "ok" : "insufficient permissions to edit APN configuration");
            EXPECT_EQ(message(rules_->SetAPNConfigWithPermissions(Json{{plmn, {{"name", plmn}}}}, who)),
                      allowed ? "ok" : "insufficient permissions to edit APN " + plmn);
        }
    }
    // These calls use the default "monitor" variant. With no ownership row even an administrator
    // is refused, while bob's APN is refused to alice and deleted for the admin, matching
    // can_delete in the table above.
    EXPECT_EQ(message(rules_->DeleteAPNWithPermissions("norow", as("admin"))),
              "insufficient permissions to delete APN");
    EXPECT_EQ(message(rules_->DeleteAPNWithPermissions("bobs", as("alice"))),
              "insufficient permissions to delete APN");
    EXPECT_EQ(message(rules_->DeleteAPNWithPermissions("bobs", as("admin"))), "ok");
    EXPECT_FALSE(file().contains("bobs"));
    // value() unwraps the Result and leaves an optional row. Comparing with nullopt therefore
    // shows that the query itself worked and that deleting the APN also removed its ownership row.
    EXPECT_TRUE(db_->QueryRow("SELECT 1 FROM t_apn_ownership WHERE plmn = 'bobs'").value() == std::nullopt);
}

// `editable` and `user_created` per entry, for both variants.
TEST_F(APNOwnership, EntryAnnotations) {
    // The text "junk" at position 2 is not an entry and is left out of the answer, but it still
    // takes up its place: "b" is reported with index 3, which is the number its ownership row
    // uses. Renumbering after the filter would attach rights to the wrong entries.
    writeAPN(
        R"({"shared": {"name": "S", "dns1": "1.1.1.1", "apns": [{"apn": "vendor"}, {"apn": "a"}, "junk",)"
        R"( {"apn": "b"}, {"apn": "n"}]}, "loose": {"apns": [{"apn": "x"}]}})");
    // The "shared" APN belongs to alice, with entry 1 hers, entry 3 bob's and entry 4 without a
    // creator; "vendor" at 0 has no row. The "loose" APN is the reverse: an entry row of bob but
    // no APN row.
    sql("INSERT INTO t_apn_ownership (plmn, created_by) VALUES ('shared', 2);"
        "INSERT INTO t_apn_entries VALUES ('shared', 1, 2), ('shared', 3, 3), ('shared', 4, NULL), ('loose', "
        "0, 3)");
    using E = std::tuple<bool, bool, int, std::string>;
    // Owning the APN gives alice no right to the other entries under "monitor": she may edit entry
    // 1, which she created, and not 0, 3 or 4.
    EXPECT_EQ(entries("shared", as("alice")), (std::vector<E>{{false, false, 0, "vendor"},
                                                              {true, true, 1, "a"},
                                                              {false, false, 3, "b"},
                                                              {false, false, 4, "n"}}));
    EXPECT_EQ(entries("shared", as("admin")), (std::vector<E>{{false, false, 0, "vendor"},
                                                              {false, false, 1, "a"},
                                                              {false, false, 3, "b"},
                                                              {false, false, 4, "n"}}))
        << "an administrator has no more entry rights than anyone";
    // Under "full" the right to edit follows the APN, so bob may edit the four entries of alice's
    // APN, yet user_created still marks only entry 3. In "loose", which has no APN row, he may not
    // edit even the entry he created, while the admin may.
    EXPECT_EQ(
        entries("shared", as("bob", kFull)),
        (std::vector<E>{
            {true, false, 0, "vendor"}, {true, false, 1, "a"}, {true, true, 3, "b"}, {true, false, 4, "n"}}))
        << "full: the APN has an owner";
    EXPECT_EQ(entries("loose", as("bob", kFull)), (std::vector<E>{{false, true, 0, "x"}}))
        << "full: no APN row";
    EXPECT_EQ(entries("loose", as("admin", kFull)), (std::vector<E>{{true, false, 0, "x"}}));

    auto read = rules_->GetAPNEntriesWithPermissions("shared", as("alice"));
    // The answer holds the entries and the APN's permissions but not its name or dns1. The
    // permissions are those of the APN: alice has can_edit as its owner although three of the four
    // entries are closed to her.
    EXPECT_EQ(json::Dump(*read),
              R"({"apns":[{"apn":"vendor","editable":false,"index":0,"user_created":false},)"
              R"({"apn":"a","editable":true,"index":1,"user_created":true},)"
              R"({"apn":"b","editable":false,"index":3,"user_created":false},)"
              R"({"apn":"n","editable":false,"index":4,"user_created":false}],)"
              R"("permissions":{"can_delete":true,"can_edit":true,"can_view":true}})");
    // The ownership rows are still in the database, but an APN whose value is not an object counts
    // as missing: what the file holds decides whether it exists.
    writeAPN(R"({"shared": "text"})");
    EXPECT_EQ(rules_->GetAPNEntriesWithPermissions("shared", as("alice")).error().Message(), "APN not found");
}

TEST_F(APNOwnership, EntriesUpdateKeepsForeignEntriesAndReplacesOwnOnes) {
    writeAPN(
        R"({"shared": {"name": "S", "apns": [{"apn": "vendor", "desc": "V"}, {"apn": "a1"}, {"apn": "b1"},)"
        R"( {"apn": "a2"}]}})");
    sql("INSERT INTO t_apn_entries VALUES ('shared', 1, 2), ('shared', 2, 3), ('shared', 3, 2)");
    // The file is parsed afresh on each call, so the list shows what was really written. The local
    // doc keeps the parsed document alive while the loop walks through a part of it.
    auto apns = [&] {
        std::vector<std::string> out;
        Json doc = file();
        for (auto& e : doc["shared"]["apns"]) out.push_back(e.value("apn", "?"));
        return out;
    };
    using V = std::vector<std::string>;

    // Alice sends her second entry only: her first one goes. A foreign index and a text index are
    // dropped; members holding null or empty text and the annotations are left out.
    std::vector<Json> sent = {
        Json{{"index", 3},
             {"apn", "a2+"},
             {"user", ""},
             {"pass", nullptr},
             {"editable", true},
             {"user_created", true}},
        Json{{"index", 0}, {"apn", "stolen"}},
        Json{{"index", "1"}, {"apn", "text-index"}},
        Json{{"apn", "new"},
             {"n", 0},
             {"list", {1, ""}},
             {"obj", {{"k", nullptr}}},
             {"flag", false},
             {"desc", ""}},
    };
    ASSERT_EQ(message(rules_->SetAPNEntriesWithPermissions("shared", sent, as("alice"))), "ok");
    // The entries that are not alice's come first in their old order, then her submission: "b1"
    // moves from 2 to 1, "a2+" from 3 to 2, and "new", sent without an index, lands at 3. "a1" was
    // not sent and is gone.
    EXPECT_EQ(apns(), (V{"vendor", "b1", "a2+", "new"}));
    auto stored = file()["shared"];
    EXPECT_EQ(stored["apns"][0], (Json{{"apn", "vendor"}, {"desc", "V"}}))
        << "a foreign entry stays as it was";
    EXPECT_EQ(stored["apns"][2], (Json{{"apn", "a2+"}}));
    // The clean-up looks at the top level of an entry only: the empty desc is dropped, but empty
    // text inside a list and null inside an object stay. Zero and false are real values and stay
    // as well.
    EXPECT_EQ(
        stored["apns"][3],
        (Json{{"apn", "new"}, {"n", 0}, {"list", {1, ""}}, {"obj", {{"k", nullptr}}}, {"flag", false}}));
    EXPECT_EQ(stored["name"], "S");
    EXPECT_EQ(systemd_.Calls().back(), "RestartUnit " + std::string(kDorvelNetService));

    // The rights follow the entries to their new places.
    using E = std::tuple<bool, bool, int, std::string>;
    // Ownership is stored by position, so the rows have to be rewritten whenever entries move.
    // With the old rows for 1, 2 and 3 left in place, alice would now own bob's "b1" and bob would
    // own "a2+".
    EXPECT_EQ(entries("shared", as("alice")), (std::vector<E>{{false, false, 0, "vendor"},
                                                              {false, false, 1, "b1"},
                                                              {true, true, 2, "a2+"},
                                                              {true, true, 3, "new"}}));
    EXPECT_EQ(entries("shared", as("bob")), (std::vector<E>{{false, false, 0, "vendor"},
                                                            {true, true, 1, "b1"},
                                                            {false, false, 2, "a2+"},
                                                            {false, false, 3, "new"}}));

    // Bob edits his entry: Alice's keep their owner.
    ASSERT_EQ(message(rules_->SetAPNEntriesWithPermissions("shared", {Json{{"index", 1}, {"apn", "b1+"}}},
                                                           as("bob"))),
              "ok");
    EXPECT_EQ(apns(), (V{"vendor", "a2+", "new", "b1+"}));
    EXPECT_EQ(entries("shared", as("alice")), (std::vector<E>{{false, false, 0, "vendor"},
                                                              {true, true, 1, "a2+"},
                                                              {true, true, 2, "new"},
                                                              {false, false, 3, "b1+"}}));

    // An empty submission removes exactly the caller's entries.
    ASSERT_EQ(message(rules_->SetAPNEntriesWithPermissions("shared", {}, as("alice"))), "ok");
    EXPECT_EQ(apns(), (V{"vendor", "b1+"}));
    EXPECT_EQ(entries("shared", as("bob")),
              (std::vector<E>{{false, false, 0, "vendor"}, {true, true, 1, "b1+"}}));

    // Here the file exists but lacks the PLMN, and even an empty submission is refused. With no
    // file at all the message is a different one, as the next test shows.
    EXPECT_EQ(message(rules_->SetAPNEntriesWithPermissions("other", {}, as("bob"))),
              "PLMN does not exist: other");
}

TEST_F(APNOwnership, EntriesOfAMissingFileAreNotWrittenIntoTheDefault) {
    EXPECT_EQ(message(rules_->SetAPNEntriesWithPermissions("26201", {Json{{"apn", "x"}}}, as("bob"))),
              "APN not found");
    // The refused update must not leave a file behind, since one holding the built-in
    // configuration would turn a failed request into a stored change.
    EXPECT_FALSE(apnExists());
    // The built-in configuration stands for 23450 itself: adding to it writes it.
    ASSERT_EQ(message(rules_->SetAPNEntriesWithPermissions("23450", {Json{{"apn", "own"}}}, as("bob"))),
              "ok");
    // One entry comes from the built-in configuration and one is bob's, so adding to it keeps what
    // was there.
    EXPECT_EQ(file()["23450"]["apns"].size(), 2u);
    EXPECT_EQ(file()["23450"]["name"], "Default");
}

TEST_F(APNOwnership, AFailedRestartStillRecordsTheNewEntries) {
    writeAPN(R"({"shared": {"apns": [{"apn": "vendor"}]}})");
    // The restart comes after the file is written, so the new entry is already stored when it
    // fails. If the error cut the work short before the ownership row was saved, bob's "b" at
    // index 1 would have no owner and he could no longer edit it.
    systemd_.Fail(device::UnitChange::Restart, kDorvelNetService);
    EXPECT_EQ(message(rules_->SetAPNEntriesWithPermissions("shared", {Json{{"apn", "b"}}}, as("bob"))),
              "failed to restart dorvel-net service");
    using E = std::tuple<bool, bool, int, std::string>;
    EXPECT_EQ(entries("shared", as("bob")),
              (std::vector<E>{{false, false, 0, "vendor"}, {true, true, 1, "b"}}));
}

TEST_F(APNOwnership, ConfigOnlyChangesTheDescriptiveFields) {
    writeAPN(
        R"({"own": {"name": "Old", "country": "GB", "dns1": "1.1.1.1", "dns2": "8.8.4.4", "apns": [{"apn": "x"}],)"
        R"( "extra": 1}})");
    sql("INSERT INTO t_apn_ownership (plmn, created_by) VALUES ('own', 2)");
    ASSERT_EQ(message(rules_->SetAPNConfigOnly(
                  "own", Json{{"name", 5}, {"dns2", "9.9.9.9"}, {"apns", nullptr}, {"x", 1}}, as("alice"))),
              "ok");
    // Absent fields are treated in two ways: a missing country keeps "GB", but a missing dns1 is
    // removed. The null sent for apns does not clear the entries, the unknown "x" is not stored,
    // and "extra", already in the file, survives.
    EXPECT_EQ(file(), (Json{{"own",
                             {{"name", 5},
                              {"country", "GB"},
                              {"dns2", "9.9.9.9"},
                              {"apns", {{{"apn", "x"}}}},
                              {"extra", 1}}}}))
        << "dns1 absent: removed";
    ASSERT_EQ(message(rules_->SetAPNConfigOnly("own", Json{{"country", "DE"}, {"dns1", ""}, {"dns2", 8}},
                                               as("alice"))),
              "ok");
    EXPECT_FALSE(file()["own"].contains("dns2"));
    EXPECT_EQ(file()["own"]["country"], "DE");
}

TEST_F(APNOwnership, AnUpdateWithOneRefusedAPNWritesNothing) {
    const std::string before = R"({"mine": {"name": "M"}, "theirs": {"name": "T"}})";
    writeAPN(before);
    sql("INSERT INTO t_apn_ownership (plmn, created_by) VALUES ('mine', 2), ('theirs', 3)");
    // Alice may edit "mine" but not "theirs". The rights to every APN in the request have to be
    // checked before the first write, or "mine" would be changed although the call reports a
    // refusal.
    EXPECT_EQ(message(rules_->SetAPNConfigWithPermissions(
                  Json{{"mine", {{"name", "M2"}}}, {"theirs", {{"name", "T2"}}}}, as("alice"))),
              "insufficient permissions to edit APN theirs");
    // Comparing the raw text, not the parsed JSON, also catches a rewrite that merely changes the
    // layout.
    EXPECT_EQ(readAPN(), before);
    EXPECT_TRUE(systemd_.Calls().empty());
}

TEST_F(APNOwnership, CreationOnAFreshDeviceAndSubAPNs) {
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(
        message(rules_->CreateAPNWithPermissions("26201", std::nullopt, Json{{"name", "Own"}}, as("alice"))),
        "ok");
    ASSERT_EQ(
        message(rules_->CreateAPNWithPermissions("26201-iot", "26201", Json{{"name", "IoT"}}, as("bob"))),
        "ok");
    // A duplicate is refused before the adapter is called, so the expected output has no "Calling
    // CreateAPN" line for it. A missing parent is found later, inside CreateSubAPN, and that
    // attempt therefore leaves four lines.
    EXPECT_EQ(message(rules_->CreateAPNWithPermissions("26201", std::nullopt, Json::object(), as("bob"))),
              "APN 26201 already exists");
    EXPECT_EQ(message(rules_->CreateAPNWithPermissions("x", "nope", Json::object(), as("bob"))),
              "parent PLMN nope does not exist");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "CreateAPNWithPermissions: plmn=26201, parentPLMN=<nil>, userID=2\n"
              "Calling CreateAPN for main APN: 26201\n"
              "CreateAPNWithPermissions: plmn=26201-iot, parentPLMN=26201, userID=3\n"
              "Creating sub-APN under parent: 26201\n"
              "Calling CreateSubAPN with parent=26201, sub=26201-iot\n"
              "CreateAPNWithPermissions: plmn=26201, parentPLMN=<nil>, userID=3\n"
              "CreateAPNWithPermissions: plmn=x, parentPLMN=nope, userID=3\n"
              "Creating sub-APN under parent: nope\n"
              "Calling CreateSubAPN with parent=nope, sub=x\n"
              "CreateSubAPN error: parent PLMN nope does not exist\n");
    EXPECT_EQ(file(), (Json{{"26201", {{"name", "Own"}}}, {"26201-iot", {{"name", "IoT"}}}}))
        << "the first APN of a fresh device holds only itself";

    auto owners = [&] {
        std::vector<std::string> out;
        auto rows = db_->Query("SELECT plmn, parent_plmn, created_by FROM t_apn_ownership ORDER BY plmn");
        for (auto& r : rows.value())
            out.push_back(r.Text(0) + "|" + (r.IsNull(1) ? "NULL" : r.Text(1)) + "|" + r.Text(2));
        return out;
    };
    // Bob could create a sub-APN under alice's APN without owning the parent; the new row has him
    // as creator and 26201 as parent_plmn.
    EXPECT_EQ(owners(), (std::vector<std::string>{"26201|NULL|2", "26201-iot|26201|3"}));
    // Deleting the parent does not cascade: the sub-APN stays in the file, and its row goes on
    // naming 26201 as the parent.
    ASSERT_EQ(message(rules_->DeleteAPNWithPermissions("26201", as("alice"))), "ok");
    EXPECT_EQ(file(), (Json{{"26201-iot", {{"name", "IoT"}}}}));
    EXPECT_EQ(owners(), (std::vector<std::string>{"26201-iot|26201|3"}));
    // With the ownership row gone, a second delete fails on rights before anything reports the APN
    // as missing, for an administrator too.
    EXPECT_EQ(message(rules_->DeleteAPNWithPermissions("26201", as("admin"))),
              "insufficient permissions to delete APN");
}

TEST_F(APNOwnership, ARecreatedAPNDoesNotInheritOldEntryOwners) {
    ASSERT_EQ(message(rules_->CreateAPNWithPermissions("26201", std::nullopt, Json{{"apns", Json::array()}},
                                                       as("alice"))),
              "ok");
    // This records alice as the creator of entry 0 of 26201, the row that has to disappear
    // together with the APN.
    ASSERT_EQ(message(rules_->SetAPNEntriesWithPermissions("26201", {Json{{"apn", "a"}}}, as("alice"))),
              "ok");
    ASSERT_EQ(message(rules_->DeleteAPNWithPermissions("26201", as("admin"))), "ok");
    ASSERT_EQ(message(rules_->CreateAPNWithPermissions(
                  "26201", std::nullopt, Json{{"apns", {{{"apn", "b0"}}, {{"apn", "b1"}}}}}, as("bob"))),
              "ok");
    using E = std::tuple<bool, bool, int, std::string>;
    // Entry rows are keyed by PLMN and position, so a leftover row for position 0 would make bob's
    // "b0" show up as alice's, editable and user_created.
    EXPECT_EQ(entries("26201", as("alice")),
              (std::vector<E>{{false, false, 0, "b0"}, {false, false, 1, "b1"}}));
}

// Several users at once: distinct creations, entries added to one APN and its settings edited by
// its owner. Every APN and every entry is in the file afterwards, each entry with its owner.
TEST_F(APNOwnership, ConcurrentEditsLoseNothing) {
    writeAPN(R"({"shared": {"name": "S0", "apns": [{"apn": "vendor"}]}})");
    // The admin needs this row: under "monitor" an APN without a known creator is closed to
    // administrators, and the renaming thread below would fail.
    sql("INSERT INTO t_apn_ownership (plmn, created_by) VALUES ('shared', 1)");
    const std::vector<std::string> users = {"alice", "bob", "root2"};
    constexpr int kPerUser = 6;
    std::vector<Caller> callers;
    for (const auto& u : users) callers.push_back(as(u));
    Caller admin = as("admin");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (size_t u = 0; u < users.size(); ++u) {
        // u is captured by value because the loop changes it while the thread runs. The other
        // captures are references to locals that outlive the threads, which are joined before the
        // checks.
        threads.emplace_back([&, u] {
            for (int i = 0; i < kPerUser; ++i) {
                std::string key = users[u] + "-" + std::to_string(i);
                if (!rules_->CreateAPNWithPermissions(key, std::nullopt, Json{{"name", key}}, callers[u]))
                    ++failures;
            }
        });
        threads.emplace_back([&, u] {
            std::vector<Json> mine;
            for (int i = 0; i < kPerUser; ++i)
                mine.push_back(Json{{"apn", users[u] + ".apn" + std::to_string(i)}});
            // A submission replaces the caller's earlier entries, so each user sends all six in
            // one call; sending them one at a time would leave just the last.
            if (!rules_->SetAPNEntriesWithPermissions("shared", mine, callers[u])) ++failures;
        });
    }
    threads.emplace_back([&] {
        for (int i = 1; i <= kPerUser; ++i)
            if (!rules_->SetAPNConfigOnly("shared", Json{{"name", "S" + std::to_string(i)}}, admin))
                ++failures;
    });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures, 0);

    Json doc = file();
    // A single thread writes S1 to S6 in order, so the last name has to be S6. An entry update
    // that wrote back a stale copy of the APN could bring an older name back.
    EXPECT_EQ(doc["shared"]["name"], "S" + std::to_string(kPerUser));
    // Three users with six creations each, plus "shared", make 19 APNs; the entry count is also
    // 19, with "vendor" as the extra one. A lost update would lower one of the two.
    EXPECT_EQ(doc.size(), 1 + users.size() * kPerUser);
    EXPECT_EQ(doc["shared"]["apns"].size(), 1 + users.size() * kPerUser);
    for (size_t u = 0; u < users.size(); ++u) {
        for (int i = 0; i < kPerUser; ++i) EXPECT_TRUE(doc.contains(users[u] + "-" + std::to_string(i)));
        auto read = rules_->GetAPNEntriesWithPermissions("shared", callers[u]);
        ASSERT_TRUE(read);
        int own = 0;
        for (auto& e : (*read)["apns"]) {
            // The entry name carries its author, as in "alice.apn0", which gives a check on
            // ownership that does not depend on where the entry ended up. root2 is an
            // administrator and still gets user_created on its own six only.
            bool mine = e["apn"].get<std::string>().starts_with(users[u] + ".");
            EXPECT_EQ(e["user_created"], mine) << users[u] << " " << e;
            own += mine;
        }
        EXPECT_EQ(own, kPerUser);
    }
}

}  // namespace
}  // namespace taviro::modules::cellular
