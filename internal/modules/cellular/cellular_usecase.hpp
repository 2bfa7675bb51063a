#pragma once
// The APN ownership rules: who created which APN and which APN entry, recorded in the account
// database, and from that, per caller, whether an APN may be edited or deleted and which of its
// entries may be changed. Everything else is passed to the adapter unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/cellular/cellular_repository.hpp"
#include "internal/shared/database/database.hpp"

namespace taviro::modules::cellular {

// What the handler knows of the caller: the account id, whether it is an administrator, and the
// build variant whose rules apply ("full", or any other name for the product's rules).
struct Caller {
    int64_t UserID = 0;
    bool Admin = false;
    std::string Variant;
};

class CellularUsecase {
  public:
    // Creates the two ownership tables when they are missing.
    CellularUsecase(std::shared_ptr<CellularRepository> repo, std::shared_ptr<shared::database::Database> db);

    [[nodiscard]] std::optional<std::vector<CellularInterface>> GetInterfaces() const {
        return repo_->GetInterfaces();
    }
    [[nodiscard]] CellularStatus GetStatus() const { return repo_->GetStatus(); }
    [[nodiscard]] Result<> SetEnabled(bool enabled) const { return repo_->SetEnabled(enabled); }
    [[nodiscard]] Result<> ToggleInterface(const std::string& name, bool up) const {
        return repo_->ToggleInterface(name, up);
    }
    [[nodiscard]] Result<json::Json> GetAPNConfig(const std::string& plmn) const {
        return repo_->GetAPNConfig(plmn);
    }
    [[nodiscard]] Result<> SetAPNConfig(const json::Json& changes) const {
        return repo_->SetAPNConfig(changes);
    }
    [[nodiscard]] Result<> CreateAPN(const std::string& plmn, const json::Json& config) const {
        return repo_->CreateAPN(plmn, config);
    }
    [[nodiscard]] Result<> DeleteAPN(const std::string& plmn) const { return repo_->DeleteAPN(plmn); }
    [[nodiscard]] Result<json::Json> GetAPNList() const { return repo_->GetAPNList(); }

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

    std::shared_ptr<CellularRepository> repo_;
    std::shared_ptr<shared::database::Database> db_;
};

}  // namespace taviro::modules::cellular
