#include "model_import/primary.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "cache/primary_cache.hpp"

namespace tamber_worker::model_import {

std::expected<JudgedPrimary, router::CommandError> judged_primary(const std::optional<node::Manifest>& manifest,
                                                                  node::MakeMissing make) {
    node::CacheRoots roots = node::CacheRoots::resolve(manifest);
    // The import's start: never into a folder that stands in for a cache
    // disk the operator named and that is left out.
    if (make == node::MakeMissing::Yes && roots.left_out_disk) {
        return std::unexpected(router::CommandError::message(*roots.left_out_disk));
    }
    // The cache's one judgement of the primary: refused before the folder is
    // opened when no folder could serve, so nothing is looked for, made or
    // removed there; a missing folder is made only at the import's start.
    auto held = cache::judge_primary_root(
        roots, make == node::MakeMissing::Yes ? cache::PrimaryMissing::Make : cache::PrimaryMissing::Refuse);
    if (!held || !*held) {
        std::string why = "it is not there";
        if (!held) {
            if (const auto* roots_refusal = std::get_if<std::string>(&held.error())) {
                return std::unexpected(router::CommandError::message(*roots_refusal));
            }
            const auto& refused = std::get<node::UntrustedFolder>(held.error());
            why = refused.text();
            // The default, not made yet, stands in for folders refused for
            // their trust: what the operator must mend is said, not that the
            // default is missing.
            if (refused.missing && !roots.untrusted_roots.empty()) {
                const node::UntrustedRoot& first = roots.untrusted_roots.front();
                why = fmt::format("no cache folder can serve: {} cannot: {}", first.root.host_path, first.reason);
            }
        }
        return std::unexpected(router::CommandError::message(
            fmt::format("the primary cache folder {} cannot serve: {}", roots.primary.host_path, why)));
    }
    node::JudgedFolder folder = std::move(**held);
    struct stat status {};
    if (::fstat(folder.fd.get(), &status) != 0) {
        return std::unexpected(router::CommandError::message(
            fmt::format("cannot inspect the primary cache folder {}: {}", folder.path.string(),
                        std::error_code(errno, std::system_category()).message())));
    }
    return JudgedPrimary{std::move(roots), std::move(folder), status.st_dev};
}

}  // namespace tamber_worker::model_import
