#include "containers/http_forward.hpp"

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
        {"http:///x", "bad payload: http_forward: URL has no host"},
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
