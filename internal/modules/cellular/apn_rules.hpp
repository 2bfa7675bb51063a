#pragma once
// The APN ownership rules: who created which APN and which APN entry, recorded in the account
// database (two tables, created when missing), and from that, per caller, whether an APN may be
// edited or deleted and which of its entries may be changed. The APN file itself is the adapter's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/cellular/cellular_device.hpp"
#include "internal/shared/database/database.hpp"

namespace taviro::modules::cellular {

// What the handler knows of the caller: the account id, whether it is an administrator, and the
// build variant whose rules apply ("full", or any other name for the product's rules).
struct Caller {
    int64_t UserID = 0;
    bool Admin = false;
    std::string Variant;
};

class APNRules {
  public:
    // Creates the two ownership tables when they are missing.
    APNRules(std::shared_ptr<const DorvelCellular> modem, std::shared_ptr<shared::database::Database> db);

    [[nodiscard]] Result<json::Json> GetAPNListWithPermissions(const Caller& caller) const;
    [[nodiscard]] Result<json::Json> GetAPNConfigWithPermissions(const std::string& plmn,
                                                                 const Caller& caller) const;
    [[nodiscard]] Result<json::Json> GetAPNEntriesWithPermissions(const std::string& plmn,
                                                                  const Caller& caller) const;
    [[nodiscard]] Result<> SetAPNConfigWithPermissions(const json::Json& changes, const Caller& caller) const;
    [[nodiscard]] Result<> SetAPNConfigOnly(const std::string& plmn, const json::Json& fields,
                                            const Caller& caller) const;
    [[nodiscard]] Result<> SetAPNEntriesWithPermissions(const std::string& plmn,
                                                        const std::vector<json::Json>& entries,
                                                        const Caller& caller) const;
    [[nodiscard]] Result<> CreateAPNWithPermissions(const std::string& plmn,
                                                    const std::optional<std::string>& parent,
                                                    const json::Json& config, const Caller& caller) const;
    [[nodiscard]] Result<> DeleteAPNWithPermissions(const std::string& plmn, const Caller& caller) const;

  private:
    // An ownership row's creator: nothing when there is no row (or the lookup failed), an empty
    // creator when the row holds NULL.
    using Owner = std::optional<std::optional<int64_t>>;

    void initTables() const;
    [[nodiscard]] Owner apnOwner(const std::string& plmn) const;
    [[nodiscard]] Owner entryOwner(const std::string& plmn, int64_t index) const;

    [[nodiscard]] json::Json calculateAPNPermissions(const std::string& plmn, const Caller& caller) const;
    [[nodiscard]] bool canEditAPN(const std::string& plmn, const Caller& caller) const;
    [[nodiscard]] bool canDeleteAPN(const std::string& plmn, const Caller& caller) const;
    [[nodiscard]] bool canEditAPNEntry(const std::string& plmn, int64_t index, const Caller& caller) const;
    [[nodiscard]] bool isAPNCreatedByUser(const std::string& plmn, int64_t index, int64_t userID) const;

    [[nodiscard]] Result<> recordAPNOwnership(const std::string& plmn, int64_t userID) const;
    [[nodiscard]] Result<> recordSubAPNOwnership(const std::string& plmn, const std::string& parent,
                                                 int64_t userID) const;
    [[nodiscard]] Result<> recordAPNEntryOwnership(const std::string& plmn,
                                                   const std::vector<Owner>& owners) const;
    [[nodiscard]] Result<> removeAPNOwnership(const std::string& plmn) const;

    std::shared_ptr<const DorvelCellular> modem_;
    std::shared_ptr<shared::database::Database> db_;
};

}  // namespace taviro::modules::cellular
