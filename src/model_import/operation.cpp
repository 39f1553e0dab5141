#include "model_import/operation.hpp"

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
    done_signal_.notify_all();
}

std::optional<ImportOutcomeValue> ImportOperation::outcome() const {
    std::lock_guard lock(outcome_mutex_);
    return outcome_;
}

boost::asio::awaitable<ImportOutcomeValue> ImportOperation::wait_outcome() {
    co_await done_signal_.wait_until([this] { return outcome().has_value(); });
    co_return *outcome();
}

std::expected<void, router::CommandError> check_import_cancelled(const ImportOperation& operation) {
    if (operation.cancelled()) {
        return std::unexpected(router::CommandError::message(std::string(kImportCancelledText)));
    }
    return {};
}

}  // namespace tamber_worker::model_import
