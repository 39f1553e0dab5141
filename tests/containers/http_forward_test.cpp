#include "containers/http_forward.hpp"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {
namespace {

using testing::LoopbackHttpServer;

TEST(ForwardTargets, LoopbackAndListedHostsOnlyAndNeverLinkLocal) {
    const std::vector<enrollment::HostPortEntry> allowed{{"models.internal", 8080}, {"cache.internal", std::nullopt},
                                                         {"::ffff:10.0.0.1", std::nullopt}};
    const std::string not_allowed = "http_forward: host {} is not allowed \u2014 add it to "
                                    "TMBR_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)";
    const struct {
        std::string url;
        std::string error;  // "" when allowed
    } cases[] = {
        {"http://127.0.0.2:9000/x", ""},
        {"http://LOCALHOST/x", ""},
        {"https://[::1]:8443/", ""},
        {"http://models.internal:8080/m", ""},
        {"http://Models.Internal:8080/m", ""},
        {"http://cache.internal:1234/", ""},
        {"http://[::ffff:10.0.0.1]/", ""},
        {"http://models.internal/m", "bad payload: " + fmt::format(fmt::runtime(not_allowed), "models.internal")},
        {"http://[::ffff:127.0.0.1]/", "bad payload: " + fmt::format(fmt::runtime(not_allowed), "::ffff:127.0.0.1")},
        {"http://10.0.0.1/", "bad payload: " + fmt::format(fmt::runtime(not_allowed), "10.0.0.1")},
        {"http://169.254.169.254/latest", "bad payload: http_forward: link-local address 169.254.169.254 is never an allowed target"},
        {"http://[fe80::1]/", "bad payload: http_forward: link-local address fe80::1 is never an allowed target"},
        {"ftp://127.0.0.1/", "bad payload: http_forward: scheme ftp is not allowed (http/https only)"},
        {"mailto:someone", "bad payload: http_forward: scheme mailto is not allowed (http/https only)"},
        {"http://:80/x", "bad payload: http_forward: URL has no host"},
        // Extra slashes do not hide a host (as a browser reads it).
        {"http:///x", "bad payload: " + fmt::format(fmt::runtime(not_allowed), "x")},
        // The client would read only up to the NUL: another host, or another path.
        {std::string("http://127.0.0.1\0.evil/x", 24), "bad payload: http_forward: url must not contain a NUL byte"},
        {std::string("http://models.internal:8080/m\0/../admin", 39),
         "bad payload: http_forward: url must not contain a NUL byte"},
    };
    for (const auto& c : cases) {
        const auto checked = check_forward_url(c.url, allowed);
        EXPECT_EQ(checked ? std::string() : checked.error().display(), c.error) << c.url;
    }
    const auto invalid = check_forward_url("not a url", allowed);
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().display().starts_with("bad payload: http_forward: invalid URL not a url: "));
}

TEST(DecodeHttpBody, CharsetsAndByteOrderMarks) {
    EXPECT_EQ(decode_http_body("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(decode_http_body("\x80", "text/plain; charset=\"latin1\""), "\xe2\x82\xac") << "the web reads Latin-1 as windows-1252";
    EXPECT_EQ(decode_http_body(std::string_view("\xff\xfe" "a\0b\0", 6), "text/plain; charset=iso-8859-1"), "ab")
        << "a byte-order mark wins";
    EXPECT_EQ(decode_http_body("ok\xff", "application/json"), "ok\xef\xbf\xbd");
    EXPECT_EQ(decode_http_body("ok", "text/plain; charset=no-such-charset"), "ok");
}

class HttpForward : public ::testing::Test {
protected:
    router::CommandResult forward(json::Value payload, std::vector<enrollment::HostPortEntry> allowed = {}) {
        return runtime_.run(run_http_forward(runtime_.blocking(), std::move(payload), std::move(allowed)));
    }

    test_support::RunningRuntime runtime_{1, 2};
};

TEST_F(HttpForward, AnyStatusIsAReplyWithItsHeadersAndBody) {
    LoopbackHttpServer service({404, "caf\xe9", std::chrono::milliseconds(0),
                                {{"Content-Type", "text/plain; charset=iso-8859-1"}, {"X-Trace", "abc"}}});
    const auto reply = forward({{"url", fmt::format("http://127.0.0.1:{}/items?q=1", service.port())},
                                {"method", "POST"},
                                {"headers", {{"X-Token", "t1"}}},
                                {"body", "hello"}});
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ((*reply)["status"], 404);
    EXPECT_EQ((*reply)["body"], "caf\xc3\xa9");
    EXPECT_EQ((*reply)["headers"]["x-trace"], "abc");
    const auto request = service.requests().at(0);
    EXPECT_TRUE(request.starts_with("POST /items?q=1 HTTP/1.1")) << request;
    EXPECT_NE(request.find("X-Token: t1"), std::string::npos) << request;

    const auto lower_case = forward({{"url", fmt::format("http://localhost:{}/", service.port())}, {"method", "get"}, {"body", "x"}});
    ASSERT_TRUE(lower_case) << lower_case.error().display();
    EXPECT_TRUE(service.requests().at(1).starts_with("get / HTTP/1.1")) << "the method goes out as given";
    EXPECT_EQ(service.requests().at(1).find("Content-Length"), std::string::npos) << "a GET carries no body";
}

// The header lines of a request head, names in lower case, sorted.
std::vector<std::pair<std::string, std::string>> forwarded_header_lines(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
        start += 2;
        const auto end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        start = end;
        if (line.empty()) break;
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        lines.emplace_back(std::move(name), std::move(value));
    }
    std::ranges::sort(lines);
    return lines;
}

TEST_F(HttpForward, OnlyThePayloadsHeadersAreSent) {
    LoopbackHttpServer service({200, "ok"});
    const std::string host = fmt::format("127.0.0.1:{}", service.port());
    // Big enough that libcurl would ask for "100 Continue" first.
    const std::string large(std::size_t{2} << 20, 'x');
    using Lines = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::string method;
        json::Value headers;
        std::string body;
        Lines expected;  // besides Host
    } cases[] = {
        {"POST", json::Value::object(), "", {{"content-length", "0"}}},
        {"PUT", json::Value::object(), "a=1", {{"content-length", "3"}}},
        {"PATCH", json::Value::object(), large, {{"content-length", std::to_string(large.size())}}},
        {"GET", json::Value::object(), "ignored", {}},
        {"POST",
         {{"content-type", "application/json"}, {"Accept", "text/plain"}, {"X-Empty", ""}, {"X-Blank", "  "}},
         "{}",
         {{"accept", "text/plain"}, {"content-length", "2"}, {"content-type", "application/json"}, {"x-blank", ""},
          {"x-empty", ""}}},
    };
    for (const auto& c : cases) {
        const auto before = service.requests().size();
        const auto reply = forward({{"url", fmt::format("http://{}/in", host)},
                                    {"method", c.method},
                                    {"headers", c.headers},
                                    {"body", c.body}});
        ASSERT_TRUE(reply) << c.method << ": " << reply.error().display();
        ASSERT_EQ(service.requests().size(), before + 1) << c.method;
        Lines expected = c.expected;
        expected.emplace_back("host", host);
        std::ranges::sort(expected);
        EXPECT_EQ(forwarded_header_lines(service.requests().back()), expected) << service.requests().back();
        EXPECT_EQ(service.bodies().back(), c.method == "GET" ? "" : c.body) << c.method;
    }
}

TEST_F(HttpForward, RedirectsAreFollowedOnlyToAllowedTargets) {
    LoopbackHttpServer final_hop({200, "arrived"});
    LoopbackHttpServer hop({302, "", std::chrono::milliseconds(0),
                            {{"Location", fmt::format("http://127.0.0.1:{}/final", final_hop.port())}}});
    const auto followed = forward({{"url", fmt::format("http://127.0.0.1:{}/start", hop.port())}, {"method", "GET"}});
    ASSERT_TRUE(followed) << followed.error().display();
    EXPECT_EQ((*followed)["body"], "arrived");
    EXPECT_TRUE(final_hop.requests().at(0).starts_with("GET /final ")) << final_hop.requests().at(0);

    hop.set_reply({307, "", std::chrono::milliseconds(0), {{"Location", "http://169.254.169.254/latest/meta-data"}}});
    const auto refused = forward({{"url", fmt::format("http://127.0.0.1:{}/start", hop.port())}, {"method", "GET"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "bad payload: http_forward: link-local address 169.254.169.254 is never an allowed target");
}

TEST_F(HttpForward, NothingIsSentWhenAPayloadCheckFails) {
    LoopbackHttpServer service({200, "ok"});
    const auto url = fmt::format("http://127.0.0.1:{}/", service.port());
    const struct {
        json::Value payload;
        std::string error;
    } cases[] = {
        {{{"url", url}, {"method", "GE T"}}, "bad payload: method: invalid HTTP method"},
        {{{"url", url}, {"method", "GET"}, {"headers", {{"X-A", "one\r\nInjected: yes"}}}},
         "bad payload: header value X-A: failed to parse header value"},
        {{{"url", url}, {"method", "GET"}, {"headers", {{"Bad Name", "v"}}}},
         "bad payload: header name Bad Name: invalid HTTP header name"},
    };
    for (const auto& c : cases) EXPECT_EQ(forward(c.payload).error().display(), c.error) << c.payload;
    EXPECT_FALSE(forward({{"url", url}, {"method", "GET"}, {"headers", nullptr}}));
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace tamber_worker::containers
