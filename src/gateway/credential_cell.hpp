// A shared value that one task replaces while many read it: readers take the
// current value without waiting and may keep it after it was replaced.
#pragma once

#include <atomic>
#include <memory>

namespace tamber_worker::gateway {

template <class T>
class CredentialCell {
public:
    explicit CredentialCell(T value) : value_(std::make_shared<const T>(std::move(value))) {}

    [[nodiscard]] std::shared_ptr<const T> load() const { return value_.load(); }
    void store(T value) { value_.store(std::make_shared<const T>(std::move(value))); }

private:
    std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace tamber_worker::gateway
