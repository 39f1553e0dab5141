/*
 * Holds the shared state of one running import between the task that does the work, the tasks
 * waiting for its reply and whoever cancels it. The cancel flag and the outcome slot are each
 * written before their signal is raised, so a woken waiter finds its condition already true. The
 * access lookups turn the recorded choosers of a path into the rights a file is read with, and
 * return an error when a needed user's rights are missing.
 */
#include "model_import/operation.hpp"

#include <fmt/format.h>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::model_import {

void ImportOperation::cancel() {
    cancelled_.store(true);
    cancel_signal_.notify_all();
}

boost::asio::awaitable<void> ImportOperation::wait_cancelled() {
    co_await cancel_signal_.wait_until([this] { return cancelled(); });
}

void ImportOperation::finish(ImportOutcomeValue outcome) {
    {
        std::lock_guard lock(outcome_mutex_);
        if (!outcome_) outcome_ = std::move(outcome);
    }
    // Raised after the lock is released, because the waiters' condition calls outcome(), which
    // takes the same mutex.
    done_signal_.notify_all();
}

std::optional<ImportOutcomeValue> ImportOperation::outcome() const {
    std::lock_guard lock(outcome_mutex_);
    return outcome_;
}

boost::asio::awaitable<ImportOutcomeValue> ImportOperation::wait_outcome() {
    co_await done_signal_.wait_until([this] { return outcome().has_value(); });
    // Nothing empties the slot once it is filled, so this second read cannot find it empty.
    co_return *outcome();
}

std::expected<std::shared_ptr<const TreeAccess>, std::string> ImportOperation::access_for(
    const PathChoosers& choosers) const {
    if (choosers.empty()) return TreeAccess::worker();
    std::vector<std::shared_ptr<const TreeAccess>> each;
    for (const uid_t user : choosers.users) {
        auto access = owner_access(user);
        if (!access) return std::unexpected(fmt::format("the rights of uid {} are not held by the import", user));
        each.push_back(std::move(access));
    }
    return TreeAccess::each_of(std::move(each), choosers.users_text());
}

std::expected<std::shared_ptr<const TreeAccess>, std::string> ImportOperation::raw_file_access(
    const fs::path& path) const {
    const auto found = raw_choosers_.find(path);
    if (found != raw_choosers_.end()) return access_for(found->second);
    if (raw_foreign_) return std::unexpected(fmt::format("{} was not judged when the folder was probed", path.string()));
    return TreeAccess::worker();
}

std::expected<void, router::CommandError> check_import_cancelled(const ImportOperation& operation) {
    if (operation.cancelled()) {
        return std::unexpected(router::CommandError::message(std::string(kImportCancelledText)));
    }
    return {};
}

}  // namespace tamber_worker::model_import
