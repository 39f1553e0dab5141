#include "enrollment/controller_url.hpp"

#include <gtest/gtest.h>

namespace tamber_worker {
namespace {

TEST(CheckControllerUrl, AcceptsAuthorityWithOptionalSessionPath) {
    for (const char* address : {"wss://ctl:8443", "wss://ctl:8443/", "wss://ctl:8443/ws/worker", "ctl:8443",
                                "  https://ctl:8443/  ", "\thttp://ctl\n", "ws://ctl:1/ws/worker", "wss://"}) {
        EXPECT_TRUE(enrollment::check_controller_url(address).has_value()) << address;
    }
}

TEST(CheckControllerUrl, RefusesPathsWithTheGivenTextAndThePath) {
    struct Case {
        const char* address;
        const char* path;
    };
    for (const Case& c : {Case{"wss://ctl:8443/ws/worker/", "ws/worker/"}, Case{"wss://ctl:8443/api", "api"},
                          Case{" ctl/x ", "x"}, Case{"ctl/x://y", "x://y"}}) {
        const auto result = enrollment::check_controller_url(c.address);
        ASSERT_FALSE(result.has_value()) << c.address;
        EXPECT_EQ(result.error().kind, core::WorkerError::Kind::Config);
        EXPECT_EQ(result.error().display(),
                  fmt::format("config: controller URL {} carries a path (/{}) — expected authority only "
                              "(scheme://host:port; the worker adds /ws/worker itself)",
                              c.address, c.path));
    }
}

// A scheme the worker does not take (schemes are matched in lower case) is
// reported as such, not as a path.
TEST(CheckControllerUrl, RefusesOtherSchemesAsSchemes) {
    struct Case {
        const char* address;
        const char* scheme;
    };
    for (const Case& c : {Case{"WSS://ctl:8443", "WSS"}, Case{"ftp://ctl:8443/x", "ftp"}, Case{" grpc://ctl ", "grpc"}}) {
        const auto result = enrollment::check_controller_url(c.address);
        ASSERT_FALSE(result.has_value()) << c.address;
        EXPECT_EQ(result.error().display(),
                  fmt::format("config: controller URL {} has an unsupported scheme ({}://) — expected wss://, "
                              "https://, ws:// or http:// (lower case)",
                              c.address, c.scheme));
    }
}

TEST(CheckControllerUrl, QueryOrFragmentWinsOverThePathCheck) {
    for (const char* address : {"wss://ctl:8443?x=1", "wss://ctl:8443/api#frag", "ctl#"}) {
        const auto result = enrollment::check_controller_url(address);
        ASSERT_FALSE(result.has_value()) << address;
        EXPECT_EQ(result.error().text, fmt::format("controller URL {} carries a query/fragment — expected authority "
                                                   "only (scheme://host:port; the worker adds /ws/worker itself)",
                                                   address));
    }
}

TEST(ControllerHostPort, TakesHostAndPortOutOfAnAddress) {
    struct Case {
        const char* address;
        enrollment::ControllerHostPort expected;
    };
    for (const Case& c : {Case{"wss://controller.lan:9443/ws/worker", {"controller.lan", 9443}},
                          Case{"controller.lan", {"controller.lan", 8443}},
                          Case{"https://Ctl.Lan:+443", {"Ctl.Lan", 443}}, Case{"http://10.0.0.1/x", {"10.0.0.1", 8443}},
                          Case{"ctl:0", {"ctl", 0}}}) {
        const auto result = enrollment::controller_host_port(c.address);
        ASSERT_TRUE(result.has_value()) << c.address << ": " << result.error().display();
        EXPECT_EQ(*result, c.expected) << c.address;
    }
}

TEST(ControllerHostPort, RefusesBadPortsAndMissingHosts) {
    struct Case {
        const char* address;
        const char* text;
    };
    // An upper-case scheme is not recognised, so its colon leads to the port error; the colons of
    // a bracketed IPv6 address do the same.
    for (const Case& c : {Case{"wss://controller.lan:", "bad port in wss://controller.lan:"},
                          Case{"wss://controller.lan:70000", "bad port in wss://controller.lan:70000"},
                          Case{"wss://controller.lan:-1", "bad port in wss://controller.lan:-1"},
                          Case{"wss://controller.lan: 1", "bad port in wss://controller.lan: 1"},
                          Case{"WSS://controller.lan:9443", "bad port in WSS://controller.lan:9443"},
                          Case{"[::1]:9443", "bad port in [::1]:9443"}, Case{"wss://:9443", "no host in wss://:9443"},
                          Case{"wss://", "no host in wss://"}}) {
        const auto result = enrollment::controller_host_port(c.address);
        ASSERT_FALSE(result.has_value()) << c.address;
        EXPECT_EQ(result.error().kind, core::WorkerError::Kind::Config);
        EXPECT_EQ(result.error().text, c.text);
    }
}

TEST(ControllerSessionUrl, BuildsTheSessionAddressOrTheUnusablePlaceholder) {
    EXPECT_EQ(enrollment::controller_ws_url("ctl", 8443), "wss://ctl:8443/ws/worker");
    EXPECT_EQ(enrollment::controller_session_url("ctl:9000"), "wss://ctl:9000/ws/worker");
    EXPECT_EQ(enrollment::controller_session_url("https://ctl"), "wss://ctl:8443/ws/worker");

    // Broken addresses still give a session address that can be split again, marked as unusable
    // twice: by port 0 and by a host under .invalid, a name reserved so that it never resolves.
    for (const char* broken : {"ctl:http", "wss://", "wss://:1"}) {
        const std::string placeholder = enrollment::controller_session_url(broken);
        const auto host_port = enrollment::controller_host_port(placeholder);
        ASSERT_TRUE(host_port.has_value()) << placeholder;
        EXPECT_EQ(host_port->port, 0);
        EXPECT_TRUE(host_port->host.ends_with(".invalid")) << placeholder;
        EXPECT_TRUE(enrollment::is_unroutable_controller(host_port->host, host_port->port));
    }
    EXPECT_FALSE(enrollment::is_unroutable_controller("ctl", 8443));
    // Either mark is enough alone; the host suffix is matched in any letter case and with a
    // closing root dot.
    EXPECT_TRUE(enrollment::is_unroutable_controller("x.INVALID.", 8443));
    EXPECT_TRUE(enrollment::is_unroutable_controller("ctl", 0));
}

TEST(HostPortList, ParsesEveryItemAsHostWithOptionalPort) {
    // A port that does not read is treated in two ways: "host:99999" stays whole as the host,
    // whereas "[::1]:x" keeps the address and loses the port. Several colons without brackets make
    // the item all host. The empty piece before "[x" is skipped, so nine pieces give eight
    // entries.
    const auto entries = enrollment::parse_host_port_list(" [::1]:8080, [fe80::1],host:80,host ,a:b:c,host:99999,[::1]:x,,[x");
    const std::vector<enrollment::HostPortEntry> expected{
        {"::1", 8080}, {"fe80::1", std::nullopt}, {"host", 80},
        {"host", std::nullopt}, {"a:b:c", std::nullopt}, {"host:99999", std::nullopt},
        {"::1", std::nullopt}, {"[x", std::nullopt},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(enrollment::parse_host_port_list(",, ,").empty());
    EXPECT_TRUE(enrollment::parse_host_port_list("").empty());
}

TEST(GpuIdList, ReadsNumbersAndFailsAsAWholeOnABadPiece) {
    EXPECT_EQ(enrollment::parse_gpu_id_list("0,1,3"), (std::vector<std::uint32_t>{0, 1, 3}));
    EXPECT_EQ(enrollment::parse_gpu_id_list("0,,2,+4"), (std::vector<std::uint32_t>{0, 2, 4}));
    EXPECT_EQ(enrollment::parse_gpu_id_list(""), std::vector<std::uint32_t>{});
    // Unlike the host list, blanks are not trimmed here, so "0, 1" fails. 4294967296 is 2^32, one
    // more than a 32-bit id can hold. One bad piece leaves no partial list.
    for (const char* bad : {"0, 1", "1,x", "4294967296", "-1"}) {
        EXPECT_FALSE(enrollment::parse_gpu_id_list(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace tamber_worker
