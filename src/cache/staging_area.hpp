// The worker's private staging area of one cache root: `<root>/hub/.staging-tmp`,
// a folder of mode 0700 that only the worker's user can enter. Every staging
// of that root (the per-file plan, the whole-repository copies and fetches,
// the carry of revisions) is written inside it, relative to its descriptor,
// and published into the hub with one rename between the two descriptors
// held. Nothing a staging writes, resumes or removes then lies in a folder
// other users can write, whatever the hub's mode.
//
// The root and its hub are opened from `/` one entry at a time by descriptor
// and judged as opened (node/path_trust.hpp): a folder or link on the way
// that someone other than root or the worker's user can change, or a hub
// that is not root's or the worker's, is refused naming it and the fix. The
// hub may be one others write (its entries are judged one by one); whether
// such a hub serves at all is the cache roots' check. What is missing is made
// beneath the judged folders. The area is opened from the hub's descriptor.
// The worker's own entry under the area's name that is not its private
// folder (a link, a file, a folder others may enter) is moved aside inside
// the hub and removed through descriptors, never entered. Another user's
// entry there is never entered, moved or removed (one WARN): in a sticky hub,
// where nobody else can rename or remove the worker's entries, the area is
// then kept under a name of the worker's own (".staging-tmp-<random>", an
// earlier such area of the worker's first, so its stagings resume);
// elsewhere the area is refused with a text naming what to remove.
//
// One area per root is held open for the life of the process; `of` checks
// on each call that the held folder is still the one under the name.
//
// The area carries a mark (an extended attribute only its owner can set),
// so that the worker knows its own area under any name: an area renamed
// away (by an operator, or in a hub others could write) keeps stagings
// nothing resumes. When a root's area is settled anew (at start, or after
// the held one left its name), every other folder of the hub that is the
// worker's own, private and marked, and that no staging of the process still
// writes into, is removed with one INFO naming it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/copy_errors.hpp"
#include "cache/entry_owner.hpp"
#include "cache/source_tree.hpp"
#include "cache/staging_tree.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::node {
struct JudgedFolder;
}  // namespace tamber_worker::node

namespace tamber_worker::cache {

// The area's name inside the hub.
inline constexpr std::string_view kStagingAreaName = ".staging-tmp";

// Whether the folder `folder` (a descriptor) carries the mark of a staging
// area. Only proof together with the folder's owner being the worker's.
[[nodiscard]] bool carries_area_mark(int folder);

// Whether the hub entry `name` is one earlier releases staged the
// repository `repo_dir_name` under beside it: "<repo dir>.staging-tmp…" (the
// copies and the seed) or ".<repo dir>.tmbr-import-…" (the model import).
[[nodiscard]] bool earlier_staging_name(std::string_view name, std::string_view repo_dir_name);

class StagingArea {
public:
    // The area of the cache root `root`, made when absent (the root and its
    // hub folder too).
    [[nodiscard]] static std::expected<std::shared_ptr<StagingArea>, CopyError> of(const std::filesystem::path& root);
    // The same for the cache root `root` as configured, opened and judged
    // already as `held` (the shared origin's, held since its check): its hub
    // is opened (or made) beneath `held`, never by the root's name, and the
    // area is held for `root` as `of(root)` holds it.
    [[nodiscard]] static std::expected<std::shared_ptr<StagingArea>, CopyError> of(const node::JudgedFolder& held,
                                                                                   const std::filesystem::path& root);

    // The area the process holds for the cache root `root`, as `of` last
    // settled it, without looking at the hub; none when it holds none.
    [[nodiscard]] static std::shared_ptr<StagingArea> held_for(const std::filesystem::path& root);

    // Inside the area: the whole-repository staging of `repo_dir_name`
    // ("<repo dir>.repo") and the staging that carries its revision `revision`
    // ("<repo dir>.repo-<revision>").
    [[nodiscard]] static std::string repo_staging_name(std::string_view repo_dir_name);
    [[nodiscard]] static std::string revision_staging_name(std::string_view repo_dir_name, std::string_view revision);

    [[nodiscard]] int fd() const { return area_.get(); }
    [[nodiscard]] int hub_fd() const { return hub_.get(); }
    // For messages: where the area and the hub lie.
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const std::filesystem::path& hub_path() const { return hub_path_; }
    // `relative` inside the area, for messages.
    [[nodiscard]] std::string display(std::string_view relative) const;

    // The folder at `relative` ("/"-separated) inside the area, each
    // component entered or made from its parent's descriptor.
    [[nodiscard]] std::expected<StagingFolder, CopyError> folder(std::string_view relative) const;
    // A new, empty folder `name` directly inside the area; whatever lay under
    // the name is removed first.
    [[nodiscard]] std::expected<StagingFolder, CopyError> fresh(std::string_view name) const;
    // The folder `name` directly inside the area, continued when `rule`
    // holds for it, else made new as `fresh` makes it.
    [[nodiscard]] std::expected<ResumedStaging, CopyError> resume(std::string_view name, const ResumeRule& rule) const;
    // The status of the entry `relative` inside the area itself (the last
    // component not followed); none when absent.
    [[nodiscard]] std::optional<struct stat> status(std::string_view relative) const;

    // Moves the staged folder `staged` (directly inside the area) to the hub
    // entry `repo_dir_name`, which must be absent; answered only once the
    // name holds that folder (also on a file system without rename flags).
    [[nodiscard]] std::expected<void, CopyError> publish(std::string_view staged, std::string_view repo_dir_name) const;
    // Removes the entry `relative` inside the area, a folder with everything
    // below it; absent is no error.
    [[nodiscard]] std::expected<void, CopyError> remove(std::string_view relative) const;
    // Removes the hub entry `name` (an earlier release's staging beside the
    // repository) through descriptors; absent is no error.
    [[nodiscard]] std::expected<void, CopyError> remove_from_hub(std::string_view name) const;
    // Removes what earlier releases staged beside the repository
    // `repo_dir_name` in the hub (see `earlier_staging_name`); never
    // resumed. Only the worker's own entries: other users' are left there,
    // however many, with one WARN naming their count and the first few. A
    // stop or a cancellation of `bounds`, or a shutdown, ends it at the next
    // entry.
    void remove_old_stagings(std::string_view repo_dir_name, const WalkBounds& bounds = {}) const;

    StagingArea(util::UniqueFd hub, util::UniqueFd area, std::filesystem::path root,
                std::string name = std::string(kStagingAreaName));

    // The area's name in the hub: kStagingAreaName, or the name it was kept
    // under while another user's entry holds that one.
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    // The area of the root `key` in its hub `hub`, held (see the file comment).
    [[nodiscard]] static std::expected<std::shared_ptr<StagingArea>, CopyError> settle(const std::filesystem::path& key,
                                                                                      util::UniqueFd hub);

    // The name of an area of the worker's own (private, marked) beside the
    // area's name in the held hub `hub`, "<area name>-…"; none when there is none.
    [[nodiscard]] static std::optional<std::string> own_area_beside(int hub, uid_t owner);

    // Removes the worker's marked areas under other names of the hub but
    // those in `in_use` (see the file comment).
    void sweep_renamed_areas(const std::vector<EntryIdentity>& in_use) const;

    util::UniqueFd hub_;
    util::UniqueFd area_;
    std::filesystem::path root_;
    std::string name_;
    std::filesystem::path hub_path_;
    std::filesystem::path path_;
};

}  // namespace tamber_worker::cache
