// The Docker Engine side of engine image staging: how an image reference is
// taken apart and pulled, the LAN registry's repository encoding, the
// credentials header, and the image requests (inspect, pull, tag, remove).
//
// A pull answers with a stream of JSON progress items that may take minutes;
// it is read item by item as it arrives (`JsonItemStream`), and an item that
// carries an error ends the pull with that error even though the daemon
// answered 200.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/engine_api.hpp"
#include "util/json.hpp"

namespace tamber_worker::transfer {

// An image reference taken apart.
struct ImageReference {
    // The full repository name, with its registry ("docker.io/library/busybox").
    std::string repository;
    // The tag, or the digest of a digest reference.
    std::string tag_or_digest;
    bool is_digest = false;

    // A text with "@" is a digest reference (the digest after the first "@",
    // the repository before it without a ":" tag after its last "/");
    // otherwise the tag follows a ":" after the last "/" ("latest" when none).
    [[nodiscard]] static ImageReference parse(std::string_view reference);
};

// The repository named with its registry, as the Docker Engine names it: a
// first component that is no host name ("busybox", "user/app") is on
// "docker.io", a lone name under "library/".
[[nodiscard]] std::string normalize_repository(std::string_view repository);

struct PullParams {
    std::string from_image;
    std::string tag;
};

// A digest reference pulls "repository@digest" with an empty tag; any other
// "repository" with its tag.
[[nodiscard]] PullParams image_pull_params(std::string_view reference);

// The longest repository name a LAN registry takes.
inline constexpr std::size_t kMaxLanRepositoryLength = 255;

// "tmbr/" and the repository's bytes as lower-case hex pairs.
[[nodiscard]] std::string lan_repository_name(std::string_view repository);

// The registry credentials of a LAN pull: user "registry", the grant as password.
struct RegistryCredentials {
    std::string username;
    std::string password;
};

// The X-Registry-Auth value: the credentials record as JSON, base64url.
[[nodiscard]] std::string registry_auth_header(const RegistryCredentials& credentials);

// "status", "id" and "progress" of a progress item, the non-empty ones
// joined by " · "; "pulling image layers" when none is set.
[[nodiscard]] std::string pull_progress_detail(const json::Value& item);

// The error message a progress item carries ("error", else
// "errorDetail"."message"); none for a plain progress item.
[[nodiscard]] std::optional<std::string> pull_item_error(const json::Value& item);

// Cuts a byte stream of JSON values (objects, one after another, with or
// without white space between them) into values as soon as each is whole.
class JsonItemStream {
public:
    // The longest single value accepted.
    static constexpr std::size_t kMaxItemBytes = 1 << 20;

    // Adds bytes; returns every value completed by them, or the reason the
    // stream cannot be read (a malformed or oversized value).
    [[nodiscard]] std::expected<std::vector<json::Value>, std::string> feed(std::string_view bytes);
    // Whether bytes of an unfinished value are waiting (other than white space).
    [[nodiscard]] bool has_partial_item() const;

private:
    // Whether the object or array that begins at `start` may be whole now:
    // only once its brackets have closed. Its bytes are looked at once,
    // however many pieces the value comes in.
    [[nodiscard]] bool may_be_complete(std::size_t start);

    std::string pending_;
    // The bracket scan of the value being gathered: how far it went (from
    // the value's first byte) and where it stands.
    std::size_t scanned_ = 0;
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

// How long a pull may stay silent before it is given up.
inline constexpr std::chrono::seconds kPullIdleLimit{300};

using PullItemHandler = std::function<void(const json::Value& item)>;

// POST /images/create with the parameters and, when given, the credentials
// header; every progress item goes to `on_item` as it arrives. Fails with
// the daemon's error status text, the first error item's message, or a
// transport failure.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> pull_image(
    const docker::DockerClient& client, const PullParams& params, const std::optional<RegistryCredentials>& credentials,
    PullItemHandler on_item, std::chrono::steady_clock::duration idle_limit = kPullIdleLimit);

// GET /images/{name}/json: the image's id ("" when the reply names none).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, docker::DockerError>> inspect_image_id(
    const docker::DockerClient& client, std::string_view name);
// POST /images/{name}/tag?repo=…&tag=….
[[nodiscard]] boost::asio::awaitable<std::expected<void, docker::DockerError>> tag_image(
    const docker::DockerClient& client, std::string_view name, std::string_view repository, std::string_view tag);
// DELETE /images/{name} (no options: the name goes, the image stays while another name holds it).
[[nodiscard]] boost::asio::awaitable<std::expected<void, docker::DockerError>> remove_image(
    const docker::DockerClient& client, std::string_view name);

}  // namespace tamber_worker::transfer
