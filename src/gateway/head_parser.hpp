// The gateway's HTTP parser: Beast parses, and what the gateway uses of a
// head goes straight where it is used. The request line or the status, and
// the fields in the order they came, as a HeaderList that is handed on as it
// is; Beast's own parser first builds a field container, out of which every
// field then had to be copied. The body goes into a buffer of the caller's as
// it comes, as with Beast's buffer_body: http::error::need_buffer when none
// is given or it is full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional/optional.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway::detail {

template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
public:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;

    HeadParser() { this->body_limit(boost::none); }

    // Of a request: the method as it came (and Beast's name for it), the target.
    std::string method;
    boost::beast::http::verb verb = boost::beast::http::verb::unknown;
    std::string target;
    // Of a response.
    unsigned status = 0;
    // 10 or 11.
    unsigned version = 0;
    HeaderList fields;
    // The first "Expect" field asks for "100-continue".
    bool expects_continue = false;

    // Where body bytes go next, and how many more fit there.
    char* body_data = nullptr;
    std::size_t body_room = 0;

private:
    void on_request_impl(boost::beast::http::verb known, string_view method_string, string_view request_target,
                         int http_version, error_code& /*error*/) override {
        verb = known;
        method.assign(method_string.data(), method_string.size());
        target.assign(request_target.data(), request_target.size());
        version = static_cast<unsigned>(http_version);
    }

    void on_response_impl(int code, string_view /*reason*/, int http_version, error_code& /*error*/) override {
        status = static_cast<unsigned>(code);
        version = static_cast<unsigned>(http_version);
    }

    void on_field_impl(boost::beast::http::field known, string_view name, string_view value,
                       error_code& /*error*/) override {
        if (known == boost::beast::http::field::expect && !saw_expect_) {
            saw_expect_ = true;
            expects_continue = boost::beast::iequals(value, "100-continue");
        }
        // Room for a usual head at once, rather than growing field by field.
        if (fields.capacity() == 0) fields.reserve(kUsualFields);
        fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.data(), name.size()),
                            std::forward_as_tuple(value.data(), value.size()));
    }

    void on_header_impl(error_code& /*error*/) override {}

    void on_body_init_impl(const boost::optional<std::uint64_t>& /*length*/, error_code& /*error*/) override {}

    std::size_t on_body_impl(string_view body, error_code& error) override { return take_body(body, error); }

    void on_chunk_header_impl(std::uint64_t /*size*/, string_view /*extensions*/, error_code& /*error*/) override {}

    std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, string_view body, error_code& error) override {
        return take_body(body, error);
    }

    void on_finish_impl(error_code& /*error*/) override {}

    std::size_t take_body(string_view body, error_code& error) {
        const std::size_t taken = body_data == nullptr ? 0 : std::min(body.size(), body_room);
        if (taken > 0) {
            std::memcpy(body_data, body.data(), taken);
            body_data += taken;
            body_room -= taken;
        }
        if (taken < body.size()) error = boost::beast::http::error::need_buffer;
        return taken;
    }

    static constexpr std::size_t kUsualFields = 12;
    bool saw_expect_ = false;
};

}  // namespace tamber_worker::gateway::detail
