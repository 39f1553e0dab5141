// The heads the HTTP service and the engine relay write without building a
// Beast message must be the very bytes Beast writes for the same parts: a
// table of responses and requests, each written both ways.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/http_head.hpp"

namespace tamber_worker::http_head_test {
namespace {

using gateway::HeaderList;
using gateway::HttpResponse;
namespace detail = gateway::detail;

// Both tests below go through every set, so one added here is checked for responses and for engine
// requests alike.
const std::vector<HeaderList> kHeaderSets = {
    {},
    {{"Content-Type", "application/json"}, {"X-Request-Id", "abc"}},
    // Blanks around values; an empty value; names in any case.
    {{"content-type", "  text/plain \t"}, {"X-Empty", ""}, {"X-Blank", " \t "}},
    // One name twice, apart: Beast keeps them together where the first stands.
    {{"Set-Cookie", "a=1"}, {"Cache-Control", "no-store"}, {"set-cookie", "b=2"}, {"Vary", "x"}, {"SET-COOKIE", "c"}},
    // Fields the writers set themselves: left to Beast.
    {{"Connection", "upgrade"}, {"X-A", "1"}},
    {{"Content-Length", "12"}},
    {{"Transfer-Encoding", "gzip"}},
    {{"Host", "elsewhere"}, {"X-A", "1"}},
};

// Crosses 9 statuses, 2 versions, keep-alive on and off and 8 header sets, 288 combinations in
// all. Each is written twice as a whole response (with and without its body) and six times as a
// streamed one, and every head must match Beast's byte for byte.
TEST(HttpHead, ResponseHeadsAreWhatBeastWrites) {
    // Counts the heads the quick writer accepts. Without it the test could pass while every head
    // went through Beast on both sides, and the comparison would prove nothing.
    int quick = 0;
    // 599 and 799 are numbers with no standard reason phrase, 101, 204 and 304 are statuses that
    // carry no body.
    for (const unsigned status : {200u, 201u, 404u, 503u, 599u, 799u, 101u, 204u, 304u}) {
        for (const unsigned version : {10u, 11u}) {
            for (const bool keep_alive : {true, false}) {
                for (const auto& headers : kHeaderSets) {
                    const auto label = ::testing::Message() << "status " << status << " version " << version
                                                            << " keep-alive " << keep_alive << " fields "
                                                            << headers.size();
                    // 1xx, 204 and 304 with a body: Beast refuses such a whole response.
                    const bool bodiless = status < 200 || status == 204 || status == 304;
                    for (const bool head_only : {false, true}) {
                        HttpResponse response;
                        response.status = status;
                        response.headers = headers;
                        response.body = bodiless ? "" : "{\"ok\":true}";
                        // Each writer gets a response of its own, because it may alter the body it
                        // is given. The bodies are compared afterwards, so both must leave the
                        // same one behind.
                        HttpResponse copy;
                        copy.status = status;
                        copy.headers = headers;
                        copy.body = response.body;
                        // Text already in the string shows that the writers append and do not
                        // replace what stands there.
                        std::string written = "before|";
                        std::string expected = "before|";
                        detail::append_whole_response_head(written, response, version, keep_alive, head_only);
                        detail::append_whole_response_head_with_beast(expected, copy, version, keep_alive, head_only);
                        EXPECT_EQ(written, expected) << label << " whole, head only " << head_only;
                        EXPECT_EQ(response.body, copy.body) << label;
                    }
                    // No bytes, a length too large for 32 bits, and a length that is not known.
                    for (const std::optional<std::uint64_t> length :
                         {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(1234567890123),
                          std::optional<std::uint64_t>()}) {
                        // Varied apart from the length, so a known length is also tried with
                        // chunked framing and an unknown one without it.
                        for (const bool chunked : {true, false}) {
                            HttpResponse response;
                            response.status = status;
                            response.headers = headers;
                            response.stream_length = length;
                            std::string written;
                            std::string expected;
                            detail::append_streamed_response_head(written, response, version, keep_alive, chunked);
                            detail::append_streamed_response_head_with_beast(expected, response, version, keep_alive,
                                                                             chunked);
                            EXPECT_EQ(written, expected) << label << " streamed, chunked " << chunked;
                            // Its text is thrown away; only whether the quick writer took the head
                            // is counted.
                            std::string probe;
                            quick += detail::append_quick_response_head(
                                probe, status, version, headers, keep_alive,
                                chunked ? detail::ResponseFraming::chunked : detail::ResponseFraming::length, 0);
                        }
                    }
                }
            }
        }
    }
    // The table does reach the quick writer (and not only Beast).
    EXPECT_GT(quick, 100);
}

// Every method goes with and without a body through each header set. "BREW" is a method Beast has
// no verb for, so it has to be written from its text.
TEST(HttpHead, EngineRequestHeadsAreWhatBeastWrites) {
    for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD", "TRACE", "BREW"}) {
        for (const std::string body : {"", "{\"prompt\":\"hi\"}"}) {
            for (const auto& headers : kHeaderSets) {
                // The body is handed over as a changeable string, a separate one for each writer.
                // It must come back unchanged, which the checks on `lent` confirm.
                std::string lent = body;
                std::string kept = body;
                std::string written = "x";
                std::string expected = "x";
                // There is nothing of Beast's to compare with here, so the parts of the head are
                // checked one by one, and the `continue` keeps this case away from the Beast
                // writer below.
                if (method == "TRACE" && !body.empty()) {
                    // Beast refuses to write it; it goes with its length.
                    ASSERT_NO_THROW(detail::append_engine_request_head(written, method, "/", headers, "h", lent));
                    EXPECT_TRUE(written.starts_with("xTRACE / HTTP/1.1\r\n")) << written;
                    // The body {"prompt":"hi"} is 15 bytes long.
                    EXPECT_NE(written.find("\r\nContent-Length: 15\r\n"), std::string::npos) << written;
                    // Ending on the blank line shows that only the head was written, without the
                    // body after it.
                    EXPECT_TRUE(written.ends_with("\r\n\r\n")) << written;
                    EXPECT_EQ(lent, body);
                    continue;
                }
                // The engine's address is passed apart from the headers, so the set with a "Host"
                // of its own tests how the two are combined.
                detail::append_engine_request_head(written, method, "/v1/chat?x=1", headers, "127.0.0.1:8000", lent);
                detail::append_engine_request_head_with_beast(expected, method, "/v1/chat?x=1", headers,
                                                              "127.0.0.1:8000", kept);
                EXPECT_EQ(written, expected) << method << " body " << body.size() << " fields " << headers.size();
                EXPECT_EQ(lent, body);
            }
        }
    }
}

}  // namespace
}  // namespace tamber_worker::http_head_test
