/*
 * Counts every entry passed to add but keeps text for the first ten only, so memory and the log
 * line stay small.
 */
#include "cache/foreign_entries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cache/entry_owner.hpp"
#include "cache/hub_layout.hpp"

namespace tamber_worker::cache {

void ForeignEntries::add(std::string_view name, uid_t owner) {
    ++count_;
    // Past kNamed entries the text is not even built; only the count grows.
    if (named_.size() < kNamed) named_.push_back(fmt::format("{} ({})", lossy_text(name), owner_text(owner)));
}

void ForeignEntries::warn(const log::Target& logger, std::string_view message, const std::filesystem::path& folder) const {
    if (count_ == 0) return;
    logger.warn(message, {{"path", folder.string()}, {"count", count_}, {"entries", fmt::format("{}", fmt::join(named_, ", "))}});
}

}  // namespace tamber_worker::cache
