// The primary cache as one command of the import judges it, once: the cache
// roots resolved, and the primary's folder opened from `/` one entry at a
// time and judged as opened, by the cache's own judgement of its primary
// (cache::judge_primary_root). A primary the roots
// refuse, or whose folder the walk refuses, is answered with that refusal
// before anything is opened, made or removed there; otherwise every later
// step of the command (the probe's comparisons, the staging area, the
// publication) uses this one judgement, never the primary's name again.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "node/manifest.hpp"
#include "node/path_trust.hpp"
#include "node/storage_roots.hpp"
#include "router/module.hpp"

namespace tamber_worker::model_import {

struct JudgedPrimary {
    node::CacheRoots roots;
    // The primary's folder, held; its path is where the walk reached it,
    // links resolved, and is what sources are compared with.
    node::JudgedFolder folder;
    dev_t device = 0;

    [[nodiscard]] const std::filesystem::path& path() const { return folder.path; }
};

// The primary of `manifest`'s roots, judged. With MakeMissing::Yes a missing
// folder is made beneath the folders judged (the import's start), and a
// primary that stands in for a cache disk left out is refused, naming the
// disk (`CacheRoots::left_out_disk`); a probe or a removal makes nothing.
// Error: the refusal, naming the folder and the fix.
[[nodiscard]] std::expected<JudgedPrimary, router::CommandError> judged_primary(
    const std::optional<node::Manifest>& manifest, node::MakeMissing make);

}  // namespace tamber_worker::model_import
