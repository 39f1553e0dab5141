/*
 * Takes image references apart, builds the Docker Engine requests for them and turns a pull's
 * streamed reply into one result. pull_image() feeds the bytes of a successful reply to a
 * JsonItemStream, checks each finished item with pull_item_error() and passes the others to the
 * caller's handler; an error reply is gathered as text instead. State between calls exists only in
 * JsonItemStream, which belongs to a single reply and must get its bytes in order. Failures of the
 * requests come back as std::expected values.
 */
#include "transfer/image_pull.hpp"

#include <array>

#include <boost/beast/core/error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "docker/reply_stream.hpp"
#include "tls/openssl.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// How much of an error reply is kept for its message.
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds the value of one item and remembers why a parse failed.
class ItemSax {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<json::Value>;
    using number_integer_t = json::Value::number_integer_t;
    using number_unsigned_t = json::Value::number_unsigned_t;
    using number_float_t = json::Value::number_float_t;
    using string_t = json::Value::string_t;
    using binary_t = json::Value::binary_t;

    explicit ItemSax(json::Value& result) : dom_(result, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) { return dom_.number_float(value, text); }
    bool string(string_t& value) { return dom_.string(value); }
    bool binary(binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) { return dom_.start_object(size); }
    bool key(string_t& value) { return dom_.key(value); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t size) { return dom_.start_array(size); }
    bool end_array() { return dom_.end_array(); }
    // The text is copied because the parser's error object is only lent for this call. Returning
    // false makes sax_parse() return false, and the half-built value must then not be used.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& /*token*/, const Exception& error) {
        error_position = position;
        error_text = error.what();
        return false;
    }

    std::size_t error_position = 0;
    std::string error_text;

private:
    Dom dom_;
};

// A name inside a request path: every "/"-separated segment percent-encoded.
std::string encode_path_name(std::string_view name) {
    std::string encoded;
    std::size_t start = 0;
    // Slashes stay literal because they separate path segments: "a b/c" gives "a%20b/c". A segment
    // may hold ":" and "@", so tags and digests pass unchanged. An empty name gives an empty
    // result.
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view segment = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        encoded += boost::urls::encode(segment, boost::urls::pchars);
        if (slash == std::string_view::npos) break;
        encoded += '/';
        start = slash + 1;
    }
    return encoded;
}


// The pointer leads into `item` and is valid only while that value lives unchanged. A missing
// member, one of another type (null included) and an `item` that is no object give nullptr.
const json::Value* string_member(const json::Value& item, std::string_view key) {
    if (!item.is_object()) return nullptr;
    const auto member = item.find(key);
    if (member == item.end() || !member->is_string()) return nullptr;
    return &*member;
}

}  // namespace

std::string normalize_repository(std::string_view repository) {
    const std::size_t slash = repository.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view first = repository.substr(0, slash);
        // The text before the first slash is a registry host when it has a "." or ":", is
        // "localhost", or has an upper-case letter, which a repository name may not contain. So
        // "host:5000/app" is kept, while "user/app" becomes "docker.io/user/app".
        const bool is_host = first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
                             std::any_of(first.begin(), first.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        if (is_host) {
            if (first == "index.docker.io") return fmt::format("docker.io{}", repository.substr(slash));
            return std::string(repository);
        }
        return fmt::format("docker.io/{}", repository);
    }
    return fmt::format("docker.io/library/{}", repository);
}

ImageReference ImageReference::parse(std::string_view reference) {
    ImageReference parsed;
    // The "@" is looked for first because a digest has a ":" of its own, which the tag rule below
    // would take for a tag mark. "app:1@sha256:ab" gives "docker.io/library/app" and "sha256:ab";
    // the tag is dropped.
    if (const std::size_t at = reference.find('@'); at != std::string_view::npos) {
        std::string_view name = reference.substr(0, at);
        const std::size_t last_slash = name.rfind('/');
        const std::size_t colon = name.rfind(':');
        if (colon != std::string_view::npos && (last_slash == std::string_view::npos || colon > last_slash)) {
            name = name.substr(0, colon);
        }
        parsed.repository = normalize_repository(name);
        parsed.tag_or_digest = std::string(reference.substr(at + 1));
        parsed.is_digest = true;
        return parsed;
    }
    const std::size_t last_slash = reference.rfind('/');
    const std::size_t colon = reference.rfind(':');
    // A colon before the last slash belongs to a registry port. In "host:5000/app" the colon is at
    // 4 and the slash at 9, so the tag is "latest"; in "host:5000/app:2" the last colon is at 13
    // and the tag is "2".
    if (colon != std::string_view::npos && (last_slash == std::string_view::npos || colon > last_slash)) {
        parsed.repository = normalize_repository(reference.substr(0, colon));
        parsed.tag_or_digest = std::string(reference.substr(colon + 1));
    } else {
        parsed.repository = normalize_repository(reference);
        parsed.tag_or_digest = "latest";
    }
    return parsed;
}

PullParams image_pull_params(std::string_view reference) {
    const ImageReference parsed = ImageReference::parse(reference);
    if (parsed.is_digest) return {fmt::format("{}@{}", parsed.repository, parsed.tag_or_digest), ""};
    return {parsed.repository, parsed.tag_or_digest};
}

std::string lan_repository_name(std::string_view repository) {
    std::string name = "tmbr/";
    name.reserve(name.size() + repository.size() * 2);
    // A repository of n bytes gives 5 + 2n characters: "a/b" becomes "tmbr/612f62", and 125 bytes
    // reach kMaxLanRepositoryLength exactly. The cast makes a byte above 0x7f print as its
    // unsigned value.
    for (const char c : repository) name += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return name;
}

std::string registry_auth_header(const RegistryCredentials& credentials) {
    json::Value record = json::Value::object();
    record["username"] = credentials.username;
    record["password"] = credentials.password;
    const std::string text = json::dump(record);
    std::string encoded = tls::base64_encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (char& c : encoded) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return encoded;
}

std::string pull_progress_detail(const json::Value& item) {
    std::string detail;
    for (const std::string_view key : {"status", "id", "progress"}) {
        const json::Value* member = string_member(item, key);
        if (member == nullptr || member->get_ref<const std::string&>().empty()) continue;
        if (!detail.empty()) detail += " · ";
        detail += member->get_ref<const std::string&>();
    }
    return detail.empty() ? std::string("pulling image layers") : detail;
}

std::optional<std::string> pull_item_error(const json::Value& item) {
    if (const json::Value* error = string_member(item, "error")) return error->get<std::string>();
    if (item.is_object()) {
        const auto detail = item.find("errorDetail");
        // The mere presence of "errorDetail" marks a failure, whatever its type. Without a string
        // "message" a fixed text is returned, so the item is not mistaken for plain progress.
        if (detail != item.end()) {
            if (const json::Value* message = string_member(*detail, "message")) return message->get<std::string>();
            return std::string("the pull reported an error without a message");
        }
    }
    return std::nullopt;
}

bool JsonItemStream::may_be_complete(std::size_t start) {
    const std::string_view value = std::string_view(pending_).substr(start);
    // scanned_ counts from the value's first byte and survives between calls, so a value arriving
    // in pieces is resumed where the last piece ended. This relies on feed() dropping the bytes
    // ahead of an unfinished value.
    for (; scanned_ < value.size(); ++scanned_) {
        const char c = value[scanned_];
        // Brackets inside a string must not count, and an escaped quote must not end the string.
        // For {"a":"}"} the inner brace is passed over and the scan ends after 9 bytes with depth_
        // back at 0.
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
        } else if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ <= 0) {
            // Stepping past the closing bracket makes scanned_ the value's length, which feed()
            // uses to cut it out. The kinds of bracket are not matched: "{]" ends here too and is
            // left for the parser to refuse.
            ++scanned_;
            return true;
        }
    }
    return false;
}

// An error gives up the whole call: values finished earlier in the same piece are not returned,
// and the bytes stay in pending_. A stream that has failed must not be fed again; pull_image()
// ends at the first error.
std::expected<std::vector<json::Value>, std::string> JsonItemStream::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<json::Value> items;
    // Values are taken from an advancing offset and their bytes dropped once
    // at the end, so that many small values in one piece cost their bytes.
    std::size_t start = 0;
    while (true) {
        while (start < pending_.size() && is_json_space(pending_[start])) ++start;
        if (start == pending_.size()) break;
        // Progress items are objects; a bare number or word (which only its
        // end would finish) is not waited for.
        if (pending_[start] != '{' && pending_[start] != '[') {
            return std::unexpected(std::string("malformed pull progress item: expected an object"));
        }
        if (!may_be_complete(start)) {
            // An open value of exactly 1048576 bytes may still wait for more; one byte beyond that
            // ends the stream, so a value that never closes cannot make pending_ grow without end.
            if (pending_.size() - start > kMaxItemBytes) {
                return std::unexpected(std::string("a pull progress item exceeded 1 MiB"));
            }
            break;
        }
        // The brackets have closed: exactly these bytes must be one value.
        const std::string_view item = std::string_view(pending_).substr(start, scanned_);
        json::Value value;
        ItemSax sax(value);
        if (!json::Value::sax_parse(item.begin(), item.end(), &sax, nlohmann::detail::input_format_t::json, true)) {
            return std::unexpected(fmt::format("malformed pull progress item: {}", sax.error_text));
        }
        start += item.size();
        scanned_ = 0;
        depth_ = 0;
        in_string_ = false;
        escaped_ = false;
        items.push_back(std::move(value));
    }
    // Erasing only now keeps the views taken in the loop valid. An unfinished value moves to
    // offset 0 with its scan state kept: after {"a":1}{"b" one value is returned, pending_ holds 4
    // bytes, scanned_ is 4 and depth_ is 1.
    pending_.erase(0, start);
    return items;
}

bool JsonItemStream::has_partial_item() const {
    return std::any_of(pending_.begin(), pending_.end(), [](char c) { return !is_json_space(c); });
}

// The client, params and credentials are held by reference, so the caller must keep them alive
// until the awaitable finishes. idle_limit applies to each wait, not to the whole pull, which may
// run on while bytes keep coming.
asio::awaitable<std::expected<void, std::string>> pull_image(const docker::DockerClient& client,
                                                            const PullParams& params,
                                                            const std::optional<RegistryCredentials>& credentials,
                                                            PullItemHandler on_item,
                                                            std::chrono::steady_clock::duration idle_limit) {
    boost::urls::url target("/images/create");
    target.params().append({"fromImage", params.from_image});
    // The tag is sent even when empty, as it is for a digest reference, whose digest is already
    // part of fromImage. append() percent-encodes what the query needs.
    target.params().append({"tag", params.tag});
    std::vector<std::pair<std::string, std::string>> headers;
    if (credentials) headers.emplace_back("X-Registry-Auth", registry_auth_header(*credentials));

    // The daemon answers only once it has reached the registry.
    auto opening = docker::ReplyStream::open(client, "POST", std::string(target.buffer()), std::move(headers), idle_limit);
    auto reply = co_await std::move(opening);
    if (!reply) {
        const docker::ReplyStreamError& failure = reply.error();
        switch (failure.step) {
            case docker::ReplyStreamError::Step::connect:
                co_return std::unexpected(fmt::format("cannot connect to the Docker Engine at {}: {}",
                                                      client.socket_path().string(), failure.error.message()));
            case docker::ReplyStreamError::Step::send:
                co_return std::unexpected(fmt::format("sending the pull request failed: {}", failure.error.message()));
            case docker::ReplyStreamError::Step::read_head:
                if (failure.timed_out) {
                    co_return std::unexpected(std::string("the Docker Engine did not answer the pull request"));
                }
                co_return std::unexpected(fmt::format("reading the pull reply failed: {}", failure.error.message()));
        }
    }

    std::string error_body;
    JsonItemStream items;
    for (;;) {
        auto arrived = co_await reply->read_some(idle_limit);
        if (!arrived) {
            if (arrived.error() == beast::error::timeout) {
                co_return std::unexpected(fmt::format("the pull made no progress for {} s",
                                                      std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count()));
            }
            co_return std::unexpected(fmt::format("the pull stream failed: {}", arrived.error().message()));
        }
        if (!*arrived) break;
        const std::string_view bytes(**arrived);
        // A reply with an error status is not read as items. It is drained to its end, but only
        // the first 65536 bytes are kept for the message.
        if (!reply->success()) {
            if (error_body.size() < kMaxErrorBodyBytes) error_body.append(bytes.substr(0, kMaxErrorBodyBytes - error_body.size()));
            continue;
        }
        auto completed = items.feed(bytes);
        if (!completed) co_return std::unexpected(std::move(completed.error()));
        for (const json::Value& item : *completed) {
            // The check comes before the handler, so an error item does not reach on_item; items
            // ahead of it already have.
            if (auto error = pull_item_error(item)) co_return std::unexpected(std::move(*error));
            if (on_item) on_item(item);
        }
    }
    reply->shutdown();
    if (!reply->success()) {
        co_return std::unexpected(
            fmt::format("Docker Engine answered {}: {}", reply->status(), docker::error_reply_message(error_body)));
    }
    // A reply cut off inside an item is a failure even with a success status. One that ends
    // between items succeeds, also when it carried no item at all.
    if (items.has_partial_item()) co_return std::unexpected(std::string("the pull stream ended inside a progress item"));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, docker::DockerError>> inspect_image_id(const docker::DockerClient& client,
                                                                                 std::string_view name) {
    const std::string target = fmt::format("/images/{}/json", encode_path_name(name));
    auto reply = co_await client.request("GET", target);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto value = json::parse(reply->body);
    if (!value || !value->is_object()) {
        co_return std::unexpected(docker::DockerError(
            docker::DockerError::Kind::Decode, fmt::format("Docker Engine reply to {} does not decode", target)));
    }
    // A reply without a string "Id" is no error here but gives an empty string, so a caller that
    // needs the id must test for that, as pull_from_lan() does.
    const json::Value* id = string_member(*value, "Id");
    co_return id == nullptr ? std::string() : id->get<std::string>();
}

asio::awaitable<std::expected<void, docker::DockerError>> tag_image(const docker::DockerClient& client,
                                                                   std::string_view name, std::string_view repository,
                                                                   std::string_view tag) {
    // The url constructor parses its text and throws when it is invalid, so the name is encoded
    // first. The repository and tag go through params(), which does its own encoding.
    boost::urls::url target(fmt::format("/images/{}/tag", encode_path_name(name)));
    target.params().append({"repo", repository});
    target.params().append({"tag", tag});
    auto reply = co_await client.request("POST", target.buffer());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, docker::DockerError>{};
}

asio::awaitable<std::expected<void, docker::DockerError>> remove_image(const docker::DockerClient& client,
                                                                      std::string_view name) {
    const std::string target = fmt::format("/images/{}", encode_path_name(name));
    auto reply = co_await client.request("DELETE", target);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, docker::DockerError>{};
}

}  // namespace tamber_worker::transfer
