// Host folders that a container or an engine may bind-mount: existing folders
// that the node's path policy lets be selected.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tamber_worker::node {

struct BindSourceError {
    enum class Kind { Empty, Unresolvable, Refused };
    Kind kind = Kind::Empty;
    std::string path;
    // The resolution error, or the policy's reason.
    std::string detail;
    // What made an unresolvable path fail.
    std::error_code cause;

    [[nodiscard]] std::string display() const;
};

// The canonical path of an existing, selectable host folder to bind-mount.
[[nodiscard]] std::expected<std::filesystem::path, BindSourceError> resolve_bind_source(std::string_view text);

}  // namespace tamber_worker::node
