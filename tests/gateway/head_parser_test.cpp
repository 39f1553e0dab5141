// The gateway's parser hands on a head as it came (request line or status,
// every field in order, a repeated name included) and puts the body into the
// caller's buffer piece by piece, asking for a new buffer when one is full,
// chunked or not.
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "gateway/head_parser.hpp"

namespace tamber_worker::head_parser_test {
namespace {

namespace http = boost::beast::http;
using gateway::HeaderList;
using gateway::detail::HeadParser;

// Feeds `message` to `parser` until its head is done; what is left of it.
template <bool isRequest>
std::string_view parse_head(HeadParser<isRequest>& parser, std::string_view message) {
    boost::beast::error_code error;
    const std::size_t used = parser.put(boost::asio::buffer(message.data(), message.size()), error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(parser.is_header_done());
    return message.substr(used);
}

// Reads the whole body through a buffer of `room` bytes at a time.
template <bool isRequest>
std::string read_body(HeadParser<isRequest>& parser, std::string_view rest, std::size_t room) {
    std::string body;
    std::string space(room, '\0');
    int rounds = 0;
    while (!parser.is_done() && ++rounds < 1000) {
        parser.body_data = space.data();
        parser.body_room = space.size();
        boost::beast::error_code error;
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
        rest.remove_prefix(used);
        if (error == http::error::need_buffer) error = {};
        EXPECT_FALSE(error) << error.message();
        body.append(space.data(), space.size() - parser.body_room);
    }
    EXPECT_TRUE(parser.is_done());
    EXPECT_TRUE(rest.empty());
    return body;
}

constexpr std::string_view kChunkedRequest =
    "PROPFIND /a/b?c=d HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nexpect:  100-CONTINUE \r\nX-B: 2\r\nx-a: 3\r\n"
    "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

TEST(HeadParser, ARequestHeadComesAsSentAndItsBodyFillsBufferAfterBuffer) {
    for (const std::size_t room : {1u, 4u, 64u}) {
        SCOPED_TRACE(room);
        HeadParser<true> parser;
        const std::string_view rest = parse_head(parser, kChunkedRequest);
        EXPECT_EQ(parser.method, "PROPFIND");
        EXPECT_EQ(parser.verb, http::verb::propfind);
        EXPECT_EQ(parser.target, "/a/b?c=d");
        EXPECT_EQ(parser.version, 11u);
        // In the order they came, values without the blanks around them.
        const HeaderList expected = {{"Host", "x"}, {"X-A", "1"}, {"expect", "100-CONTINUE"},
                                     {"X-B", "2"},  {"x-a", "3"}, {"Transfer-Encoding", "chunked"}};
        EXPECT_EQ(parser.fields, expected);
        EXPECT_TRUE(parser.expects_continue);
        EXPECT_EQ(read_body(parser, rest, room), "hello world");
    }
}

TEST(HeadParser, AResponseWithALengthAndTheExpectFieldsThatAskForNothing) {
    HeadParser<false> response;
    const std::string_view rest = parse_head(response, "HTTP/1.0 404 Nope\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.version, 10u);
    EXPECT_EQ(response.fields, (HeaderList{{"Content-Length", "5"}}));
    EXPECT_EQ(read_body(response, rest, 2), "abcde");

    // Only the first "Expect" counts, and only "100-continue" asks.
    for (const auto& [head, asks] : {std::pair{"Expect: 100-continue-ish\r\n", false},
                                     std::pair{"Expect: other\r\nExpect: 100-continue\r\n", false},
                                     std::pair{"X-Expect: 100-continue\r\n", false},
                                     std::pair{"EXPECT: 100-continue\r\nExpect: other\r\n", true}}) {
        SCOPED_TRACE(head);
        HeadParser<true> request;
        parse_head(request, "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(head) + "\r\n");
        EXPECT_EQ(request.expects_continue, asks);
    }
}

}  // namespace
}  // namespace tamber_worker::head_parser_test
