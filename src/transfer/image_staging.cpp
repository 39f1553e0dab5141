/*
 * Makes an engine image available to the local Docker daemon and returns the name or id to use for
 * it. stage_engine_image() looks for the requested name, then for a recorded alias, and only then
 * pulls: from a LAN registry when one is given, and from the reference's own registry when that
 * fails or none is given. pull_from_lan() tags the image with its canonical name, and the id it
 * returns is written as the alias for later stagings. One PullDetailThrottle serves all pulls of a
 * staging and limits how often their items are reported.
 */
#include "transfer/image_staging.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.hpp"
#include "docker/engine_api.hpp"
#include "docker/images_event.hpp"
#include "node/identity.hpp"
#include "transfer/image_aliases.hpp"
#include "transfer/image_pull.hpp"
#include "transfer/staging_phase.hpp"
#include "util/blocking.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
// Every awaited call whose arguments own memory is built before its co_await:
// GCC 12 may destroy the argument temporaries of an awaited call twice.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer {

namespace {

namespace asio = boost::asio;

const log::Target image_staging_logger{"tamber_worker::transfer::image"};

constexpr std::string_view kRegistryUser = "registry";
// A digest contains a ":" and cannot serve as a tag, so a digest reference that brings no tag of
// its own gets this one.
constexpr std::string_view kDigestTag = "tmbr-digest";

// The refusal is recognised by its text because pull_image() reports failures as plain strings. A
// match leads to one grant refresh and one more pull.
bool is_grant_refusal(std::string_view text) {
    if (text.find("401") != std::string_view::npos) return true;
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find("unauthorized") != std::string::npos;
}

asio::awaitable<std::expected<void, std::string>> pull_reporting(const docker::DockerClient& client,
                                                                std::string_view reference,
                                                                const std::optional<RegistryCredentials>& credentials,
                                                                PullDetailThrottle& throttle) {
    const PullParams params = image_pull_params(reference);
    PullItemHandler on_item = [&throttle](const json::Value& item) { throttle.item(item); };
    auto pulling = pull_image(client, params, credentials, std::move(on_item));
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return std::unexpected(fmt::format("pull {}: {}", reference, pulled.error()));
    co_return std::expected<void, std::string>{};
}

// One LAN attempt; its failure text is what the final message quotes.
asio::awaitable<std::expected<std::string, std::string>> pull_from_lan(const router::ModuleContext& context,
                                                                      const docker::DockerClient& client,
                                                                      const std::string& image,
                                                                      const protocol::LanRegistrySource& source,
                                                                      const GrantRefresher& refresh_grant,
                                                                      PullDetailThrottle& throttle) {
    using Failure = std::unexpected<std::string>;
    throttle.phase(context, "pulling from LAN image registry", image);

    auto address = lan_registry_address(source);
    if (!address) co_return Failure(std::move(address.error()));

    auto identity =
        co_await util::run_blocking(context.blocking.get(), [] { return node::load_identity(node::identity_dir()); });
    if (!identity) co_return Failure(fmt::format("load worker identity: {}", identity.error().display()));

    // The closure owns copies of the address and identity, so it refers to nothing in this frame.
    // It must finish before the pull, because the daemon needs the certificates when it connects
    // to that registry.
    auto install = [address = *address, identity = *identity] {
        return install_registry_client_certs(registry_certs_root(), address, identity);
    };
    auto installing = util::run_blocking(context.blocking.get(), std::move(install));
    auto installed = co_await std::move(installing);
    if (!installed) co_return Failure(std::move(installed.error()));

    const ImageReference parsed = ImageReference::parse(image);
    const std::string repository = lan_repository_name(parsed.repository);
    // A repository of 125 bytes encodes to 255 characters and passes; one of 126 gives 257 and
    // fails here, before the daemon is asked.
    if (repository.size() > kMaxLanRepositoryLength) {
        co_return Failure(std::string("image repository is too long for the LAN registry encoding"));
    }
    const std::string lan_reference = parsed.is_digest
                                          ? fmt::format("{}/{}@{}", *address, repository, parsed.tag_or_digest)
                                          : fmt::format("{}/{}:{}", *address, repository, parsed.tag_or_digest);

    RegistryCredentials credentials{std::string(kRegistryUser), source.grant};
    auto pulled = co_await pull_reporting(client, lan_reference, credentials, throttle);
    // A refused grant is renewed once, and the second pull's result is final; other failures go
    // straight to the return below. When the refresh itself fails, its error takes the place of
    // the refusal.
    if (!pulled && is_grant_refusal(pulled.error())) {
        auto state = std::make_shared<PeerGrantState>(source.serving_node_id, "registry", std::nullopt, std::nullopt,
                                                      source.grant);
        auto refreshing = refresh_grant(state, source.grant, context);
        auto fresh = co_await std::move(refreshing);
        if (!fresh) co_return Failure(std::move(fresh.error()));
        credentials.password = std::move(*fresh);
        pulled = co_await pull_reporting(client, lan_reference, credentials, throttle);
    }
    if (!pulled) co_return Failure(std::move(pulled.error()));

    auto image_id = co_await inspect_image_id(client, lan_reference);
    if (!image_id) co_return Failure(fmt::format("inspect pulled LAN image: {}", image_id.error().text()));
    if (image_id->empty()) co_return Failure(std::string("pulled LAN image has no immutable id"));

    const CanonicalName canonical = canonical_image_name(image);
    // Tagging must come before the LAN name is removed, since deleting an image's last name
    // deletes the image as well. A failed tag ends the attempt; a failed removal is ignored.
    auto tagged = co_await tag_image(client, lan_reference, canonical.repository, canonical.tag);
    if (!tagged) co_return Failure(fmt::format("tag canonical image: {}", tagged.error().text()));
    // The image stays under its canonical name; the LAN name is only in the way.
    (void)co_await remove_image(client, lan_reference);
    co_return std::move(*image_id);
}

}  // namespace

GrantRefresher unavailable_grant_refresher() {
    return [](std::shared_ptr<PeerGrantState> /*state*/, std::string /*rejected*/,
              const router::ModuleContext& /*context*/) -> asio::awaitable<std::expected<std::string, std::string>> {
        co_return std::unexpected(std::string("transfer grant refresh is not available in this worker build"));
    };
}

std::expected<std::string, std::string> lan_registry_address(const protocol::LanRegistrySource& source) {
    // The address becomes a directory name under the certificate root, so a path separator or NUL
    // in the host is refused. The explicit length 3 keeps the NUL in the set; a plain literal
    // would end before it.
    if (source.host.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return std::unexpected(std::string("invalid registry host"));
    }
    return registry_address(source.host, source.port);
}

CanonicalName canonical_image_name(std::string_view requested) {
    const ImageReference parsed = ImageReference::parse(requested);
    if (!parsed.is_digest) return {parsed.repository, parsed.tag_or_digest};
    // parse() drops a tag that stands before a digest, so it is cut out again here:
    // "app:1@sha256:ab" gives the tag "1", "app@sha256:ab" gives "tmbr-digest".
    const std::string_view name = requested.substr(0, requested.find('@'));
    const std::size_t last_slash = name.rfind('/');
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos && (last_slash == std::string_view::npos || colon > last_slash)) {
        return {parsed.repository, std::string(name.substr(colon + 1))};
    }
    return {parsed.repository, std::string(kDigestTag)};
}

// last_emit_ is set by calling the member clock_, so the class must declare clock_ before it. As
// the interval counts from construction, items in the first second are dropped.
PullDetailThrottle::PullDetailThrottle(std::optional<ActivityProgress> progress, Clock clock)
    : progress_(std::move(progress)), clock_(std::move(clock)), last_emit_(clock_()) {}

void PullDetailThrottle::phase(const router::ModuleContext& context, std::string_view detail, std::string_view image) {
    if (progress_) {
        progress_->emit_detail(detail);
    } else {
        report_staging_progress(context, "pulling_image", std::string(detail), "", image, std::nullopt);
    }
    // A phase change is reported at once and restarts the interval, so its text stands for at
    // least a second before an item replaces it.
    last_emit_ = clock_();
}

void PullDetailThrottle::item(const json::Value& item) {
    // Without an activity no item is reported, only phases. Items that come too early are dropped,
    // not queued: after a report at 0 s, items at 0.4 s and 0.9 s vanish and one at 1.0 s goes
    // out.
    if (!progress_) return;
    const auto now = clock_();
    if (now - last_emit_ < std::chrono::seconds(1)) return;
    last_emit_ = now;
    progress_->emit(pull_progress_detail(item), std::nullopt, std::nullopt);
}

asio::awaitable<std::expected<std::string, router::CommandError>> stage_engine_image(
    const router::ModuleContext& context, std::string image, std::optional<protocol::LanRegistrySource> source,
    std::optional<std::string> operation_id, GrantRefresher refresh_grant) {
    auto client = docker::connect_docker();
    if (!client) co_return std::unexpected(std::move(client.error()));

    const std::filesystem::path runtime_dir = context.runtime_dir;
    // The use is marked ahead of the local lookups, so an image that needs no pull also counts as
    // used.
    auto touch = [runtime_dir, image] { touch_image_use_marker(runtime_dir, image); };
    auto touching = util::run_blocking(context.blocking.get(), std::move(touch));
    co_await std::move(touching);

    // Any inspect failure counts as absent and leads on to the alias and the pulls.
    if (co_await inspect_image_id(*client, image)) co_return image;

    auto read_alias = [runtime_dir, image] { return read_image_alias(image_alias_path(runtime_dir, image)); };
    auto reading = util::run_blocking(context.blocking.get(), std::move(read_alias));
    auto alias = co_await std::move(reading);
    // An alias holds only while the daemon still has that image, hence the second inspect. A stale
    // one is passed over and left in place until a later LAN pull overwrites it.
    if (alias && alias->canonical == image && !alias->image_id.empty() &&
        co_await inspect_image_id(*client, alias->image_id)) {
        co_return alias->image_id;
    }

    // Created only after both local lookups have missed, so a staging answered locally reports no
    // progress.
    std::optional<ActivityProgress> progress;
    if (operation_id) progress = ActivityProgress::create(context, *operation_id, "image", image);
    PullDetailThrottle throttle(std::move(progress));
    std::vector<std::string> failures;

    if (source) {
        auto pulled = co_await pull_from_lan(context, *client, image, *source, refresh_grant, throttle);
        if (pulled) {
            ImageAlias record{image, *pulled};
            auto persist = [runtime_dir, record] {
                return write_image_alias(image_alias_path(runtime_dir, record.canonical), record);
            };
            auto persisting = util::run_blocking(context.blocking.get(), std::move(persist));
            auto persisted = co_await std::move(persisting);
            // A failed write does not fail the staging: the image is present, and only the
            // shortcut for next time is missing.
            if (!persisted) {
                image_staging_logger.warn("could not persist LAN image alias", {{"image", image}, {"error", persisted.error()}});
            }
            co_await docker::send_images_event(context);
            // The LAN path returns the immutable id, the upstream path below the reference as it
            // was requested.
            co_return std::move(*pulled);
        }
        image_staging_logger.warn("LAN image pull failed; falling back upstream", {{"image", image}, {"error", pulled.error()}});
        failures.push_back(fmt::format("LAN registry: {}", pulled.error()));
    }

    throttle.phase(context, "pulling from registry", image);
    const std::optional<RegistryCredentials> no_credentials;
    auto pulling = pull_reporting(*client, image, no_credentials, throttle);
    auto pulled = co_await std::move(pulling);
    if (pulled) {
        co_await docker::send_images_event(context);
        co_return image;
    }
    failures.push_back(fmt::format("upstream registry: {}", pulled.error()));
    // Each source that was tried adds one entry: with a LAN source the text ends in "LAN registry:
    // …; upstream registry: …", without one in the upstream part alone.
    co_return std::unexpected(router::CommandError::message(
        fmt::format("All engine image sources failed for {}: {}", image, fmt::join(failures, "; "))));
}

}  // namespace tamber_worker::transfer
