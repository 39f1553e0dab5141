/*
 * Turns text into a canonical host path or a BindSourceError. The text is trimmed, resolved
 * against the file system and only then judged by the node's path policy; the first step that
 * fails decides the error kind.
 */
#include "node/bind_source.hpp"

#include <fmt/format.h>

#include "node/storage_roots.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::node {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) { return std::string(util::trim_white_space(text)); }

}  // namespace

std::string BindSourceError::display() const {
    switch (kind) {
        case Kind::Empty:
            return "refusing an empty bind-mount source";
        case Kind::Unresolvable:
            return fmt::format("refusing to bind-mount {}: cannot resolve path ({})", path, detail);
        case Kind::Refused:
            break;
    }
    return detail;
}

std::expected<fs::path, BindSourceError> resolve_bind_source(std::string_view text) {
    const std::string path = trimmed(text);
    // A default-built error already has the kind Empty.
    if (path.empty()) return std::unexpected(BindSourceError{});
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    if (error) return std::unexpected(BindSourceError{BindSourceError::Kind::Unresolvable, path, error.message(), error});
    // The policy sees the canonical path, with links and ".." resolved, so a link cannot pass for
    // the folder it leads to.
    const auto verdict = node_path_policy(canonical.native());
    if (verdict.kind != PathVerdict::Kind::Selectable) {
        return std::unexpected(BindSourceError{BindSourceError::Kind::Refused, path, verdict.reason});
    }
    return canonical;
}

}  // namespace tamber_worker::node
