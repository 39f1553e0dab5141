// What an import already published, compared with its source byte for
// byte: `already_present` and the removal of a leftover move source rest on
// the same bytes, never on names and sizes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cache/repository.hpp"
#include "model_import/import_error.hpp"
#include "model_import/operation.hpp"
#include "model_import/owner_access.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

// "snapshots/<revision>/<relative>": a file of a snapshot beneath its repository folder.
[[nodiscard]] std::string snapshot_entry(std::string_view revision, std::string_view relative);

// Whether the file `relative` of the snapshot of `revision` of the
// repository folder held holds the bytes of the source file `source` (read
// with `access`): the published file is opened beneath the folder, never
// through a link of its own. Errors name the file.
[[nodiscard]] ImportResult<bool> published_file_matches(const cache::Repository& folder, std::string_view revision,
                                                        std::string_view relative, const fs::path& source,
                                                        const TreeAccess& access, const ImportOperation& operation);

}  // namespace tamber_worker::model_import
