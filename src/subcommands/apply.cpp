// The `apply` subcommand: brings the host's application container to the
// state the node manifest describes.
#include <cstdio>

#include <fmt/format.h>

#include "containers/app_container.hpp"
#include "node/manifest.hpp"
#include "selfupdate/crash_loop_guard.hpp"
#include "node/handover_record.hpp"
#include "subcommands/subcommands.hpp"

namespace tamber_worker::subcommands {

core::SubcommandResult apply_subcommand(core::Runtime&, const core::Arguments&) {
    // A crash loop after a self-update rolls back and ends here with 70.
    if (!selfupdate::check_crash_loop().proceed) return 70;
    const auto path = node::manifest_path();
    const auto runtime_dir = node::runtime_dir();
    auto manifest = node::Manifest::from_json(path);
    if (!manifest) {
        // The operator runs this by hand, often with TMBR_MANIFEST_PATH: say which file.
        return std::unexpected(core::WorkerError::config(
            fmt::format("cannot read manifest: {}: {}", path.string(), manifest.error().text)));
    }
    if (!containers::is_nonblank(manifest->image)) {
        return std::unexpected(
            core::WorkerError::config("manifest declares no app container \u2014 this is a worker node, nothing to apply"));
    }
    auto applied = containers::apply_app_container(*manifest, runtime_dir);
    if (!applied) return std::unexpected(core::WorkerError::config(applied.error()));
    const std::string line = json::dump(*applied) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tamber_worker::subcommands
