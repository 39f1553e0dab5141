// The primary cache as the commands that change it hold it: its root opened
// from `/` one entry at a time and judged as opened (node/path_trust.hpp),
// its hub opened beneath the held root, and the root's private staging area
// through which entries of the hub are removed. Every step after the
// judgement works from these descriptors: whatever the root's or the hub's
// name holds later, what is listed, checked and removed is the folder that
// was judged. A root the judgement refuses never serves, and nothing falls
// back to another folder in its place.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cache/entry_owner.hpp"
#include "node/path_trust.hpp"
#include "node/storage_roots.hpp"

namespace tamber_worker::cache {

class StagingArea;

struct PrimaryCache {
    // The root as configured, for messages.
    std::filesystem::path root;
    // The root as judged; none when it is not there (nothing is cached).
    std::shared_ptr<const node::JudgedFolder> held_root;
    // Its hub as judged beneath it (a hub others may write: its entries
    // are judged one by one); none when it is not there.
    std::optional<node::JudgedFolder> hub;
    EntryIdentity hub_identity;
    // The root's staging area, of this very hub; with the hub and
    // PrimaryArea::Held only.
    std::shared_ptr<StagingArea> area;

    // The hub's descriptor (-1 without a hub).
    [[nodiscard]] int hub_fd() const { return hub ? hub->fd.get() : -1; }
    // "<root>/hub" as configured, for messages and the entries' paths.
    [[nodiscard]] std::filesystem::path hub_path() const;
    // The status of the hub's entry `name` (not followed); none when absent,
    // without a hub, or when `name` is not one plain entry name.
    [[nodiscard]] std::optional<struct stat> entry_status(std::string_view name) const;
};

// What to do when the root or its hub is not there.
enum class PrimaryMissing {
    // Nothing is cached: answered without a hub (nothing is made).
    Empty,
    // Made (beneath the judged folders), with the staging area.
    Make,
    // Refused as the judgement refuses a folder (it says the folder is not
    // there), and nothing is made: for a caller that works against the
    // folder but must not make it.
    Refuse,
};

// Whether the root's staging area is settled with the hub (making it when
// absent): for the callers that remove entries, through it.
enum class PrimaryArea { None, Held };

// The text that refuses a root or hub the judgement refused, naming the
// folder, why and the fix.
[[nodiscard]] std::string primary_refusal_text(const node::UntrustedFolder& refused);

// Why the primary root does not serve: the roots' own refusal (no candidate
// could serve), whole, or the judgement of the root's folder.
using PrimaryRootRefusal = std::variant<std::string, node::UntrustedFolder>;

// Blocking. The one judgement of the primary root of `roots`: refused at once
// when the roots refuse it (nothing is opened), else opened and judged from
// `/` (made beneath the judged folders with PrimaryMissing::Make); none when
// it is not there (PrimaryMissing::Empty). `open_primary_root` and
// `open_primary_cache` say a refusal with `primary_refusal_text`; a caller
// with a text of its own says it its own way.
[[nodiscard]] std::expected<std::optional<node::JudgedFolder>, PrimaryRootRefusal> judge_primary_root(
    const node::CacheRoots& roots, PrimaryMissing missing);

// Blocking. The primary root of `roots` alone, opened and judged from `/`
// (made beneath the judged folders with PrimaryMissing::Make); null when it
// is not there (PrimaryMissing::Empty). Refused as `open_primary_cache`
// refuses. For a caller that opens the hub itself later (a staging).
[[nodiscard]] std::expected<std::shared_ptr<const node::JudgedFolder>, std::string> open_primary_root(
    const node::CacheRoots& roots, PrimaryMissing missing);

// Blocking. Opens the primary root of `roots` as the file comment says. The
// refusal: the roots' own (`primary_refusal`: no candidate could serve), or
// the judgement's reason with the folder and the fix.
[[nodiscard]] std::expected<PrimaryCache, std::string> open_primary_cache(const node::CacheRoots& roots,
                                                                        PrimaryMissing missing,
                                                                        PrimaryArea area = PrimaryArea::Held);

}  // namespace tamber_worker::cache
