// What the staging module's cache commands share: the primary cache held as
// a command arrives, the references of running workloads that keep a model
// in use, the GiB figures of the replies, the text that names the shared
// origin, the private identity test, and the ending every change to a cache
// goes through (models event, cache status).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cache/cache_status.hpp"
#include "cache/origin_listing.hpp"
#include "cache/primary_cache.hpp"
#include "node/manifest.hpp"
#include "router/module.hpp"

namespace tamber_worker::staging {

using cache::gib_two_decimals;

// The origin's path when it is mounted, else "nfs://{host}/{export}/{subpath}".
inline std::string describe_origin(const node::SharedOrigin& origin) { return cache::describe_shared_origin(origin); }

// The primary cache as a command holds it, shared by the steps of the command.
using HeldPrimary = std::shared_ptr<const cache::PrimaryCache>;

// Blocking. The primary cache of the node's roots judged once, as a command
// arrives (`cache::open_primary_cache`, nothing cached when it is not there;
// its staging area settled with PrimaryArea::Held, for a command that
// removes): every later step of the command works through the descriptors
// held, whatever the root's name holds later. A refused root answers the
// judgement's reason, after `code` and ": " when a code is given.
[[nodiscard]] std::expected<HeldPrimary, router::CommandError> hold_primary(
    const std::filesystem::path& manifest_path, cache::PrimaryArea area, std::string_view code = {});

// The texts that name the models of running workloads: those of the process
// workloads under the process runtime, else those of the managed engine
// containers. Fails when they cannot all be listed.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, router::CommandError>>
in_use_model_references();

// Whether a reference names the repository directory `dir_name`
// ("models--org--name") or the repository id it stands for.
[[nodiscard]] bool model_dir_in_use(std::string_view dir_name, const std::vector<std::string>& references);

// True for a private model ("tmbr/…") whose revision does not resolve or
// whose private metadata does not validate; false for every other id.
[[nodiscard]] bool private_identity_invalid(int repo, std::string_view repo_id);

// After a change to a cache: the models event with `reason`, then the cache
// status measured and published anew. Never fails.
[[nodiscard]] boost::asio::awaitable<void> report_cache_change(const router::ModuleContext& context,
                                                               std::string reason);

// Measures the cache status rows and readiness of the node's roots (one
// `cache::cache_status_pass`) and publishes them as the latest cache status;
// the rows published. Never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<cache::CacheDiskStatus>> republish_cache_status(
    const router::ModuleContext& context);

}  // namespace tamber_worker::staging
