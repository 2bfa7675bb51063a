/*
 * Decides who may change which APN and carries permitted changes out through the modem object. The
 * APNs live in the modem's file, while two tables remember who created each APN and each entry of
 * its list. A changing method first takes the file lock, then checks the rights, writes the file
 * and last brings the ownership rows in line where they are affected. Entry rows are keyed by
 * position in the list, so they are rewritten whenever the list is. Reads add the caller's rights
 * to what the modem answers.
 */
#include "internal/modules/cellular/apn_rules.hpp"

#include <cmath>

#include <fmt/format.h>

#include "internal/shared/logger/logger.hpp"

namespace taviro::modules::cellular {
namespace {

namespace logger = shared::logger;

using json::Json;
using shared::database::Value;

// Under this variant an administrator may edit any APN, and other callers any APN that has an
// ownership row. Every other variant goes by the recorded creator.
constexpr const char* kFullVariant = "full";

// The first member of an adapter answer whose value is an object.
Json::iterator firstObject(Json& answer) {
    // The iterator points into `answer`, so that must outlive it, and edits made through it change
    // `answer` itself.
    for (auto it = answer.begin(); it != answer.end(); ++it)
        if (it->is_object()) return it;
    // Callers must compare with end() before they use the key or the value.
    return answer.end();
}

// An entry as it will be stored: the annotations of the entries read and the members holding null
// or empty text left out, everything else as sent.
Json cleanEntry(const Json& entry) {
    // Takes off what GetAPNEntriesWithPermissions added, so a list that was read and sent back
    // does not store it. For example {"name": "a", "index": 2, "user": "", "x": null} becomes
    // {"name": "a"}. Zero and false are kept, and nested values are not searched.
    Json out = Json::object();
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        const std::string& k = it.key();
        if (k == "editable" || k == "user_created" || k == "index") continue;
        if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) continue;
        out[k] = *it;
    }
    return out;
}

// A submitted `index` as a position; nothing when it is not a number an integer can hold.
std::optional<int64_t> entryIndex(const Json& index) {
    // A number is cut towards zero, so 2.7 becomes 2; the text "2" gives nothing.
    if (!index.is_number()) return std::nullopt;
    double t = std::trunc(index.get<double>());
    // Converting a double outside the range of int64_t is undefined, so the range is tested first.
    // The lower bound is itself a valid int64_t, the upper one (2 to the 63rd) is just past the
    // largest, hence < and >=.
    if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(t);
}

}  // namespace

// The tables are created here, before any method can look up an owner.
APNRules::APNRules(std::shared_ptr<const DorvelCellular> modem,
                   std::shared_ptr<shared::database::Database> db)
    : modem_(std::move(modem)), db_(std::move(db)) {
    initTables();
}

// Failures are ignored: without the tables the owner lookups fail, and they read that as no owner.
// created_by may be NULL, which stands for a record whose creator is not known.
void APNRules::initTables() const {
    (void)db_->Exec(
        "CREATE TABLE IF NOT EXISTS t_apn_ownership (\n\t\tplmn TEXT PRIMARY KEY,\n\t\tparent_plmn "
        "TEXT,\n\t\t"
        "created_by INTEGER\n\t)");
    (void)db_->Exec(
        "CREATE TABLE IF NOT EXISTS t_apn_entries (\n\t\tplmn TEXT,\n\t\tentry_index INTEGER,\n\t\t"
        "created_by INTEGER,\n\t\tPRIMARY KEY (plmn, entry_index)\n\t)");
}

// ---------------------------------------------------------------- callers and owners

APNRules::Owner APNRules::apnOwner(const std::string& plmn) const {
    // The answer has three states: no value when there is no row, a value holding an empty
    // optional when created_by is NULL, and a value holding the user id otherwise. A failed query
    // also reads as no row.
    auto row = db_->QueryRow("SELECT created_by FROM t_apn_ownership WHERE plmn = ?", {plmn});
    if (!row || !*row) return std::nullopt;
    // The empty optional is spelled with its type on purpose: a plain nullopt would empty the
    // outer level and turn a row with an unknown creator into no row.
    return (*row)->IsNull(0) ? std::optional<int64_t>() : std::optional<int64_t>((*row)->Int(0));
}

APNRules::Owner APNRules::entryOwner(const std::string& plmn, int64_t index) const {
    auto row = db_->QueryRow("SELECT created_by FROM t_apn_entries WHERE plmn = ? AND entry_index = ?",
                             {plmn, index});
    if (!row || !*row) return std::nullopt;
    // The same three states as in apnOwner, here for one position of the list.
    return (*row)->IsNull(0) ? std::optional<int64_t>() : std::optional<int64_t>((*row)->Int(0));
}

// ---------------------------------------------------------------- rights

bool APNRules::canEditAPN(const std::string& plmn, const Caller& caller) const {
    Owner owner = apnOwner(plmn);
    // Here a row is enough, whoever it names. For an APN created by user 7, the non-administrator
    // 9 may edit it under the full variant but not under another one.
    if (caller.Variant == kFullVariant) return caller.Admin || owner.has_value();
    if (!owner || !owner->has_value()) return false;  // not created here, or by nobody known
    // An administrator gets here only for an APN with a known creator, so outside the full variant
    // APNs without one are closed to everybody.
    return caller.Admin || **owner == caller.UserID;
}

bool APNRules::canDeleteAPN(const std::string& plmn, const Caller& caller) const {
    // Deleting follows the edit rule; calculateAPNPermissions relies on this when it uses one
    // answer for both flags.
    return canEditAPN(plmn, caller);
}

Json APNRules::calculateAPNPermissions(const std::string& plmn, const Caller& caller) const {
    bool edit = canEditAPN(plmn, caller);
    return Json{{"can_view", true}, {"can_edit", edit}, {"can_delete", edit}};
}

bool APNRules::canEditAPNEntry(const std::string& plmn, int64_t index, const Caller& caller) const {
    // The full variant goes by the row of the APN, not of the entry, so the index plays no part.
    // Otherwise only the entry's own creator may edit it, and being an administrator does not
    // help.
    if (caller.Variant == kFullVariant) return caller.Admin || apnOwner(plmn).has_value();
    return isAPNCreatedByUser(plmn, index, caller.UserID);
}

bool APNRules::isAPNCreatedByUser(const std::string& plmn, int64_t index, int64_t userID) const {
    Owner owner = entryOwner(plmn, index);
    // An entry without a row, or with an unknown creator, belongs to no user.
    return owner && owner->has_value() && **owner == userID;
}

// ---------------------------------------------------------------- ownership records

Result<> APNRules::recordAPNOwnership(const std::string& plmn, int64_t userID) const {
    return db_->Transaction([&](shared::database::Conn& c) -> Result<> {
        // REPLACE writes the whole row anew: parent_plmn is not named and becomes NULL, so a
        // parent left from an earlier sub-APN of this key is gone.
        auto r =
            c.Exec("INSERT OR REPLACE INTO t_apn_ownership (plmn, created_by) VALUES (?, ?)", {plmn, userID});
        if (!r) return std::unexpected(r.error());
        // Entry rows left from an earlier APN of the same key belong to entries that are gone.
        if (auto d = c.Exec("DELETE FROM t_apn_entries WHERE plmn = ?", {plmn}); !d)
            return std::unexpected(d.error());
        return {};
    });
}

Result<> APNRules::recordSubAPNOwnership(const std::string& plmn, const std::string& parent,
                                         int64_t userID) const {
    return db_->Transaction([&](shared::database::Conn& c) -> Result<> {
        auto r =
            c.Exec("INSERT OR REPLACE INTO t_apn_ownership (plmn, parent_plmn, created_by) VALUES (?, ?, ?)",
                   {plmn, parent, userID});
        if (!r) return std::unexpected(r.error());
        // Clears old entry rows for the same reason as recordAPNOwnership does; otherwise new
        // entries would inherit creators by position.
        if (auto d = c.Exec("DELETE FROM t_apn_entries WHERE plmn = ?", {plmn}); !d)
            return std::unexpected(d.error());
        return {};
    });
}

// Rewrites the entry rows of `plmn` so that each follows its entry to its position in the new list.
Result<> APNRules::recordAPNEntryOwnership(const std::string& plmn, const std::vector<Owner>& owners) const {
    // `owners` runs parallel to the new list: owners[i] belongs to the entry at position i.
    // Deleting and inserting in one transaction keeps a failure from leaving the rows half
    // rewritten.
    return db_->Transaction([&](shared::database::Conn& c) -> Result<> {
        if (auto d = c.Exec("DELETE FROM t_apn_entries WHERE plmn = ?", {plmn}); !d)
            return std::unexpected(d.error());
        for (size_t i = 0; i < owners.size(); ++i) {
            // An entry that had no row gets none now, so "no row" and "creator unknown" stay
            // distinct. Owners {none, 7, unknown} give a row 1 with 7 and a row 2 with NULL, and
            // nothing for position 0.
            if (!owners[i]) continue;
            std::vector<Value> row{plmn, static_cast<int64_t>(i),
                                   nullptr};  // created_by: null for nobody known
            if (owners[i]->has_value()) row[2] = **owners[i];
            auto r = c.Exec(
                "INSERT OR REPLACE INTO t_apn_entries (plmn, entry_index, created_by) VALUES (?, ?, ?)", row);
            if (!r) return std::unexpected(r.error());
        }
        return {};
    });
}

Result<> APNRules::removeAPNOwnership(const std::string& plmn) const {
    // Entry rows of the APN are left in place; they are cleared when an APN with the same key is
    // recorded again.
    auto r = db_->Exec("DELETE FROM t_apn_ownership WHERE plmn = ?", {plmn});
    if (!r) return std::unexpected(r.error());
    return {};
}

// ---------------------------------------------------------------- reads

Result<Json> APNRules::GetAPNListWithPermissions(const Caller& caller) const {
    auto list = modem_->GetAPNList();
    if (!list) return list;
    // Rights are worked out for each key on its own, with an owner lookup for each. Members that
    // are not objects pass through unchanged.
    for (auto it = list->begin(); it != list->end(); ++it)
        if (it->is_object()) (*it)["permissions"] = calculateAPNPermissions(it.key(), caller);
    return list;
}

Result<Json> APNRules::GetAPNConfigWithPermissions(const std::string& plmn, const Caller& caller) const {
    auto config = modem_->GetAPNConfig(plmn);
    if (!config) return config;
    for (auto it = config->begin(); it != config->end(); ++it) {
        if (!it->is_object()) continue;
        (*it)["permissions"] = calculateAPNPermissions(it.key(), caller);
        (*it)["operator_code"] = it.key();
    }
    return config;
}

Result<Json> APNRules::GetAPNEntriesWithPermissions(const std::string& plmn, const Caller& caller) const {
    auto config = modem_->GetAPNConfig(plmn);
    if (!config) return config;
    auto apn = firstObject(*config);
    if (apn == config->end()) return Fail("APN not found");
    // The rights below are those of the key in the answer, which need not be `plmn`: the modem may
    // answer with its built-in configuration.
    const std::string& key = apn.key();
    Json entries = Json::array();
    auto list = apn->find("apns");
    if (list != apn->end() && list->is_array()) {
        for (size_t i = 0; i < list->size(); ++i) {
            const Json& e = (*list)[i];
            if (!e.is_object()) continue;
            // The position counts skipped members too, so it matches entry_index and the list in
            // the file: with an object, a text and an object, the entries returned carry index 0
            // and 2.
            auto index = static_cast<int64_t>(i);
            Json copy = e;
            copy["editable"] = canEditAPNEntry(key, index, caller);
            copy["user_created"] = isAPNCreatedByUser(key, index, caller.UserID);
            copy["index"] = index;
            entries.push_back(std::move(copy));
        }
    }
    return Json{{"apns", std::move(entries)}, {"permissions", calculateAPNPermissions(key, caller)}};
}

// ---------------------------------------------------------------- changes

Result<> APNRules::SetAPNConfigWithPermissions(const Json& changes, const Caller& caller) const {
    auto guard = modem_->LockAPNFile();
    // All keys are checked before anything is written, so one refused APN rejects the whole
    // change.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        if (!canEditAPN(it.key(), caller)) return Failf("insufficient permissions to edit APN {}", it.key());
    return modem_->SetAPNConfig(changes);
}

Result<> APNRules::SetAPNConfigOnly(const std::string& plmn, const Json& fields, const Caller& caller) const {
    // Held from the read to the write, so a concurrent edit of this APN is not overwritten.
    auto guard = modem_->LockAPNFile();
    if (!canEditAPN(plmn, caller)) return Fail("insufficient permissions to edit APN configuration");
    auto config = modem_->GetAPNConfig(plmn);
    if (!config) return std::unexpected(config.error());
    auto apn = firstObject(*config);
    // The built-in configuration stands in for a missing file; it is not the APN asked for.
    if (apn == config->end() || apn.key() != plmn) return Fail("APN not found");
    // A name or country that is not sent keeps its stored value; one that is sent replaces it,
    // even when empty.
    for (const char* member : {"name", "country"})
        if (fields.contains(member)) (*apn)[member] = fields[member];
    // Unlike the two above, a DNS member that is absent, empty or not a text is removed: sending
    // only a name erases both dns1 and dns2.
    for (const char* member : {"dns1", "dns2"}) {
        auto v = fields.find(member);
        if (v != fields.end() && v->is_string() && !v->get_ref<const std::string&>().empty())
            (*apn)[member] = *v;
        else
            apn->erase(member);
    }
    // The APN is written back whole, so its entries and other members stay as they were read.
    return modem_->SetAPNConfig(Json{{apn.key(), *apn}});
}

Result<> APNRules::SetAPNEntriesWithPermissions(const std::string& plmn, const std::vector<Json>& entries,
                                                const Caller& caller) const {
    auto guard = modem_->LockAPNFile();
    auto config = modem_->GetAPNConfig(plmn);
    if (!config) return std::unexpected(config.error());
    auto apn = firstObject(*config);
    if (apn == config->end() || apn.key() != plmn) return Fail("APN not found");
    const std::string key = apn.key();

    // Each entry of the new list goes with its owner, so ownership follows the entry when it moves.
    Json current = Json::array();
    if (auto list = apn->find("apns"); list != apn->end() && list->is_array()) current = *list;
    Json next = Json::array();
    std::vector<Owner> owners;
    // Entries the caller may not edit come first, in their old order, then the submitted ones.
    // Outside the full variant, with A and C owned by user 1 and B by user 2, user 1 sending C
    // (index 2) and a new D gets B, C, D with owners 2, 1, 1; A was not sent and is thereby
    // deleted.
    for (size_t i = 0; i < current.size(); ++i) {
        auto index = static_cast<int64_t>(i);
        if (canEditAPNEntry(key, index, caller)) continue;  // the caller's own: replaced by the submission
        next.push_back(current[i]);
        // Each push to `next` needs one to `owners`, or the entry rows would name the wrong
        // creators from there on.
        owners.push_back(entryOwner(key, index));
    }
    for (const Json& submitted : entries) {
        Json entry = cleanEntry(submitted);
        if (auto index = submitted.find("index"); index != submitted.end()) {
            auto j = entryIndex(*index);
            // A refused entry does not fail the call; the rest of the submission is still stored.
            if (!j || !canEditAPNEntry(key, *j, caller)) continue;  // not the caller's to change: dropped
            next.push_back(std::move(entry));
            // Looked up under the old position, which works because the entry rows are rewritten
            // only after the file. An edited entry thus keeps its creator, even when another user
            // changes it.
            owners.push_back(entryOwner(key, *j));
        } else {
            next.push_back(std::move(entry));
            owners.push_back(std::optional<int64_t>(caller.UserID));
        }
    }
    (*apn)["apns"] = next;
    auto written = modem_->SetAPNConfig(Json{{key, *apn}});
    // The rows follow the file: also after a failed service restart, which leaves the file written.
    bool inFile = written.has_value();
    // Reading the list back tells whether the failed write reached the file. If it did not, the
    // old rows are kept, as they still fit the old list.
    if (!inFile) {
        auto now = modem_->GetAPNConfig(key);
        inFile =
            now && now->contains(key) && (*now)[key].is_object() && (*now)[key].value("apns", Json()) == next;
    }
    if (inFile) (void)recordAPNEntryOwnership(key, owners);  // a failed record leaves entries without owner
    // An error of the write is returned even when the list did reach the file and the rows were
    // updated.
    return written;
}

Result<> APNRules::CreateAPNWithPermissions(const std::string& plmn, const std::optional<std::string>& parent,
                                            const Json& config, const Caller& caller) const {
    logger::Trace("CreateAPNWithPermissions: plmn={}, parentPLMN={}, userID={}\n", plmn,
                  parent.value_or("<nil>"), caller.UserID);
    auto guard = modem_->LockAPNFile();
    // Looks at the file itself: the built-in configuration answered for a missing file is no APN.
    if (auto exists = modem_->HasAPN(plmn); exists && *exists) return Failf("APN {} already exists", plmn);
    if (parent) {
        logger::Trace("Creating sub-APN under parent: {}\n", *parent);
        logger::Trace("Calling CreateSubAPN with parent={}, sub={}\n", *parent, plmn);
        // The file comes before the ownership row, so a failed creation records no owner.
        if (auto r = modem_->CreateSubAPN(*parent, plmn, config); !r) {
            logger::Trace("CreateSubAPN error: {}\n", r.error());
            return r;
        }
        return recordSubAPNOwnership(plmn, *parent, caller.UserID);
    }
    logger::Trace("Calling CreateAPN for main APN: {}\n", plmn);
    if (auto r = modem_->CreateAPN(plmn, config); !r) {
        logger::Trace("CreateAPN error: {}\n", r.error());
        return r;
    }
    return recordAPNOwnership(plmn, caller.UserID);
}

Result<> APNRules::DeleteAPNWithPermissions(const std::string& plmn, const Caller& caller) const {
    auto guard = modem_->LockAPNFile();
    // The check needs the ownership row, so it has to come before that row is removed.
    if (!canDeleteAPN(plmn, caller)) return Fail("insufficient permissions to delete APN");
    // When the deletion fails the method ends here, and the APN that is still in the file keeps
    // its owner.
    if (auto r = modem_->DeleteAPN(plmn); !r) return r;
    return removeAPNOwnership(plmn);
}

}  // namespace taviro::modules::cellular
