/*
 * Visits a source folder depth first and hands each regular file to a visitor, stopping at the
 * first entry that breaks a rule. walk_import_tree wraps its arguments in a TreeWalk and starts at
 * depth 0 with an empty prefix; from there directory calls itself for subfolders and link for
 * symbolic links. Both routes to a file end in the visitor's on_file. An error from the check, the
 * visitor or a deeper level is passed up until the whole walk returns it.
 */
#include "model_import/tree_walk.hpp"

#include <fmt/format.h>

#include "cache/weights_manifest.hpp"
#include "model_import/fs_walk.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::model_import {

namespace {

// Holds references only, so it must not outlive the arguments of walk_import_tree, which uses it
// as a temporary.
struct TreeWalk {
    const TreeWalkWords& words;
    const fs::path& boundary;
    const ImportCheck& check;
    const TreeVisitor& visitor;

    std::expected<void, router::CommandError> link(const std::string& rel, const fs::path& path) const {
        if (auto seen = visitor.on_link(path, link_target(path)); !seen) return seen;
        auto resolved = canonical_path(path);
        if (!resolved) {
            return fail(fmt::format("cannot resolve symlink {}: {}", path.string(), system_text(resolved.error())));
        }
        // Judged on the canonical path, so a link that leaves through ".." or a second link is
        // refused by where it ends.
        if (!lies_within(*resolved, boundary)) {
            return fail(fmt::format("symlink {} escapes the selected source folder", path.string()));
        }
        auto status = target_status(*resolved);
        if (!status) {
            return fail(fmt::format("cannot inspect symlink target {}: {}", path.string(), system_text(status.error())));
        }
        // Links to folders are refused too, so a cycle of links cannot make the walk loop.
        if (!S_ISREG(status->st_mode)) {
            return fail(fmt::format("symlink {} does not target a regular file", path.string()));
        }
        // `resolved` points at a local of this call; a visitor that keeps it must copy the path.
        return visitor.on_file(WalkedFile{rel, path, &*resolved, *status});
    }

    std::expected<void, router::CommandError> directory(const fs::path& dir, const std::string& prefix,
                                                        unsigned depth) const {
        // The root has depth 0, so a folder at exactly kMaxSourceDepth is still listed and one
        // below it is refused unread.
        if (depth > kMaxSourceDepth) {
            return fail(fmt::format("source tree exceeds the maximum depth of {}", kMaxSourceDepth));
        }
        auto names = list_dir_names(dir, true, visitor.listing_limit);
        if (!names) return fail(fmt::format("cannot read {}: {}", dir.string(), system_text(names.error().error)));
        for (const std::string& name : *names) {
            if (auto checked = check(); !checked) return std::unexpected(std::move(checked.error()));
            // Prefix "a/b" and name "c" give "a/b/c"; at the root the name stands alone, without a
            // leading slash.
            const std::string rel = prefix.empty() ? name : prefix + "/" + name;
            if (!util::is_valid_utf8(rel)) return fail(fmt::format("{} contains a non-UTF-8 path", words.noun));
            if (auto valid = cache::check_relative_path(rel, words.path_label); !valid) return fail(valid.error());
            const fs::path path = dir / name;
            auto status = entry_status(path);
            if (!status) return fail(fmt::format("cannot inspect {}: {}", path.string(), system_text(status.error())));
            if (visitor.on_entry) {
                if (auto seen = visitor.on_entry(path, *status); !seen) return seen;
            }
            std::expected<void, router::CommandError> visited;
            if (S_ISDIR(status->st_mode)) {
                visited = directory(path, rel, depth + 1);
            } else if (S_ISREG(status->st_mode)) {
                visited = visitor.on_file(WalkedFile{rel, path, nullptr, *status});
            } else if (S_ISLNK(status->st_mode)) {
                visited = link(rel, path);
            } else {
                return fail(fmt::format("unsupported {} entry {}", words.noun, path.string()));
            }
            if (!visited) return visited;
        }
        return {};
    }
};

}  // namespace

std::expected<void, router::CommandError> walk_import_tree(const TreeWalkWords& words, const fs::path& dir,
                                                           const fs::path& boundary, const ImportCheck& check,
                                                           const TreeVisitor& visitor) {
    return TreeWalk{words, boundary, check, visitor}.directory(dir, "", 0);
}

}  // namespace tamber_worker::model_import
