/*
 * Sends an HTTP request on behalf of a command and returns status, headers and body as JSON, after
 * deciding whether the target may be contacted at all. The URL is read by libcurl's own parser and
 * admitted as a loopback address, as localhost or through the allow-list; its host is then turned
 * into approved addresses, and the transfer is pinned to those. Redirects are not left to libcurl:
 * each one goes through the same admission and address approval before the next request is sent.
 * The order matters, since the transfer itself checks nothing and relies on the target and
 * addresses handed to it. Parsing and validation of the payload happen in the coroutine, name
 * resolution and network traffic in one job on the blocking pool.
 */
#include "containers/http_forward.hpp"

#include <arpa/inet.h>
#include <iconv.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config.hpp"
#include "enrollment/enroll_http.hpp"
#include "protocol/container_commands.hpp"
#include "protocol/record_support.hpp"
#include "util/blocking.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::containers {

namespace {

using router::CommandError;

// The HTTP client library, where a URL it parsed shows it was loaded.
const transfer::CurlLibrary& loaded_curl() { return **transfer::curl_library(); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes from 0x80 up.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that IPv4 address.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

bool is_link_local(const boost::asio::ip::address& given) {
    const auto address = unmapped(given);
    if (address.is_v4()) return (address.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
    return address.to_v6().is_link_local();                                                // fe80::/10
}

bool is_loopback(const boost::asio::ip::address& given) {
    const auto address = unmapped(given);
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Shared by the check of a literal address in the URL and the check of resolved addresses, so both
// refusals read the same.
std::string link_local_refusal(std::string_view host) {
    return fmt::format("http_forward: link-local address {} is never an allowed target", host);
}

// The addresses a name resolves to, in the resolver's order.
std::vector<boost::asio::ip::address> resolve_name(const std::string& host, std::uint16_t port) {
    std::vector<boost::asio::ip::address> addresses;
    addrinfo hints{};
    // Without a socket type the resolver may list the same address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failed lookup gives an empty list rather than an error; approve_forward_addresses turns
    // that into its "cannot resolve" message.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return addresses;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        // The address sits at a different offset in the two socket structures, so the family
        // decides which one the generic pointer is read as.
        const void* raw = entry->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        if (::inet_ntop(entry->ai_family, raw, text, sizeof(text)) == nullptr) continue;
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(text, error);
        // Duplicates are dropped while the order of first appearance is kept, because
        // perform_pinned tries the addresses in this order.
        if (!error && std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// One part of a parsed URL as the client itself reads it; nothing when absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    // libcurl allocates the text, so it is copied and then released with libcurl's own free. With
    // flags of 0 a port comes back when the URL states one; a missing port is reported as absent,
    // and check_parsed fills in the scheme's default.
    char* text = nullptr;
    if (loaded_curl().url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    loaded_curl().free(text);
    return value;
}

// The scheme a text that does not parse begins with, if it begins with one
// ("mailto:x" is refused for its scheme rather than as an unreadable URL).
std::optional<std::string> leading_scheme(std::string_view text) {
    // A scheme starts with a letter and continues with letters, digits, "+", "-" or ".". The text
    // need not be followed by "//": "mailto:x" gives "mailto", and "localhost:8080" gives
    // "localhost".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    const bool valid = std::ranges::all_of(scheme, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    return valid ? std::optional<std::string>(scheme) : std::nullopt;
}

// Whether the authority of a URL text ends in ":" with no port after it. The
// parser drops such an empty port; the check refuses it instead. This second
// look at the text can only refuse, never admit.
bool has_empty_port(std::string_view text) {
    const auto slashes = text.find("//");
    if (slashes == std::string_view::npos) return false;
    const std::string_view rest = text.substr(slashes + 2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    return authority.ends_with(':');
}

// Reported as a bad payload, with the caller's text quoted as it was given and not as the parser
// normalised it.
CommandError invalid_url(std::string_view url, std::string_view reason) {
    return CommandError::bad_payload(fmt::format("http_forward: invalid URL {}: {}", url, reason));
}

// The rules, applied to a URL the client's parser has read. `text` is what
// the caller gave (for messages and the empty-port refusal).
std::expected<ForwardTarget, CommandError> check_parsed(CurlUrl url, std::string_view text,
                                                        std::span<const enrollment::HostPortEntry> allowed) {
    // Shared by the first URL and by redirects, so a redirect cannot reach a target that the
    // payload itself could not have named. Scheme and host are lower-cased here because the
    // comparisons below are exact.
    const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https") {
        return std::unexpected(
            CommandError::bad_payload(fmt::format("http_forward: scheme {} is not allowed (http/https only)", scheme)));
    }
    std::string host = lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
    // The parser returns an IPv6 host with its brackets, but make_address and the allow-list
    // entries use the bare form: "[::1]" becomes "::1".
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::unexpected(CommandError::bad_payload("http_forward: URL has no host"));
    if (has_empty_port(text)) return std::unexpected(invalid_url(text, "the port is empty"));
    const auto port_text = url_part(url.get(), CURLUPART_PORT);
    std::uint16_t port = scheme == "https" ? 443 : 80;
    if (port_text) {
        unsigned long number = 0;
        const auto [end, error] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), number);
        // The whole text must be a number from 1 to 65535. Comparing `end` catches trailing
        // characters, and the range test has to come before the narrowing to 16 bits, where 65616
        // would turn into 80.
        if (error != std::errc() || end != port_text->data() + port_text->size() || number == 0 || number > 65535) {
            return std::unexpected(invalid_url(text, fmt::format("port {} is out of range", *port_text)));
        }
        port = static_cast<std::uint16_t>(number);
    }
    const auto zone = url_part(url.get(), CURLUPART_ZONEID);

    // The host is stored before a zone is added to the local copy further down; that longer form
    // serves the comparisons and the refusal message.
    ForwardTarget target{.url = std::move(url), .host = host, .port = port};
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    // Stands ahead of every admission below, so that listing a link-local address does not admit
    // it.
    if (!error && is_link_local(address)) return std::unexpected(CommandError::bad_payload(link_local_refusal(host)));
    // A zone names an interface: such an address is never loopback, and the
    // allow-list has no way to name one.
    if (zone) host += "%" + lower(*zone);
    if (!error && !zone && is_loopback(address) && address == unmapped(address)) {
        target.admission = ForwardAdmission::loopback_address;
        return target;
    }
    // Admitted by name alone at this point. What the name resolves to is checked in
    // approve_forward_addresses, which uses this admission to keep loopback addresses and skip the
    // others.
    if (host == "localhost") {
        target.admission = ForwardAdmission::localhost;
        return target;
    }
    const bool listed = !zone && std::ranges::any_of(allowed, [&](const enrollment::HostPortEntry& entry) {
        return entry.host == host && (!entry.port || *entry.port == port);
    });
    if (!listed) {
        return std::unexpected(CommandError::bad_payload(fmt::format(
            "http_forward: host {} is not allowed \u2014 add it to TMBR_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)",
            host)));
    }
    target.admission = ForwardAdmission::listed;
    return target;
}

// What one request brought back. Header names are lower-case, and repeated headers stay as
// separate entries in arrival order. The content type and location are filled in after the
// transfer; an absent location makes even a redirect status count as a final answer.
struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type;
    std::optional<std::string> location;
};

// Accepts tab and printable ASCII, 0x20 to 0x7e. The reply leaves out a header whose value holds
// other bytes, for instance UTF-8 text, instead of passing on a changed value.
bool visible_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte < 0x7f);
    });
}

// The state both libcurl callbacks write to. The flag tells a transfer that was stopped for its
// size from other write errors, which libcurl reports with the same code.
struct Transfer {
    Response response;
    bool too_large = false;
};

// Called by libcurl for each piece of the body. The limit is tested before appending, so the
// buffer never grows past it; a body of exactly the limit is accepted. Returning a count other
// than the one received makes libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->response.body.size() + bytes > kMaxHttpForwardBodyBytes) {
        transfer->too_large = true;
        return 0;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// Called by libcurl once for each complete header line, the status line and the closing blank line
// included. Each path returns the full length, because a smaller number would abort the transfer.
// "Content-Type: text/html\r\n" is stored as "content-type" and "text/html".
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear();  // a new response (after an interim one)
        return size * count;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is passed over here.
    if (colon == std::string_view::npos) return size * count;
    const std::string name = lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    transfer->response.headers.emplace_back(name, std::string(value));
    return size * count;
}

// The request as it is sent on one hop. The redirect loop changes it between hops, dropping
// credentials or turning it into a GET. An absent body differs from an empty one: an empty body is
// still handed to libcurl as a body of length 0.
struct CurlRequest {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

// The connection goes to `address` whatever host the URL names: every
// host:port of this handle is sent there, with no name lookup of the client's
// own and no proxy.
std::expected<Response, std::string> perform(const ForwardTarget& target, const std::string& address,
                                             const CurlRequest& request, CURLcode& code) {
    // Returns a response for any HTTP status, 4xx and 5xx included; an error means that no
    // complete answer was obtained. `code` receives libcurl's result, which perform_pinned needs
    // to decide whether another address may be tried. It stays as the caller set it when no handle
    // could be created.
    const transfer::CurlLibrary& api = loaded_curl();
    std::unique_ptr<CURL, decltype(api.easy_cleanup)> curl(api.easy_init(), api.easy_cleanup);
    if (!curl) return std::unexpected(std::string("http client: cannot create a request"));
    Transfer transfer;
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "Name:" with only blanks after it would tell libcurl to drop the
        // header; "Name;" sends it with its empty value.
        const bool blank = value.find_first_not_of(" \t") == std::string::npos;
        const std::string line = blank ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
        header_list = api.slist_append(header_list, line.c_str());
    }
    // The forward adds no headers of its own: the ones libcurl would add by
    // itself (Accept on every request, a form Content-Type on every body,
    // Expect: 100-continue on a larger body) are switched off unless the
    // payload gives them. Host and Content-Length belong to the request itself.
    for (const std::string_view own : {"accept", "content-type", "expect"}) {
        const bool given =
            std::ranges::any_of(request.headers, [&](const auto& header) { return lower(header.first) == own; });
        // A line made of a name and a bare colon tells libcurl to leave that header out.
        if (!given) header_list = api.slist_append(header_list, fmt::format("{}:", own).c_str());
    }
    std::unique_ptr<curl_slist, decltype(api.slist_free_all)> headers(header_list, api.slist_free_all);
    const bool v6 = address.find(':') != std::string::npos;
    const std::string connect_to = fmt::format("::{}:{}", v6 ? fmt::format("[{}]", address) : address, target.port);
    std::unique_ptr<curl_slist, decltype(api.slist_free_all)> pin(api.slist_append(nullptr, connect_to.c_str()),
                                                                  api.slist_free_all);

    CURL* handle = curl.get();
    // The handle gets the very URL object that was checked, not its text, so there is no second
    // parse that could read the URL differently.
    api.easy_setopt(handle, CURLOPT_CURLU, target.url.get());
    api.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(handle, CURLOPT_CONNECT_TO, pin.get());
    api.easy_setopt(handle, CURLOPT_PROXY, "");
    api.easy_setopt(handle, CURLOPT_NOPROXY, "*");
    // Replaces just the method word in the request line; how libcurl treats the bodies is set by
    // the options that follow.
    api.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A HEAD answer may announce a length but carries no body. Without this option libcurl would
    // wait for those bytes until the time limit.
    if (request.method == "HEAD") api.easy_setopt(handle, CURLOPT_NOBODY, 1L);
    if (request.body) {
        // libcurl keeps this pointer without copying the data, so the request must outlive the
        // transfer. The explicit size lets a body contain NUL bytes.
        api.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        api.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    api.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // Redirects come back as ordinary responses, so that the loop in run_http_forward can check
    // the new target before anything is sent there.
    api.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // The limit covers one transfer to one address. It starts afresh for the next address and for
    // each redirect, so a whole command can take longer than this.
    api.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(kHttpForwardLimit.count() * 1000));
    // The transfer runs on a pool thread, and libcurl's signal-based timeouts are not meant for
    // programs with several threads.
    api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    api.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    code = api.easy_perform(handle);
    // Tested before the result code: stopping in on_body also makes the transfer fail, and
    // libcurl's general write error would hide the reason.
    if (transfer.too_large) {
        return std::unexpected(
            fmt::format("http_forward body: the response body exceeds {} bytes", kMaxHttpForwardBodyBytes));
    }
    if (code != CURLE_OK) return std::unexpected(fmt::format("http_forward: {}", api.easy_strerror(code)));
    api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // With a repeated header the last one wins, as it does in the JSON reply, where a later value
    // replaces an earlier one of the same name.
    for (const auto& [name, value] : transfer.response.headers) {
        if (name == "content-type") transfer.response.content_type = value;
        if (name == "location") transfer.response.location = value;
    }
    return std::move(transfer.response);
}

// The request on the approved addresses in turn: the next one is tried only
// when the connection could not be made, so nothing was sent yet.
std::expected<Response, std::string> perform_pinned(const ForwardTarget& target,
                                                    const std::vector<std::string>& addresses,
                                                    const CurlRequest& request) {
    // Stands as the answer for an empty list, which approve_forward_addresses does not hand out.
    std::expected<Response, std::string> result = std::unexpected(std::string("http_forward: no address"));
    for (const auto& address : addresses) {
        CURLcode code = CURLE_OK;
        result = perform(target, address, request, code);
        // Any other failure, a timeout among them, ends the attempts, because the server may
        // already have received the request and a second sending could repeat its effect.
        if (result || code != CURLE_COULDNT_CONNECT) break;
    }
    return result;
}

// Other 3xx answers, such as 300 and 304, are not followed and go back to the caller as they are.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The WHATWG names iconv knows under other labels (the Latin-1 family is
// windows-1252 on the web).
std::string iconv_name(std::string label) {
    label = lower(std::move(label));
    if (label == "latin1" || label == "iso-8859-1" || label == "iso8859-1" || label == "ascii" || label == "us-ascii" ||
        label == "l1" || label == "cp1252" || label == "windows-1252" || label == "x-cp1252") {
        return "WINDOWS-1252";
    }
    return label;
}

// Converts to UTF-8 and does not fail: a charset iconv does not know falls back to reading the
// bytes as UTF-8 with replacements, and input that cannot be converted yields U+FFFD.
std::string convert(std::string_view bytes, const std::string& from) {
    iconv_t converter = ::iconv_open("UTF-8", from.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return util::utf8_lossy(bytes);
    std::string output;
    std::string input(bytes);
    char* in = input.data();
    std::size_t in_left = input.size();
    std::array<char, 4096> buffer{};
    while (in_left > 0) {
        char* out = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t result = ::iconv(converter, &in, &in_left, &out, &out_left);
        // Whatever was produced is taken over before the result is looked at, since iconv can have
        // converted a good part of the input before it stopped.
        output.append(buffer.data(), buffer.size() - out_left);
        if (result == static_cast<std::size_t>(-1)) {
            // The output buffer is full, which is no error: the next round continues at `in` with
            // an empty buffer.
            if (errno == E2BIG) continue;
            output += "\xEF\xBF\xBD";  // a malformed or cut-off sequence
            // Skipping one byte guarantees progress; iconv leaves `in` at the offending sequence
            // and would otherwise stop there again in each round.
            ++in;
            --in_left;
        }
    }
    ::iconv_close(converter);
    return output;
}

}  // namespace

// Reads the environment on each call. An unset or empty setting gives an empty list, which leaves
// loopback addresses and localhost as the targets that can be admitted.
std::vector<enrollment::HostPortEntry> http_forward_allowed_hosts() {
    const auto value = core::env_var_nonempty("TMBR_HTTP_FORWARD_ALLOWED_HOSTS");
    if (!value) return {};
    std::vector<enrollment::HostPortEntry> entries;
    bool dropped = false;
    for (auto& entry : enrollment::parse_host_port_list(*value)) {
        // An entry that is no host (a URL, a path) could never match a URL's
        // host: it is dropped and said, rather than kept without effect.
        boost::system::error_code not_address;
        (void)boost::asio::ip::make_address(entry.host, not_address);
        // Entries that are no IP address must read as a plain host name, with no port or user part
        // left in them. "nas/share" fails to parse as an authority and is dropped.
        const auto name = boost::urls::parse_authority(entry.host);
        const bool host = !not_address || (name && !name->has_port() && !name->has_userinfo() &&
                                           name->host_type() == boost::urls::host_type::name &&
                                           !name->encoded_host().empty());
        if (!host) {
            dropped = true;
            continue;
        }
        // check_parsed lower-cases the URL's host and compares exactly, so an entry left as "NAS"
        // would never match.
        entry.host = lower(entry.host);
        entries.push_back(std::move(entry));
    }
    if (dropped) {
        std::vector<std::string> kept;
        for (const auto& entry : entries) {
            // A colon in a host marks an IPv6 address. The brackets keep the warning unambiguous:
            // "::1" with port 8080 is shown as "[::1]:8080".
            const bool bracketed = entry.host.find(':') != std::string::npos;
            const std::string host = bracketed ? fmt::format("[{}]", entry.host) : entry.host;
            kept.push_back(entry.port ? fmt::format("{}:{}", host, *entry.port) : host);
        }
        // Gives the entries that remain in force, so the warning shows what the setting amounts to
        // after the unusable ones are gone.
        core::warn_ignored_setting("TMBR_HTTP_FORWARD_ALLOWED_HOSTS", *value,
                                   kept.empty() ? std::string("no host") : fmt::format("{}", fmt::join(kept, ",")));
    }
    return entries;
}

// The entry point for a URL from a payload, and the place where the library's loading is checked.
// The other functions here reach the library through loaded_curl(), which dereferences without a
// test, so they depend on this check having succeeded first.
std::expected<ForwardTarget, CommandError> check_forward_url(std::string_view url,
                                                             std::span<const enrollment::HostPortEntry> allowed) {
    // The client would read the URL only up to a NUL, and fetch another one.
    if (auto problem = protocol::nul_byte_problem("url", url)) {
        return std::unexpected(CommandError::bad_payload(fmt::format("http_forward: {}", *problem)));
    }
    const auto& curl = transfer::curl_library();
    if (!curl) return std::unexpected(CommandError::message(fmt::format("http_forward: {}", curl.error())));
    CurlUrl parsed((*curl)->url());
    if (!parsed) return std::unexpected(CommandError::message("http client: cannot create a URL"));
    // Any scheme is read, so that a wrong one gets the scheme's refusal.
    const std::string text(url);
    const CURLUcode code = loaded_curl().url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code == CURLUE_NO_HOST) return std::unexpected(CommandError::bad_payload("http_forward: URL has no host"));
    if (code != CURLUE_OK) {
        // A text the parser rejects still gets the scheme's refusal if it begins with a foreign
        // scheme; with http or https the parser's own reason is reported.
        if (const auto scheme = leading_scheme(url); scheme && lower(*scheme) != "http" && lower(*scheme) != "https") {
            return std::unexpected(CommandError::bad_payload(
                fmt::format("http_forward: scheme {} is not allowed (http/https only)", *scheme)));
        }
        return std::unexpected(invalid_url(url, loaded_curl().url_strerror(code)));
    }
    return check_parsed(std::move(parsed), url, allowed);
}

std::expected<ForwardTarget, CommandError> check_redirect_url(const ForwardTarget& from, std::string_view location,
                                                              std::span<const enrollment::HostPortEntry> allowed) {
    CurlUrl next(loaded_curl().url_dup(from.url.get()));
    if (!next) return std::unexpected(CommandError::message("http client: cannot create a URL"));
    const std::string text(location);
    // A relative location is read against the current URL, by the same parser.
    const CURLUcode code = loaded_curl().url_set(next.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        return std::unexpected(CommandError::message(
            fmt::format("http_forward: the redirect location does not parse: {}", loaded_curl().url_strerror(code))));
    }
    return check_parsed(std::move(next), location, allowed);
}

// Returns the addresses as text for pinning, and a successful result holds at least one. Since the
// transfer connects to exactly these, a name that resolves differently a moment later does not
// change where the request goes. The lookup blocks, so this belongs on the blocking pool.
std::expected<std::vector<std::string>, CommandError> approve_forward_addresses(const ForwardTarget& target) {
    boost::system::error_code literal_error;
    const auto literal = boost::asio::ip::make_address(target.host, literal_error);
    // A literal address needs no lookup, and check_parsed has already refused the link-local ones.
    if (!literal_error) return std::vector<std::string>{literal.to_string()};
    const auto addresses = resolve_name(target.host, target.port);
    std::vector<std::string> approved;
    for (const auto& address : addresses) {
        // One link-local answer refuses the name: it points somewhere the
        // forward must never reach.
        if (is_link_local(address)) {
            return std::unexpected(CommandError::bad_payload(link_local_refusal(address.to_string())));
        }
        // For localhost, other addresses are skipped rather than refused, so one loopback answer
        // is enough. A listed name keeps all its addresses, loopback or not.
        if (target.admission == ForwardAdmission::localhost && !is_loopback(address)) continue;
        approved.push_back(address.to_string());
    }
    if (approved.empty()) {
        return std::unexpected(CommandError::message(
            target.admission == ForwardAdmission::localhost
                ? fmt::format("http_forward: {} resolves to no loopback address", target.host)
                : fmt::format("http_forward: cannot resolve host {}", target.host)));
    }
    return approved;
}

// Returns UTF-8 text whatever the server sent. A byte order mark outranks the declared charset and
// is removed; next comes the charset from the content type, and without one the body is taken as
// UTF-8.
std::string decode_http_body(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return util::utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return convert(body.substr(2), "UTF-16LE");
    if (body.starts_with("\xFE\xFF")) return convert(body.substr(2), "UTF-16BE");
    std::string charset;
    const std::string type = lower(std::string(content_type));
    // From text/html; charset="ISO-8859-1"; x=y the part after the equals sign is cut at the
    // semicolon and loses its quotes, leaving iso-8859-1, which iconv_name maps to WINDOWS-1252.
    if (const auto at = type.find("charset="); at != std::string::npos) {
        charset = type.substr(at + 8);
        charset = charset.substr(0, charset.find(';'));
        std::erase(charset, '"');
        while (!charset.empty() && charset.back() == ' ') charset.pop_back();
    }
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return util::utf8_lossy(body);
    return convert(body, iconv_name(charset));
}

// Checks the URL, the method and then the headers before any work is queued, so a payload refused
// here takes up no pool thread. The job owns its data, moved or copied in, and does not depend on
// the payload.
boost::asio::awaitable<router::CommandResult> run_http_forward(boost::asio::thread_pool& pool, json::Value payload,
                                                               std::vector<enrollment::HostPortEntry> allowed) {
    auto read = json::read<protocol::docker::HttpForwardPayload>(payload);
    if (!read) co_return std::unexpected(CommandError::bad_payload(read.error().text()));
    auto first = check_forward_url(read->url, allowed);
    if (!first) co_return std::unexpected(first.error());
    if (auto method_error = protocol::docker::check_http_method(read->method)) {
        co_return std::unexpected(CommandError::bad_payload(*method_error));
    }
    CurlRequest request{.method = read->method};
    for (const auto& [name, value] : read->headers) {
        if (auto header_error = protocol::docker::check_http_header(name, value)) {
            co_return std::unexpected(CommandError::bad_payload(*header_error));
        }
        request.headers.emplace_back(name, value);
    }
    // For a method that sends no body, one given in the payload is left out without an error.
    if (protocol::docker::method_sends_body(read->method)) request.body = read->body;

    // Resolving, connecting and every redirect run on the blocking pool.
    auto job = [target = std::move(*first), request = std::move(request),
                allowed = std::move(allowed)]() mutable -> router::CommandResult {
        // Each round resolves, sends and then either answers or moves on to the redirect's target;
        // `target` and `request` carry the state from hop to hop, which is why the job is mutable.
        for (int hop = 0;; ++hop) {
            const auto addresses = approve_forward_addresses(target);
            if (!addresses) return std::unexpected(addresses.error());
            auto response = perform_pinned(target, *addresses, request);
            if (!response) return std::unexpected(CommandError::message(response.error()));
            // A redirect status without a Location header has nowhere to lead and is returned as
            // the final answer.
            if (!is_redirect(response->status) || !response->location) {
                json::Value headers = json::Value::object();
                for (const auto& [name, value] : response->headers) {
                    if (visible_text(value)) headers[name] = value;
                }
                json::Value reply = json::Value::object();
                reply["status"] = response->status;
                reply["headers"] = std::move(headers);
                reply["body"] = decode_http_body(response->body, response->content_type);
                return reply;
            }
            // Hop 0 is the original request, so the limit counts redirects followed and not
            // requests sent: with a limit of 3, redirects at hops 0, 1 and 2 are followed and one
            // at hop 3 is an error.
            if (hop >= kMaxHttpForwardRedirects) return std::unexpected(CommandError::message("http_forward: too many redirects"));
            auto checked = check_redirect_url(target, *response->location, allowed);
            if (!checked) return std::unexpected(checked.error());
            // Credentials stay with the host and port they were given for.
            if (checked->host != target.host || checked->port != target.port) {
                std::erase_if(request.headers, [](const auto& header) {
                    const auto name = lower(header.first);
                    return name == "authorization" || name == "cookie" || name == "proxy-authorization";
                });
            }
            // 303 asks for the result to be fetched with GET, and 301 or 302 after a POST are
            // handled the same way by common clients. With 307 and 308 the method and body are
            // sent again unchanged.
            if (response->status == 303 || ((response->status == 301 || response->status == 302) && request.method == "POST")) {
                request.method = "GET";
                request.body.reset();
            }
            // Done last, since the comparison of host and port above still needs the old target.
            target = std::move(*checked);
        }
    };
    co_return co_await util::run_blocking(pool, std::move(job));
}

}  // namespace tamber_worker::containers
