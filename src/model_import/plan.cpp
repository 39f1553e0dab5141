/*
 * Turns one repository's snapshot folder into a plan, with plan_repository driving the steps. It
 * walks the snapshot into a sorted file list, splits those files into GGUF groups and shared
 * files, and looks in the rest of the repository for content the plan would not list. From these
 * findings it decides whether linking or moving is possible, then builds the units. Units refer to
 * files by index into the sorted list, so its order must not change once grouping starts. Failures
 * travel up as command errors, while a finding that only rules out a mode becomes that mode's
 * reason text.
 */
#include "model_import/plan.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cache/hub_layout.hpp"
#include "cache/source_tree.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/tree_walk.hpp"
#include "util/ascii.hpp"
#include "util/hashing.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::model_import {

namespace {

using protocol::ModeAvailability;
using protocol::ProbeImportUnit;
using protocol::ProbeModes;

// Hashed ahead of the texts in every unit id, so changing it changes all ids.
constexpr std::string_view kUnitIdDomain = "tamber-model-import-unit-v1";

// Lowers only the part after the last "/", so folder names never affect the name tests below:
// "Q4/Model.GGUF" gives "model.gguf". A path without "/" is taken whole.
std::string last_piece_lower(std::string_view rel_path) {
    const auto slash = rel_path.rfind('/');
    std::string piece(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1));
    std::ranges::transform(piece, piece.begin(), util::ascii_lower);
    return piece;
}

// Anchored at the start only, so gguf_quant_label must check what follows the match. The first
// alternative is greedy over "_" parts and takes "Q4_K_M" whole, not just "Q4". The pattern is
// compiled once, on first use, and ignores case.
const re2::RE2& quant_pattern() {
    static const re2::RE2 compiled(R"(^((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4))", [] {
        re2::RE2::Options options(re2::RE2::Quiet);
        options.set_case_sensitive(false);
        return options;
    }());
    return compiled;
}

bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

// What one walk gathers. `targets` holds the resolved targets of links only, and
// has_unreferenced_blobs compares blobs with it; regular files lying directly in the snapshot are
// not in it. The two flags do not stop the walk, they limit the modes later.
struct SnapshotWalk {
    std::vector<PlannedFile> files;
    std::set<fs::path> targets;
    bool has_absolute_symlink = false;
    bool links_outside_root = false;
};

constexpr TreeWalkWords kSnapshotWords{"snapshot", "snapshot file path"};

// The regular files of the active snapshot, links resolved to their targets.
std::expected<SnapshotWalk, router::CommandError> walk_snapshot_tree(const fs::path& snapshot, const PlanInput& input,
                                                                     const ImportCheck& check) {
    SnapshotWalk result;
    TreeVisitor visitor;
    // Looks at the link's text as stored, not at where it leads. One absolute link is enough to
    // rule out a move, since its text would still name the old place after a rename. A link that
    // cannot be read ends the walk.
    visitor.on_link = [&result](const fs::path& link,
                                const std::expected<std::string, int>& target) -> std::expected<void, router::CommandError> {
        if (!target) return fail(fmt::format("cannot read {}: {}", link.string(), system_text(target.error())));
        if (target->starts_with('/')) result.has_absolute_symlink = true;
        return {};
    };
    // Each file by its own path: a link's by the link, its folders and its target.
    PathJudge judge(input.chosen);
    visitor.on_file = [&result, &input, &judge](const WalkedFile& file) -> std::expected<void, router::CommandError> {
        const bool same_filesystem = file.status.st_dev == input.primary_device;
        const auto size = static_cast<std::uint64_t>(file.status.st_size);
        // No resolved path means the file was reached without a link, so it is its own source and
        // its choosers come from judging its own entry.
        if (file.resolved == nullptr) {
            PathChoosers choosers = judge.file(file.path, judge_source_entry(file.path, file.status));
            result.files.push_back({file.rel_path, file.path, size, same_filesystem, std::move(choosers)});
            return {};
        }
        // Resolves the link a second time, to learn who could have chosen the path. If that ends
        // at another file than the walk found, the choosers would describe a different file from
        // the one planned, so the walk fails.
        auto reached = judge.resolve(file.path);
        if (!reached || reached->path != *file.resolved) {
            return fail(fmt::format("symlink {} changed while it was read", file.path.string()));
        }
        // A target outside the repository but inside the boundary is still planned; it only makes
        // cleanliness_reason refuse the move.
        if (!lies_within(*file.resolved, input.repo_dir)) result.links_outside_root = true;
        result.targets.insert(*file.resolved);
        result.files.push_back({file.rel_path, *file.resolved, size, same_filesystem, std::move(reached->choosers)});
        return {};
    };
    if (auto walked = walk_import_tree(kSnapshotWords, snapshot, input.boundary, check, visitor); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    return result;
}

// Gives true at the first blob that no snapshot link resolves to, searching nested folders too.
// Anything that is neither a regular file nor a folder also counts as unreferenced.
std::expected<bool, router::CommandError> has_unreferenced_blobs(const fs::path& dir, const std::set<fs::path>& targets,
                                                                 unsigned depth, const ImportCheck& check) {
    // The blobs folder itself is depth 0, so a folder at depth 16 is still read and one at depth
    // 17 is an error.
    if (depth > kMaxSourceDepth) {
        return fail(fmt::format("source tree exceeds the maximum depth of {}", kMaxSourceDepth));
    }
    auto names = list_dir_names(dir, false);
    if (!names) {
        // An absent folder holds no blobs, so it is not a failure. An ENOENT met at one of its
        // entries is still reported as an error.
        if (!names.error().at_entry && names.error().error == ENOENT) return false;
        const auto text = system_text(names.error().error);
        return fail(names.error().at_entry ? fmt::format("cannot inspect repository blob: {}", text)
                                           : fmt::format("cannot inspect repository blobs: {}", text));
    }
    for (const std::string& name : *names) {
        if (auto checked = check(); !checked) return std::unexpected(std::move(checked.error()));
        const fs::path path = dir / name;
        auto status = entry_status(path);
        if (!status) return fail(fmt::format("cannot inspect repository blob: {}", system_text(status.error())));
        if (S_ISREG(status->st_mode)) {
            // `targets` holds resolved paths, so the blob's path has to be resolved as well;
            // otherwise a link higher up in the path would make a referenced blob look
            // unreferenced.
            auto resolved = canonical_path(path);
            if (!resolved) return fail(fmt::format("cannot resolve repository blob: {}", system_text(resolved.error())));
            if (!targets.contains(*resolved)) return true;
        } else if (S_ISDIR(status->st_mode)) {
            auto nested = has_unreferenced_blobs(path, targets, depth + 1, check);
            // Passes on an error or a hit at once; only a plain false lets the search go on to the
            // next name.
            if (!nested || *nested) return nested;
        } else {
            return true;
        }
    }
    return false;
}

// Entries of a repository listing allowed by `allowed` (name, lstat); the
// first entry that is not gives true.
template <class Allowed>
std::expected<bool, router::CommandError> has_foreign_entry(const fs::path& dir, std::string_view what,
                                                            const ImportCheck& check, Allowed allowed) {
    // Unlike with blobs, a missing folder is an error here, so a repository without "refs" fails
    // the plan instead of getting a reason.
    auto names = list_dir_names(dir, false);
    if (!names) {
        const auto text = system_text(names.error().error);
        return fail(names.error().at_entry ? fmt::format("cannot inspect repository {}: {}", what, text)
                                           : fmt::format("cannot read repository {}: {}", what, text));
    }
    for (const std::string& name : *names) {
        if (auto checked = check(); !checked) return std::unexpected(std::move(checked.error()));
        auto status = entry_status(dir / name);
        if (!status) return fail(fmt::format("cannot inspect repository {}: {}", what, system_text(status.error())));
        if (!allowed(name, *status)) return true;
    }
    return false;
}

// Three outcomes: an error when something cannot be read, a text saying why the repository holds
// more than the plan lists, or nullopt when it is clean. The first finding wins, so the order of
// the checks decides which reason the user is given.
std::expected<std::optional<std::string>, router::CommandError> cleanliness_reason(
    const PlanInput& input, const SnapshotWalk& walk, bool has_groups, bool has_other_weights,
    const ImportCheck& check) {
    std::size_t snapshot_count = 0;
    {
        const fs::path snapshots = input.repo_dir / "snapshots";
        auto names = list_dir_names(snapshots, false);
        if (!names && !names.error().at_entry) {
            return fail(fmt::format("cannot read repository snapshots: {}", system_text(names.error().error)));
        }
        if (names) {
            for (const std::string& name : *names) {
                auto status = target_status(snapshots / name);
                if (status && S_ISDIR(status->st_mode)) ++snapshot_count;
            }
        }
    }
    // plan_repository has already found the active snapshot to be a real folder, so a count of one
    // means no other revision is there. If the listing failed at an entry the count stays 0, and
    // the repository is not taken as clean either.
    if (snapshot_count != 1) return "repository contains another snapshot revision that is not listed";
    // Matters only when there are GGUF groups: their units leave other weight formats out. Without
    // groups the single repository unit brings every file, so nothing is left unlisted.
    if (has_groups && has_other_weights) return "repository contains weights in another format that are not listed";
    auto unreferenced = has_unreferenced_blobs(input.repo_dir / "blobs", walk.targets, 0, check);
    if (!unreferenced) return std::unexpected(std::move(unreferenced.error()));
    if (*unreferenced) return "repository contains cached model blobs that are not referenced by the listed snapshot";
    constexpr std::string_view kUnlisted = "repository contains cache content that is not represented by the listed revision";
    auto foreign_root = has_foreign_entry(input.repo_dir, "root", check, [](const std::string& name, const struct stat& info) {
        return S_ISDIR(info.st_mode) && (name == "blobs" || name == "refs" || name == "snapshots");
    });
    if (!foreign_root) return std::unexpected(std::move(foreign_root.error()));
    if (*foreign_root) return std::string(kUnlisted);
    auto foreign_ref = has_foreign_entry(input.repo_dir / "refs", "refs", check,
                                         [](const std::string& name, const struct stat& info) {
                                             return S_ISREG(info.st_mode) && name == "main";
                                         });
    if (!foreign_ref) return std::unexpected(std::move(foreign_ref.error()));
    if (*foreign_ref) return std::string(kUnlisted);
    if (walk.links_outside_root) return "repository links to model content outside its own root";
    return std::nullopt;
}

// The weight files sharing one shard base name. `weight_bytes` leaves out the shared files, and
// `label` is filled only once all files are grouped. A group is created together with its first
// index, so `file_indices.front()` is valid.
struct GgufGroup {
    std::string label;
    std::vector<std::size_t> file_indices;
    std::uint64_t weight_bytes = 0;
};

// Judges only the files at `indices`, so one unit may be linkable while another of the same
// repository is not. A foreign source is refused first, even on the same file system, so that
// copied_instead can recognise the reason.
ModeAvailability link_mode(const std::optional<ForeignTree>& foreign, const std::vector<PlannedFile>& files,
                           const std::vector<std::size_t>& indices) {
    if (foreign) return mode_availability(false, foreign_source_reason(*foreign));
    const bool same = std::ranges::all_of(indices, [&](std::size_t index) { return files[index].same_filesystem; });
    return mode_availability(same, kOtherFilesystemReason);
}

}  // namespace

ImportCheck never_cancelled() {
    return []() -> std::expected<void, router::CommandError> { return {}; };
}

ImportCheck until_shutdown() {
    // The shutdown state is asked for on each call, so a check made before the shutdown began
    // still notices it.
    return []() -> std::expected<void, router::CommandError> {
        if (cache::stopping_for_shutdown()) return fail(std::string(kShutdownStopText));
        return {};
    };
}

CommandFailure fail(std::string text) { return std::unexpected(router::CommandError::message(std::move(text))); }

// Each text is preceded by its length, so moving a character between neighbouring texts changes
// the hash: "ab","c" and "a","bc" would otherwise give the same bytes. The order of the four texts
// is part of the id as well.
std::string import_unit_id(std::string_view kind, std::string_view hf_repo, std::string_view revision,
                           std::string_view group_key) {
    util::Sha256 hasher;
    hasher.update(kUnitIdDomain);
    // The explicit length 1 is needed: built from the literal alone, the view would stop at the
    // NUL and add nothing.
    hasher.update(std::string_view("\0", 1));
    for (const std::string_view text : {kind, hf_repo, revision, group_key}) {
        std::array<unsigned char, 8> length{};
        std::uint64_t size = text.size();
        // Fills from the last byte backwards, which makes the length big-endian on any machine.
        // For 300 (0x012c), byte 7 becomes 0x2c, byte 6 becomes 0x01 and the others stay 0.
        for (int i = 7; i >= 0; --i) {
            length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size & 0xff);
            size >>= 8;
        }
        hasher.update(std::span<const unsigned char>(length));
        hasher.update(text);
    }
    return util::to_hex(hasher.finish());
}

bool is_gguf_file(std::string_view rel_path) { return last_piece_lower(rel_path).ends_with(".gguf"); }
// Tests the start of the name only, so the ending does not matter here; plan_repository combines
// it with is_gguf_file.
bool is_projector_file(std::string_view rel_path) { return last_piece_lower(rel_path).starts_with("mmproj"); }
// Covers the formats other than GGUF, so a ".gguf" file gives false.
bool is_weight_file(std::string_view rel_path) {
    const std::string piece = last_piece_lower(rel_path);
    return piece.ends_with(".safetensors") || piece.ends_with(".bin") || piece.ends_with(".pt") ||
           piece.ends_with(".pth");
}

std::string strip_gguf_suffix(std::string_view text) {
    constexpr std::string_view kSuffix = ".gguf";
    if (text.size() >= kSuffix.size()) {
        // Only a copy of the tail is lowered, so the returned text keeps its own case:
        // "Model-Q8_0.GGUF" gives "Model-Q8_0". The size test before it keeps the subtraction from
        // wrapping on short texts.
        std::string tail(text.substr(text.size() - kSuffix.size()));
        std::ranges::transform(tail, tail.begin(), util::ascii_lower);
        if (tail == kSuffix) return std::string(text.substr(0, text.size() - kSuffix.size()));
    }
    return std::string(text);
}

// Tries every position that starts a token and lets later hits replace earlier ones. For
// "model-f16-Q8_0", position 6 gives "f16" and position 10 then gives "Q8_0", which is returned in
// the file's own spelling.
std::string gguf_quant_label(std::string_view stem) {
    std::optional<std::string> label;
    for (std::size_t position = 0; position < stem.size(); ++position) {
        if (position != 0 && !is_separator(stem[position - 1])) continue;
        const std::string_view rest = stem.substr(position);
        std::string capture;
        if (!re2::RE2::PartialMatch(re2::StringPiece(rest.data(), rest.size()), quant_pattern(), &capture)) continue;
        const std::size_t end = position + capture.size();
        // The token must also end cleanly: in "f160" the pattern matches "f16", but the "0" after
        // it is no separator, so it is not a label.
        if (end == stem.size() || is_separator(stem[end])) label = std::move(capture);
    }
    return label ? *label : std::string(stem);
}

std::expected<std::uint64_t, router::CommandError> add_source_size(std::uint64_t sum, std::uint64_t add) {
    std::uint64_t result = 0;
    // The overflow test must come first, since a wrapped sum could be small enough to pass the
    // limit. The limit itself is refused: 2^53 - 1 is the largest sum returned.
    if (__builtin_add_overflow(sum, add, &result)) return fail("source size overflow");
    if (result >= kSafeIntegerLimit) return fail("source size exceeds the protocol's safe integer range");
    return result;
}

// Drops the reason when the mode is available, so callers can pass the text without testing first.
ModeAvailability mode_availability(bool available, std::string_view reason) {
    return ModeAvailability{available, available ? std::nullopt : std::optional<std::string>(reason)};
}

// Shared by foreign_source_reason, which writes it, and copied_instead, which recognises the
// reason by it. No other reason in this code may start with these words.
constexpr std::string_view kForeignSourcePrefix = "the source can be changed by another user (";

std::string foreign_source_reason(const ForeignTree& foreign) {
    return fmt::format("{}{}); it can only be copied", kForeignSourcePrefix, foreign.why);
}

bool copied_instead(const ModeAvailability& mode) {
    return !mode.available && mode.reason && mode.reason->starts_with(kForeignSourcePrefix);
}

// Checks run from the snapshot outwards, and any error ends the whole plan; no partial plan is
// returned. The cancel check is handed to every walk.
std::expected<RepositoryPlan, router::CommandError> plan_repository(const PlanInput& input, const ImportCheck& check) {
    const fs::path snapshot = input.repo_dir / "snapshots" / input.revision;
    auto snapshot_status = entry_status(snapshot);
    if (!snapshot_status) {
        return fail(fmt::format("cannot inspect active snapshot {}: {}", snapshot.string(),
                                system_text(snapshot_status.error())));
    }
    // The status is that of the entry itself, so a snapshot that is a symlink to a folder is
    // refused here.
    if (!S_ISDIR(snapshot_status->st_mode)) {
        return fail(fmt::format("active snapshot {} is not a real directory", snapshot.string()));
    }
    auto walked = walk_snapshot_tree(snapshot, input, check);
    if (!walked) return std::unexpected(std::move(walked.error()));
    SnapshotWalk& walk = *walked;
    if (walk.files.empty()) {
        return fail(fmt::format("repository {} active snapshot contains no regular files", input.hf_repo));
    }
    // Must come before any index is taken: groups, shared files and selections all store positions
    // in this order.
    std::ranges::stable_sort(walk.files, {}, &PlannedFile::rel_path);
    const std::vector<PlannedFile>& files = walk.files;

    std::uint64_t shared_bytes = 0;
    std::vector<std::size_t> shared_indices;
    std::map<std::string, GgufGroup> groups;
    bool has_other_weights = false;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const PlannedFile& file = files[index];
        const bool gguf = is_gguf_file(file.rel_path);
        // Each file takes one of three ways: a GGUF file that is no projector joins a group,
        // another weight format is only noted, and everything else, projectors included, is shared
        // by all groups.
        if (gguf && !is_projector_file(file.rel_path)) {
            GgufGroup& group = groups[cache::gguf_shard_base_name(file.rel_path)];
            group.file_indices.push_back(index);
            auto sum = add_source_size(group.weight_bytes, file.size_bytes);
            if (!sum) return std::unexpected(std::move(sum.error()));
            group.weight_bytes = *sum;
            continue;
        }
        if (!gguf && is_weight_file(file.rel_path)) {
            has_other_weights = true;
            continue;
        }
        auto sum = add_source_size(shared_bytes, file.size_bytes);
        if (!sum) return std::unexpected(std::move(sum.error()));
        shared_bytes = *sum;
        shared_indices.push_back(index);
    }

    // Labels, with duplicates replaced by the first file's path.
    std::map<std::string, std::size_t> label_counts;
    // Counting needs a full pass of its own, because whether a label is a duplicate is known only
    // after every group has one.
    for (auto& [key, group] : groups) {
        const std::string& first = files[group.file_indices.front()].rel_path;
        const auto slash = first.rfind('/');
        group.label = gguf_quant_label(strip_gguf_suffix(slash == std::string::npos ? first : first.substr(slash + 1)));
        ++label_counts[group.label];
    }
    std::vector<std::pair<std::string, GgufGroup>> ordered;
    for (auto& [key, group] : groups) {
        // Two groups whose first files are "a/m-Q4_K_M.gguf" and "b/m-Q4_K_M.gguf" both start as
        // "Q4_K_M" and become "a/m-Q4_K_M" and "b/m-Q4_K_M". The count stays under the old label,
        // so the second group still finds 2.
        if (label_counts[group.label] > 1) group.label = strip_gguf_suffix(files[group.file_indices.front()].rel_path);
        ordered.emplace_back(key, std::move(group));
    }
    // Smallest weights first, then by label; full ties keep the key order of the map. Units are
    // later listed in this order.
    std::ranges::stable_sort(ordered, [](const auto& a, const auto& b) {
        if (a.second.weight_bytes != b.second.weight_bytes) return a.second.weight_bytes < b.second.weight_bytes;
        return a.second.label < b.second.label;
    });

    auto reason = cleanliness_reason(input, walk, !ordered.empty(), has_other_weights, check);
    if (!reason) return std::unexpected(std::move(reason.error()));
    const bool clean = !reason->has_value();

    // A file whose path someone else could have chosen makes the whole
    // repository one that is only copied.
    std::optional<ForeignTree> foreign = input.foreign;
    // Takes the first such file in path order, and only if the input did not already name a
    // foreign tree.
    for (const PlannedFile& file : files) {
        if (!foreign && !file.choosers.empty()) foreign = file.choosers.first;
    }
    ModeAvailability move;
    // The first case that applies supplies the reason shown, so a referenced source is called
    // read-only even when it is foreign or unclean too.
    if (input.ownership == protocol::SourceOwnership::Referenced) {
        move = mode_availability(false, "referenced cache sources are read-only");
    } else if (foreign) {
        move = mode_availability(false, foreign_source_reason(*foreign));
    } else if (!clean) {
        move = mode_availability(false, **reason);
    } else if (input.has_absolute_symlink || walk.has_absolute_symlink) {
        move = mode_availability(false, "source cannot be renamed safely because it contains an absolute symlink");
    } else {
        auto repo_status = target_status(input.repo_dir);
        // A repository whose status cannot be read counts as not being on the primary's file
        // system, so the move is refused.
        const bool same = repo_status && repo_status->st_dev == input.primary_device;
        move = mode_availability(same, "source repository and primary cache are on different filesystems");
    }
    const ModeAvailability copy{true, std::nullopt};

    RepositoryPlan plan;
    plan.repo_dir = input.repo_dir;
    plan.foreign = foreign;
    // Without a group the whole repository is one unit. It also brings the other weight formats,
    // and all of its files are given as weight files.
    if (ordered.empty()) {
        std::uint64_t size = 0;
        std::vector<std::size_t> every(files.size());
        for (std::size_t index = 0; index < files.size(); ++index) {
            every[index] = index;
            auto sum = add_source_size(size, files[index].size_bytes);
            if (!sum) return std::unexpected(std::move(sum.error()));
            size = *sum;
        }
        const std::string id = import_unit_id("repository", input.hf_repo, input.revision, "");
        plan.units.push_back(ProbeImportUnit{ProbeImportUnit::Repository{
            id, input.hf_repo, size, ProbeModes{link_mode(foreign, files, every), move, copy}, input.hf_repo, input.revision}});
        plan.selections.push_back({id, every, every});
    } else {
        for (const auto& [key, group] : ordered) {
            std::vector<std::size_t> indices = group.file_indices;
            indices.insert(indices.end(), shared_indices.begin(), shared_indices.end());
            // Merges the two lists into the ascending order UnitSelection promises: weights 1, 4
            // and shared 0, 2 become 0, 1, 2, 4.
            std::ranges::sort(indices);
            indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
            std::uint64_t size = 0;
            if (__builtin_add_overflow(group.weight_bytes, shared_bytes, &size) || size >= kSafeIntegerLimit) {
                return fail("import unit size overflow");
            }
            // The id is built from the group's key, not its label, so it stays the same when a
            // duplicate elsewhere makes the label change to a path.
            const std::string id = import_unit_id("gguf_quant", input.hf_repo, input.revision, key);
            plan.units.push_back(ProbeImportUnit{ProbeImportUnit::GgufQuant{
                id, group.label, size, ProbeModes{link_mode(foreign, files, indices), move, copy}, input.hf_repo,
                input.revision, key, group.weight_bytes, shared_bytes, group.file_indices.size()}});
            // `indices` is moved away here, so link_mode has to read it before, while the unit is
            // built.
            plan.selections.push_back({id, std::move(indices), group.file_indices});
        }
    }
    if (plan.units.size() > kMaxImportUnits) {
        return fail(fmt::format("repository {} contains more than {} importable units", input.hf_repo, kMaxImportUnits));
    }

    // Must precede the relative path, which is worked out from the text alone and could begin with
    // ".." for a folder outside the root.
    if (!lies_within(input.repo_dir, input.source_root)) return fail("repository escaped the selected source folder");
    std::string relative = input.repo_dir.lexically_relative(input.source_root).generic_string();
    if (relative.empty()) relative = ".";
    // File names on Linux may be arbitrary bytes, but this path is reported as text.
    if (!util::is_valid_utf8(relative)) return fail("repository path is not valid UTF-8");

    // Shared files appear once per GGUF unit, and the repetition does not alter the all-files test
    // in link_mode. Weights in formats no unit brings are absent, so they do not affect the
    // repository's link mode.
    std::vector<std::size_t> named;
    for (const UnitSelection& selection : plan.selections) {
        named.insert(named.end(), selection.file_indices.begin(), selection.file_indices.end());
    }
    protocol::ProbeRepository& repository = plan.repository;
    repository.hf_repo = input.hf_repo;
    repository.revision = input.revision;
    // The size is the caller's total for the repository, not the sum of the units, which would
    // count shared files once per unit.
    repository.size_bytes = input.size_bytes;
    repository.source_relative_path = std::move(relative);
    for (const UnitSelection& selection : plan.selections) repository.unit_ids.push_back(selection.unit_id);
    repository.root_fully_listed = clean;
    repository.modes = ProbeModes{link_mode(foreign, files, named), move, copy};
    // Comes last because `files` refers to this very vector, and link_mode reads it just above.
    plan.files = std::move(walk.files);
    return plan;
}

}  // namespace tamber_worker::model_import
