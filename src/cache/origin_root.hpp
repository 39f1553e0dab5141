// The mounted shared origin as the worker reads it: the root opened from `/`
// by the walker (every folder and link on the way judged by owner, mode and
// ACL), held, and everything below it opened from that descriptor without
// following a link; nothing reopens the origin by its path. The origin is a
// tree others write: the root itself may be one others write, as whatever is
// read below it is judged by its owner where it is read; the path leading to
// it may not, as a link swapped there would lead the reader to any folder of
// the host.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cache/copy_errors.hpp"
#include "cache/source_tree.hpp"
#include "node/path_trust.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::cache {

// The mounted origin as a writer holds it: the root and its hub, each judged
// as the primary cache's are (see `judge_origin_to_write`).
struct OriginToWrite {
    node::JudgedFolder root;
    // None when the hub is not there and was not to be made.
    std::optional<node::JudgedFolder> hub;
};

// The hub folder of a mounted origin, held.
struct OriginHub {
    util::UniqueFd fd;
    // Where it lies, for messages.
    std::filesystem::path path;
};

// Blocking. The root of the mounted origin at `root`, opened and judged as
// the file comment says, held: whatever reads, probes or removes in the
// origin afterwards does it beneath this descriptor. None when the root is
// not there (or is no folder). Error: a refusal naming the folder on the path
// to the root that others may change and the fix.
[[nodiscard]] std::expected<std::optional<node::JudgedFolder>, CopyError> open_origin_root(
    const std::filesystem::path& root);

// Blocking. The hub of the mounted origin at `root`. None when the root or
// its hub is not there (or is no folder). Errors: a refusal naming the
// folder on the path to the root that others may change and the fix, a hub
// that is a link, a folder that cannot be opened.
[[nodiscard]] std::expected<std::optional<OriginHub>, CopyError> open_origin_hub_to_read(
    const std::filesystem::path& root);

// Blocking. The repository folder `repo_dir_name` of the mounted origin at
// `root`, reached beneath the hub `open_origin_hub_to_read` holds: an error
// of the hub's, or the refusal of a repository folder that is a link or no
// folder, or one that cannot be opened (ENOENT: absent).
[[nodiscard]] std::expected<SourceFolder, CopyError> open_origin_repository(const std::filesystem::path& root,
                                                                           std::string_view repo_dir_name);

// Blocking. The hub of the origin whose root `root` was opened and judged
// from `/`, judged to be written into by the one rule the primary cache's hub
// follows (node::open_judged_child): owned by root or the worker's user, and
// written by nobody else (by its mode, its group or its ACL) unless it is
// sticky. Others may otherwise rename or replace any entry of the worker's
// there (a repository renamed to a staging name a purge removes). On a file
// system that gives the worker's own new folders another user (an export
// that squashes root), that user's folder is the worker's hub there (a link
// never is). Made (mode 0755) with MakeMissing::Yes; none when it is not
// there otherwise. Error: the judgement, naming the hub, why and the fix.
[[nodiscard]] std::expected<std::optional<node::JudgedFolder>, node::UntrustedFolder> judge_origin_hub_to_write(
    const node::JudgedFolder& root, node::MakeMissing make);

// Blocking. The root of the mounted origin at `root` opened and judged from
// `/` (every folder and link on the way, and the root itself, written by
// nobody but root and the worker's user unless sticky), then its hub as
// `judge_origin_hub_to_write` judges it. Error: the judgement (`missing` or
// `unusable` when the root is not there or is no folder).
[[nodiscard]] std::expected<OriginToWrite, node::UntrustedFolder> judge_origin_to_write(
    const std::filesystem::path& root, node::MakeMissing make_hub);

// "refusing to write into the shared origin <root>: <the judgement>", naming
// the folder, why and the fix.
[[nodiscard]] std::string origin_write_refusal(const std::filesystem::path& root,
                                               const node::UntrustedFolder& refused);

}  // namespace tamber_worker::cache
