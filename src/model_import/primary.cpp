#include "model_import/primary.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tamber_worker::model_import {

std::expected<JudgedPrimary, router::CommandError> judged_primary(const std::optional<node::Manifest>& manifest,
                                                                  node::MakeMissing make) {
    node::CacheRoots roots = node::CacheRoots::resolve(manifest);
    // Refused before the folder is opened: nothing is looked for, made or
    // removed in a primary no folder could serve as.
    if (roots.primary_refusal) return std::unexpected(router::CommandError::message(*roots.primary_refusal));
    auto held = node::open_judged_folder(roots.primary.host_path, make);
    if (!held) {
        return std::unexpected(router::CommandError::message(fmt::format(
            "the primary cache folder {} cannot serve: {}", roots.primary.host_path, held.error().text())));
    }
    struct stat status {};
    if (::fstat(held->fd.get(), &status) != 0) {
        return std::unexpected(router::CommandError::message(
            fmt::format("cannot inspect the primary cache folder {}: {}", held->path.string(),
                        std::error_code(errno, std::system_category()).message())));
    }
    return JudgedPrimary{std::move(roots), std::move(*held), status.st_dev};
}

}  // namespace tamber_worker::model_import
