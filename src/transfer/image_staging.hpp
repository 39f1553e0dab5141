// Engine image staging: makes sure the Docker image an engine needs is in the
// local Docker Engine and gives the reference the engine container must run.
// Sources in order: the image already present under the requested reference;
// the alias an earlier LAN pull left; the LAN image registry of another
// worker (only when the controller names one); the upstream registry the
// reference itself names. A LAN pull authenticates with this worker's client
// certificates and the transfer grant as password, asks the controller once
// for a fresh grant when the registry refuses it, and leaves the image under
// its canonical name. Progress goes out as "worker:activity", a pull is
// followed by a "worker:images_event".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/launch_recipe.hpp"
#include "router/module.hpp"
#include "transfer/activity_progress.hpp"
#include "transfer/context.hpp"
#include "util/json.hpp"

namespace tamber_worker::transfer {

// Asks the controller for a fresh grant in place of `rejected`: the new grant
// text, or the text of why there is none.
using GrantRefresher = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    std::shared_ptr<PeerGrantState> state, std::string rejected, const router::ModuleContext& context)>;

// A refresher for builds without the controller's grant refresh: every
// refresh fails, so a refused grant ends the LAN attempt.
[[nodiscard]] GrantRefresher unavailable_grant_refresher();

// Stages `image`; gives the reference to run: `image` itself, or the image's
// immutable id ("sha256:…") when it was found through an alias or pulled from
// the LAN registry. `operation_id` (cmd:stage_resources) reports progress
// under the stage operation; without it, one-shot staging records.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
    const router::ModuleContext& context, std::string image, std::optional<protocol::LanRegistrySource> source,
    std::optional<std::string> operation_id, GrantRefresher refresh_grant);

// The registry address a LAN source names; fails "invalid registry host" for
// a host with "/", "\" or a NUL in it.
[[nodiscard]] std::expected<std::string, std::string> lan_registry_address(const protocol::LanRegistrySource& source);

// The reference the image gets in the local daemon after a LAN pull: its
// parsed repository, with the requested tag, or for a digest reference the
// tag written before the "@" ("tmbr-digest" when there is none).
struct CanonicalName {
    std::string repository;
    std::string tag;
};
[[nodiscard]] CanonicalName canonical_image_name(std::string_view requested);

// Layer progress of a pull: each item's detail goes to the activity at most
// once a second, counted from the activity's last record.
class PullDetailThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    PullDetailThrottle(std::optional<ActivityProgress> progress,
                       Clock clock = [] { return std::chrono::steady_clock::now(); });

    // A new phase: sent at once, with the staging record when there is no activity.
    void phase(const router::ModuleContext& context, std::string_view detail, std::string_view image);
    // One progress item of the pull.
    void item(const json::Value& item);

private:
    std::optional<ActivityProgress> progress_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_emit_;
};

}  // namespace tamber_worker::transfer
