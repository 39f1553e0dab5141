// Other users' entries that a loop over a folder the worker writes (a hub
// others may write) leaves where they are. However many there are, the loop
// says so once when it ends: how many, and the first few by name with their
// owners, so that another user's thousands of files cost one log line, not
// one each.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace tamber_worker::cache {

class ForeignEntries {
public:
    // Entries named in the WARN, at most.
    static constexpr std::size_t kNamed = 10;

    // One more entry `name` (its bytes as listed) of the user `owner`.
    void add(std::string_view name, uid_t owner);
    [[nodiscard]] std::size_t count() const { return count_; }
    // The first `kNamed` entries, each "name (uid N (user))".
    [[nodiscard]] const std::vector<std::string>& named() const { return named_; }

    // One WARN `message` of `logger` with the folder `folder`, the count
    // ("count") and the first entries ("entries", comma separated); nothing
    // when there were none.
    void warn(const log::Target& logger, std::string_view message, const std::filesystem::path& folder) const;

private:
    std::size_t count_ = 0;
    std::vector<std::string> named_;
};

}  // namespace tamber_worker::cache
