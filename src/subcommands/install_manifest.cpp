// The `install-manifest` subcommand: installs a manifest rendered elsewhere,
// merged into the one already on the host, and prints what was saved.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "subcommands/subcommands.hpp"
#include "node/manifest.hpp"

namespace tamber_worker::subcommands {

namespace {

// `from` stays empty when the option is missing or has no value; the caller treats both alike.
struct InstallOptions {
    std::optional<std::string> from;
    std::vector<std::string> own_env;
};

// Empty pieces are dropped and spaces are kept. For "A,,B": start 0 finds the comma at 1 and adds
// "A"; start 2 finds one at 2 and adds nothing; start 3 finds none, so the end, 4, stands in and
// "B" is added; start 5 ends the loop.
std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) names.emplace_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

// Begins at 1, as the first argument is the subcommand's own name. The word after an option is
// taken as its value whatever it looks like, and a repeated option replaces the earlier one.
std::expected<InstallOptions, core::WorkerError> parse_options(const core::Arguments& arguments) {
    InstallOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        if (argument == "--from") {
            options.from = has_value ? std::optional<std::string>(arguments[++i]) : std::nullopt;
        } else if (argument == "--own-env") {
            // As the last word, without a value, this gives an empty list and not an error.
            options.own_env = has_value ? split_names(arguments[++i]) : std::vector<std::string>{};
        } else {
            return std::unexpected(core::WorkerError::config(fmt::format(
                "unknown install-manifest option '{}' (expected: --from <file> [--own-env K1,K2])", argument)));
        }
    }
    return options;
}

}  // namespace

core::SubcommandResult install_manifest_subcommand(core::Runtime&, const core::Arguments& arguments) {
    auto options = parse_options(arguments);
    if (!options) return std::unexpected(std::move(options.error()));
    if (!options->from) return std::unexpected(core::WorkerError::config("install-manifest needs --from <rendered manifest>"));

    auto rendered = node::Manifest::from_json(*options->from);
    if (!rendered) {
        return std::unexpected(core::WorkerError::config(
            fmt::format("cannot read the rendered manifest {}: {}", *options->from, rendered.error().text)));
    }
    // Done before the lock is taken, so a manifest that fails here never touches the one on the
    // host.
    if (auto valid = rendered->validate(); !valid) return std::unexpected(core::WorkerError::config(valid.error()));

    const std::filesystem::path path = node::manifest_path();
    // Shared by the two steps that can fail on the installed file: taking the lock and saving.
    const auto persist_error = [&](const core::IoError& error) {
        return core::WorkerError::config(fmt::format("cannot persist manifest at {}: {}", path.string(), error.text));
    };

    // Held from the read of the existing manifest to the save, so that a
    // controller patch saved meanwhile is merged rather than overwritten.
    auto lock = node::ManifestUpdateLock::acquire(path);
    if (!lock) return std::unexpected(persist_error(lock.error()));

    node::Manifest result;
    bool merged = false;
    // Three cases: a readable manifest is merged, an absent one makes this a first install, and
    // any other failure refuses, so that a file which cannot be read is not overwritten.
    if (auto existing = node::Manifest::from_json(path)) {
        result = node::merge_rendered_manifest(*existing, *rendered, options->own_env);
        // Checked again, since the merge makes a new combination that neither input's own check
        // covers.
        if (auto valid = result.validate(); !valid) return std::unexpected(core::WorkerError::config(valid.error()));
        merged = true;
    } else if (existing.error().not_found()) {
        // Already validated above and not changed since, so no second check is needed; `rendered`
        // is spent from here on.
        result = std::move(*rendered);
    } else {
        return std::unexpected(core::WorkerError::config(
            fmt::format("existing manifest is unreadable at {} ({}); fix or remove it before reinstalling",
                        path.string(), existing.error().text)));
    }

    if (auto saved = result.save(path); !saved) return std::unexpected(persist_error(saved.error()));

    // Reached only once the save has succeeded, so a failure prints no JSON here and goes back as
    // an error. `merged` is false on a first install.
    json::Value output = json::Value::object();
    output["ok"] = true;
    output["merged"] = merged;
    output["manifest"] = result.summary();
    const std::string line = json::dump(output) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tamber_worker::subcommands
