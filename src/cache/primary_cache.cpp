/*
 * Opens the primary cache in steps that each depend on the one before: the root is judged, the hub
 * is opened beneath the held root, and on request the staging area is opened and matched to that
 * hub. What is absent is made, refused or answered as an empty cache, as the caller's
 * `PrimaryMissing` says. The descriptors gathered on the way are returned in one `PrimaryCache`.
 */
#include "cache/primary_cache.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cache/staging_area.hpp"
#include "util/file_at.hpp"

namespace tamber_worker::cache {

namespace fs = std::filesystem;

fs::path PrimaryCache::hub_path() const { return root / "hub"; }

std::optional<struct stat> PrimaryCache::entry_status(std::string_view name) const {
    if (!hub || !util::is_plain_entry_name(name)) return std::nullopt;
    struct stat status {};
    // The name is copied because a string_view need not end in a null byte, which fstatat
    // requires.
    if (::fstatat(hub->fd.get(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status;
}

std::string primary_refusal_text(const node::UntrustedFolder& refused) {
    return fmt::format("refusing the cache folder: {}", refused.text());
}

std::expected<std::optional<node::JudgedFolder>, PrimaryRootRefusal> judge_primary_root(const node::CacheRoots& roots,
                                                                                       PrimaryMissing missing) {
    // No candidate could serve: the one kept for the status is never used.
    if (roots.primary_refusal) return std::unexpected(PrimaryRootRefusal(*roots.primary_refusal));
    // Normalised as text, without touching the disk: "/data/x/../cache" becomes "/data/cache", and
    // links are not resolved.
    const fs::path root = fs::path(roots.primary.host_path).lexically_normal();
    auto judged = node::open_judged_folder(root, missing == PrimaryMissing::Make ? node::MakeMissing::Yes
                                                                                  : node::MakeMissing::No);
    if (!judged) {
        // Absence is a plain answer for `Empty` alone; with `Refuse` the same finding falls
        // through and is returned as the refusal.
        if (judged.error().missing && missing == PrimaryMissing::Empty) return std::nullopt;
        return std::unexpected(PrimaryRootRefusal(std::move(judged.error())));
    }
    return std::move(*judged);
}

std::expected<std::shared_ptr<const node::JudgedFolder>, std::string> open_primary_root(const node::CacheRoots& roots,
                                                                                      PrimaryMissing missing) {
    auto judged = judge_primary_root(roots, missing);
    if (!judged) {
        // A judged folder still needs its text built here, while the roots' own refusal is already
        // a full text and is passed on as it is.
        if (const auto* refused = std::get_if<node::UntrustedFolder>(&judged.error())) {
            return std::unexpected(primary_refusal_text(*refused));
        }
        return std::unexpected(std::get<std::string>(std::move(judged.error())));
    }
    // Null with success means an absent root, so callers must test the pointer as well as the
    // result.
    if (!*judged) return nullptr;
    return std::make_shared<const node::JudgedFolder>(std::move(**judged));
}

std::expected<PrimaryCache, std::string> open_primary_cache(const node::CacheRoots& roots, PrimaryMissing missing,
                                                            PrimaryArea with_area) {
    PrimaryCache cache{.root = fs::path(roots.primary.host_path).lexically_normal()};
    const node::MakeMissing make = missing == PrimaryMissing::Make ? node::MakeMissing::Yes : node::MakeMissing::No;
    auto root = open_primary_root(roots, missing);
    if (!root) return std::unexpected(std::move(root.error()));
    // The cache returned here has its path but no held root or hub, so `hub_fd` gives -1 and
    // `entry_status` finds nothing.
    if (!*root) return cache;
    cache.held_root = std::move(*root);

    // The hub beneath the held root, never by the root's name again; others
    // may write it (each of its entries is judged when used).
    auto hub = node::open_judged_child(*cache.held_root, "hub", make, ::geteuid(), node::LastFolder::OthersMayWrite);
    if (!hub) {
        // Here the root is held though the hub is not; a caller must not take a held root as proof
        // of a hub.
        if (hub.error().missing && missing == PrimaryMissing::Empty) return cache;
        return std::unexpected(primary_refusal_text(hub.error()));
    }
    struct stat hub_status {};
    if (::fstat(hub->fd.get(), &hub_status) != 0) {
        return std::unexpected(fmt::format("refusing the cache folder: cannot read {}: {}", cache.hub_path().string(),
                                           std::generic_category().message(errno)));
    }
    // Taken from the open descriptor, to be compared with the hub the staging area opens for
    // itself.
    cache.hub_identity = EntryIdentity::of(hub_status);
    cache.hub = std::move(*hub);
    if (with_area == PrimaryArea::None) return cache;

    // The area the removals go through: of this hub, or none is used.
    auto area = StagingArea::of(*cache.held_root, cache.root);
    if (!area) return std::unexpected(fmt::format("refusing the cache folder: {}", area.error().display()));
    struct stat area_hub {};
    // The two opens happen at different moments, so the hub's name may have changed in between.
    // Without this comparison, entries could be checked in one folder and removed from another.
    if (::fstat((*area)->hub_fd(), &area_hub) != 0 || EntryIdentity::of(area_hub) != cache.hub_identity) {
        return std::unexpected(fmt::format("refusing the cache folder: {} changed while it was opened",
                                           cache.hub_path().string()));
    }
    // Stored after the match, so an area found in the result belongs to the hub beside it.
    cache.area = std::move(*area);
    return cache;
}

}  // namespace tamber_worker::cache
