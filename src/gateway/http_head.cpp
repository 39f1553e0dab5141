#include "gateway/http_head.hpp"

#include <charconv>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "util/ascii.hpp"

namespace tamber_worker::gateway::detail {

namespace http = boost::beast::http;

namespace {

// Without the blanks around it, as a field keeps its value.
std::string_view trimmed(std::string_view value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return value;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(trimmed(value));
    out.append("\r\n");
}

void append_number_field(std::string& out, std::string_view name, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    append_field(out, name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

bool names_one_of(const HeaderList& headers, std::initializer_list<std::string_view> names) {
    for (const auto& field : headers) {
        for (const std::string_view name : names) {
            if (util::equal_ignoring_ascii_case(field.first, name)) return true;
        }
    }
    return false;
}

// The fields in the order a Beast message keeps them: those of one name
// together, where the first of them stands.
void append_fields(std::string& out, const HeaderList& headers) {
    const auto same_name = [&headers](std::size_t a, std::size_t b) {
        return util::equal_ignoring_ascii_case(headers[a].first, headers[b].first);
    };
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // Written already, behind the first field of its name.
        bool written = false;
        for (std::size_t earlier = 0; earlier < i && !written; ++earlier) written = same_name(earlier, i);
        if (written) continue;
        append_field(out, headers[i].first, headers[i].second);
        for (std::size_t later = i + 1; later < headers.size(); ++later) {
            if (same_name(i, later)) append_field(out, headers[later].first, headers[later].second);
        }
    }
}

void append_version(std::string& out, unsigned version) {
    out.append("HTTP/");
    out.push_back(static_cast<char>('0' + version / 10));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + version % 10));
}

// What keeping the connection alive or not adds to a head without a
// "Connection" field of its own.
void append_connection(std::string& out, unsigned version, bool keep_alive) {
    if (version == 11 && !keep_alive) append_field(out, "Connection", "close");
    if (version == 10 && keep_alive) append_field(out, "Connection", "keep-alive");
}

}  // namespace

bool append_quick_response_head(std::string& out, unsigned status, unsigned version, const HeaderList& headers,
                                bool keep_alive, ResponseFraming framing, std::uint64_t length) {
    // The rest Beast decides on its own (and may refuse).
    if ((version != 10 && version != 11) || status < 200 || status > 999 || status == 204 || status == 304 ||
        names_one_of(headers, {"connection", "content-length", "transfer-encoding"})) {
        return false;
    }
    append_version(out, version);
    out.push_back(' ');
    out.push_back(static_cast<char>('0' + status / 100));
    out.push_back(static_cast<char>('0' + status / 10 % 10));
    out.push_back(static_cast<char>('0' + status % 10));
    out.push_back(' ');
    out.append(http::obsolete_reason(static_cast<http::status>(status)));
    out.append("\r\n");
    append_fields(out, headers);
    switch (framing) {
        case ResponseFraming::whole:
            // A whole body: the length comes after the connection's field.
            append_connection(out, version, keep_alive);
            append_number_field(out, "Content-Length", length);
            break;
        case ResponseFraming::length:
            append_number_field(out, "Content-Length", length);
            append_connection(out, version, keep_alive);
            break;
        case ResponseFraming::chunked:
            append_field(out, "Transfer-Encoding", "chunked");
            append_connection(out, version, keep_alive);
            break;
        case ResponseFraming::to_the_end:
            append_connection(out, version, keep_alive);
            break;
    }
    out.append("\r\n");
    return true;
}

void append_engine_request_head(std::string& out, const std::string& method, const std::string& target,
                                const HeaderList& headers, std::string_view host, std::string& body) {
    const http::verb verb = http::string_to_verb(method);
    if (verb != http::verb::trace &&
        !names_one_of(headers, {"host", "connection", "content-length", "transfer-encoding"})) {
        out.append(method);
        out.push_back(' ');
        out.append(target);
        out.append(" HTTP/1.1\r\n");
        append_fields(out, headers);
        append_field(out, "Host", host);
        // (An empty PATCH goes without.)
        if (!body.empty() || verb == http::verb::post || verb == http::verb::put) {
            append_number_field(out, "Content-Length", body.size());
        }
        out.append("\r\n");
        return;
    }
    append_engine_request_head_with_beast(out, method, target, headers, host, body);
}

void append_engine_request_head_with_beast(std::string& out, const std::string& method, const std::string& target,
                                           const HeaderList& headers, std::string_view host, std::string& body) {
    HeadArena arena;
    http::request<http::string_body, ArenaFields> message{std::piecewise_construct, std::make_tuple(),
                                                          std::make_tuple(arena.allocator())};
    // A method Beast has no name for goes as it came (Beast throws on
    // `method(verb::unknown)`).
    if (const http::verb verb = http::string_to_verb(method); verb != http::verb::unknown) {
        message.method(verb);
    } else {
        message.method_string(method);
    }
    message.target(target);
    message.version(11);
    for (const auto& [name, value] : headers) message.insert(name, value);
    message.set(http::field::host, host);
    message.keep_alive(true);
    // The body lends its length to the head and goes back untouched.
    message.body() = std::move(body);
    if (message.method() == http::verb::trace) {
        // A TRACE should carry no body, and Beast throws on one; one that
        // came with a body goes on with its length, like any other request.
        if (!message.body().empty()) message.content_length(message.body().size());
    } else if (!message.body().empty() || message.method() == http::verb::post ||
               message.method() == http::verb::put || message.method() == http::verb::patch) {
        message.prepare_payload();
    }
    body = std::move(message.body());
    append_head(out, message);
}

}  // namespace tamber_worker::gateway::detail
