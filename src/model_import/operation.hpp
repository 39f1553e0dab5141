// One running folder import: the request it carries out, its cancel flag with
// a notice that wakes waiters, and the slot its outcome is stored in with the
// notice that wakes every task waiting for it.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model_import/import_error.hpp"
#include "model_import/owner_access.hpp"
#include "model_import/primary.hpp"
#include "protocol/model_import.hpp"
#include "router/module.hpp"
#include "util/json.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::cache {
class StagingArea;
}  // namespace tamber_worker::cache

namespace tamber_worker::model_import {

// The reply of the import command, or the error shared by all its waiters.
using ImportOutcomeValue = std::expected<json::Value, std::shared_ptr<const ModelImportError>>;

class ImportOperation {
public:
    ImportOperation(protocol::ImportModelFolderPayload request, std::shared_ptr<const router::ModuleContext> context)
        : request_(std::move(request)),
          context_(std::move(context)),
          mode_(request_.mode) {}
    ImportOperation(const ImportOperation&) = delete;
    ImportOperation& operator=(const ImportOperation&) = delete;

    [[nodiscard]] const protocol::ImportModelFolderPayload& request() const { return request_; }
    [[nodiscard]] const router::ModuleContext& context() const { return *context_; }
    [[nodiscard]] const std::shared_ptr<const router::ModuleContext>& shared_context() const { return context_; }

    // The mode the import uses: the request's, or copy for a source another
    // user can change (then the source is read with that user's rights).
    // Set before the import's jobs start, read by them.
    [[nodiscard]] protocol::ImportMode mode() const { return mode_; }
    void use_mode(protocol::ImportMode mode) { mode_ = mode; }
    // The rights of `owner` beneath the source folder, started once for the
    // import (`use_owner_access`); none when they were not.
    [[nodiscard]] std::shared_ptr<const TreeAccess> owner_access(uid_t owner) const {
        const auto found = owner_access_.find(owner);
        return found == owner_access_.end() ? nullptr : found->second;
    }
    // Keeps `access` as `owner`'s. Set before the import's jobs start, read
    // by them.
    void use_owner_access(uid_t owner, std::shared_ptr<const TreeAccess> access) {
        owner_access_[owner] = std::move(access);
    }
    // How a file is read whose path `choosers` could have chosen: by the
    // worker when no one else could have, else with the rights of each of
    // them (`TreeAccess::each_of`). Error: one of them is not held.
    [[nodiscard]] std::expected<std::shared_ptr<const TreeAccess>, std::string> access_for(
        const PathChoosers& choosers) const;
    // Of a raw folder someone else can change (`foreign`), who could have
    // chosen each file's path (`SourceProbe::file_choosers`). Set before the
    // import's jobs start, read by them.
    void use_raw_choosers(bool foreign, std::map<fs::path, PathChoosers> choosers) {
        raw_foreign_ = foreign;
        raw_choosers_ = std::move(choosers);
    }
    // How the raw folder's file at `path` (a link's resolved target) is
    // read. Error: a file of a folder someone else can change that the probe
    // did not judge.
    [[nodiscard]] std::expected<std::shared_ptr<const TreeAccess>, std::string> raw_file_access(
        const fs::path& path) const;
    // Whether anything of the source is read with another user's rights: a
    // raw folder someone else can change, or any user's rights held.
    [[nodiscard]] bool source_foreign() const { return raw_foreign_ || !owner_access_.empty(); }
    // The user whose rights read the source, for the name of its staging:
    // the first other user held, else the worker's own.
    [[nodiscard]] uid_t source_reader() const {
        return owner_access_.empty() ? TreeAccess::worker()->user() : owner_access_.begin()->first;
    }
    // The primary cache as judged once at the import's start: its roots, its
    // folder held, its device. The probe, the move's reconciliation and the
    // staging area all take it from here. None before the start. Set before
    // the import's jobs start, read by them.
    [[nodiscard]] const std::shared_ptr<const JudgedPrimary>& primary() const { return primary_; }
    void use_primary(std::shared_ptr<const JudgedPrimary> primary) { primary_ = std::move(primary); }
    // The primary cache's staging area, with the hub it holds, as judged at
    // the import's start: every staging, destination check and publication
    // of the import goes through its descriptors, never through the hub's
    // name again. None before the start. Set before the import's jobs start,
    // read by them.
    [[nodiscard]] const std::shared_ptr<const cache::StagingArea>& area() const { return area_; }
    void use_area(std::shared_ptr<const cache::StagingArea> area) { area_ = std::move(area); }

    // Sets the flag (never cleared) and wakes every task waiting for it.
    void cancel();
    [[nodiscard]] bool cancelled() const { return cancelled_.load(); }
    // Completes once the flag is set.
    [[nodiscard]] boost::asio::awaitable<void> wait_cancelled();

    // Stores the outcome (the first one wins) and wakes every waiter.
    void finish(ImportOutcomeValue outcome);
    [[nodiscard]] std::optional<ImportOutcomeValue> outcome() const;
    // A copy of the outcome once it is stored.
    [[nodiscard]] boost::asio::awaitable<ImportOutcomeValue> wait_outcome();

private:
    protocol::ImportModelFolderPayload request_;
    std::shared_ptr<const router::ModuleContext> context_;
    protocol::ImportMode mode_;
    std::map<uid_t, std::shared_ptr<const TreeAccess>> owner_access_;
    bool raw_foreign_ = false;
    std::map<fs::path, PathChoosers> raw_choosers_;
    std::shared_ptr<const JudgedPrimary> primary_;
    std::shared_ptr<const cache::StagingArea> area_;
    std::atomic<bool> cancelled_{false};
    util::WakeAll cancel_signal_;
    mutable std::mutex outcome_mutex_;
    std::optional<ImportOutcomeValue> outcome_;
    util::WakeAll done_signal_;
};

// Nothing while the operation runs on; "Model folder import cancelled by the
// operator" once it is cancelled.
[[nodiscard]] std::expected<void, router::CommandError> check_import_cancelled(const ImportOperation& operation);

// The running operations of one module, by operation id.
struct ImportOperations {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ImportOperation>> entries;
};

}  // namespace tamber_worker::model_import
