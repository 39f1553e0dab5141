// The discovery datagrams: the query the worker writes, the announces it
// accepts, the queries a relay answers and the announce a relay writes.
#include <regex>

#include <gtest/gtest.h>

#include "core/build_info.hpp"
#include "enrollment/discovery.hpp"
#include "support/udp_fixtures.hpp"
#include "protocol/enrollment.hpp"
#include "protocol/envelope.hpp"

namespace tamber_worker {
namespace {

using discovery_test::AnnounceFields;
using discovery_test::announce_text;
using discovery_test::controller_of;

// Two clock readings around the calls bracket the ts values, so no fixed clock is needed.
// regex_match has to cover the whole datagram, which makes key order, the absence of blanks and
// the absence of extra keys part of the check. A broadcast leaves directed_to out instead of
// writing null.
TEST(DiscoveryQuery, WrittenCompactWithKeysInOrder) {
    const std::int64_t before = protocol::unix_now_ms();
    const std::string broadcast = protocol::build_discovery_query("lab", std::nullopt);
    const std::string directed = protocol::build_discovery_query("lab", "ctl.lab");
    const std::int64_t after = protocol::unix_now_ms();

    EXPECT_TRUE(std::regex_match(broadcast, std::regex(R"(\{"v":2,"kind":"tamber.query","cluster":"lab","ts":\d+\})")))
        << broadcast;
    EXPECT_TRUE(std::regex_match(
        directed,
        std::regex(R"(\{"v":2,"kind":"tamber.query","cluster":"lab","directed_to":"ctl.lab","ts":\d+\})")))
        << directed;
    for (const std::string& text : {broadcast, directed}) {
        const auto ts = json::parse(text)->at("ts").get<std::int64_t>();
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
    }
}

// One datagram and what parse_announce must make of it; an empty expected value means that the
// datagram is dropped.
struct AnnounceCase {
    std::string name;
    std::string datagram;
    std::optional<enrollment::DiscoveredController> expected;
};

// Builds an announce and swaps the first occurrence of the given text, so a case differs from a
// good datagram in one spot. Searching for "lab" with its quotes misses the host ctl.lab.
// Replacing the closing brace appends keys, so such a case brings its own new brace. The check is
// EXPECT because ASSERT needs a void function; if the text is absent, the replace call then throws
// std::out_of_range.
std::string with(std::string_view replace, std::string_view by, AnnounceFields fields = {}) {
    std::string text = announce_text(fields);
    const auto at = text.find(replace);
    EXPECT_NE(at, std::string::npos) << replace;
    return text.replace(at, replace.size(), by);
}

TEST(DiscoveryAnnounce, AcceptanceRules) {
    const AnnounceFields base;
    AnnounceFields expiring;
    expiring.enrollment_expires_at = "2030-01-01T00:00:00Z";
    // Only an empty host is refused; a single blank counts as text and is kept as it is.
    AnnounceFields blank_host;
    blank_host.host = " ";
    AnnounceFields automatic;
    automatic.enrollment_mode = "automatic";
    // Disabled mode parses like the others, because refusing to enroll is left to
    // enroll_via_discovery, which answers it with an error.
    AnnounceFields disabled;
    disabled.enrollment_mode = "disabled";
    // The expected controller comes from the same fields as the datagram, so changed defaults
    // cannot make the two drift apart.
    const auto accepted = [](const AnnounceFields& fields) { return std::optional(controller_of(fields)); };
    const std::optional<enrollment::DiscoveredController> dropped;

    // The reader is strict about values and lenient about shape. 9443.0 and 9.443e3 equal 9443 but
    // are dropped, as the port must be written as an integer, with 0 and 65536 out of range.
    // Version, kind, cluster and mode must match exactly. A positional array, unknown keys and an
    // absent expiry are accepted, but a repeated key is not. Only white space may follow the
    // value. The NUL is added through std::string(1, '\0') because text built from a plain literal
    // would end before it.
    const std::vector<AnnounceCase> cases{
        {"plain", announce_text(base), accepted(base)},
        {"with expiry", announce_text(expiring), accepted(expiring)},
        {"automatic", announce_text(automatic), accepted(automatic)},
        {"disabled is still an announce", announce_text(disabled), accepted(disabled)},
        {"expiry absent", with(R"(,"enrollment_expires_at":null)", ""), accepted(base)},
        {"relay's extra keys", with("}", R"(,"managerVersion":"1.0","managerBuildInfo":{"buildId":"1.0"},"ts":1})"),
         accepted(base)},
        {"unknown key of any type", with("}", R"(,"later":[1,{"x":null}]})"), accepted(base)},
        {"white space after the value", announce_text(base) + " \n\t", accepted(base)},
        {"a host of one blank", announce_text(blank_host), accepted(blank_host)},
        {"positional form", R"([2,"tamber.announce","lab","ctl.lab",9443,"PIN-A","approval",null])", accepted(base)},
        {"mode as a unit variant object", with(R"("approval")", R"({"approval":null})"), accepted(base)},

        {"version 1", with(R"("v":2)", R"("v":1)"), dropped},
        {"version 3", with(R"("v":2)", R"("v":3)"), dropped},
        {"version as text", with(R"("v":2)", R"("v":"2")"), dropped},
        {"query kind", with("tamber.announce", "tamber.query"), dropped},
        {"kind in other case", with("tamber.announce", "Tamber.Announce"), dropped},
        {"cluster in other case", with(R"("lab")", R"("Lab")"), dropped},
        {"cluster with a blank", with(R"("lab")", R"("lab ")"), dropped},
        {"foreign cluster", with(R"("lab")", R"("other")"), dropped},
        {"empty host", with(R"("ctl.lab")", R"("")"), dropped},
        {"empty pin", with(R"("PIN-A")", R"("")"), dropped},
        {"port 0", with("9443", "0"), dropped},
        {"port 65536", with("9443", "65536"), dropped},
        {"negative port", with("9443", "-1"), dropped},
        {"port with a fraction", with("9443", "9443.0"), dropped},
        {"port with an exponent", with("9443", "9.443e3"), dropped},
        {"mode missing", with(R"("enrollment_mode":"approval",)", ""), dropped},
        {"mode in other case", with(R"("approval")", R"("Approval")"), dropped},
        {"unknown mode", with(R"("approval")", R"("open")"), dropped},
        {"expiry not text", with(R"("enrollment_expires_at":null)", R"("enrollment_expires_at":5)"), dropped},
        {"host missing", with(R"("host":"ctl.lab",)", ""), dropped},
        {"text after the value", announce_text(base) + "x", dropped},
        {"two values", announce_text(base) + announce_text(base), dropped},
        {"key given twice", with("}", R"(,"host":"other"})"), dropped},
        {"cut short", announce_text(base).substr(0, 40), dropped},
        {"not JSON", "tamber.announce", dropped},
        {"empty", "", dropped},
        {"a NUL byte after the value", announce_text(base) + std::string(1, '\0'), dropped},
    };
    for (const AnnounceCase& test : cases) {
        // A drop gives no reason, so the case name in the message is what tells which rule broke.
        EXPECT_EQ(enrollment::parse_announce(test.datagram, "lab"), test.expected) << test.name << ": " << test.datagram;
    }
}

// Baseline for the relay tests, which copy it and change single fields.
enrollment::RelayConfig relay_config() {
    enrollment::RelayConfig config;
    config.enabled = true;
    config.cluster = "lab";
    config.host = "ctl.lab";
    config.mtls_port = 9443;
    config.spki_pin = "PIN-A";
    config.enrollment_mode = "approval";
    // The blanks and capitals make the directed cases fail unless the configured side is
    // normalised too, not just the name in the query.
    config.directed_authorities = {" Ctl.Lab ", "192.0.2.1"};
    return config;
}

TEST(DiscoveryQuery, RelayAcceptanceRules) {
    struct Case {
        std::string name;
        std::string datagram;
        bool accepted;
    };
    // directed_to is compared without regard to case and with outer blanks removed, the no-break
    // space U+00A0 included, but it has to equal a whole authority, so "ctl" does not match
    // "ctl.lab". The cluster is compared exactly. The positional form needs all four places, while
    // the object form may leave out directed_to. The last case puts a byte after the NUL, which a
    // reader stopping at the NUL would miss.
    const std::vector<Case> cases{
        {"broadcast", protocol::build_discovery_query("lab", std::nullopt), true},
        {"directed at an authority", protocol::build_discovery_query("lab", "ctl.lab"), true},
        {"directed, blanks and case differ", protocol::build_discovery_query("lab", "\tCTL.lab  "), true},
        {"directed, no-break space around", protocol::build_discovery_query("lab", "\u00a0ctl.lab"), true},
        {"directed at the second authority", protocol::build_discovery_query("lab", "192.0.2.1"), true},
        {"directed elsewhere", protocol::build_discovery_query("lab", "other.lab"), false},
        {"directed at a part of an authority", protocol::build_discovery_query("lab", "ctl"), false},
        {"directed_to null is a broadcast", R"({"v":2,"kind":"tamber.query","cluster":"lab","directed_to":null})",
         true},
        {"ts of any type is skipped", R"({"v":2,"kind":"tamber.query","cluster":"lab","ts":"soon"})", true},
        {"positional form", R"([2,"tamber.query","lab",null])", true},
        {"positional form without every position", R"([2,"tamber.query","lab"])", false},
        {"foreign cluster", protocol::build_discovery_query("other", std::nullopt), false},
        {"cluster in other case", protocol::build_discovery_query("LAB", std::nullopt), false},
        {"version 3", R"({"v":3,"kind":"tamber.query","cluster":"lab"})", false},
        {"announce kind", R"({"v":2,"kind":"tamber.announce","cluster":"lab"})", false},
        {"cluster missing", R"({"v":2,"kind":"tamber.query"})", false},
        {"key given twice", R"({"v":2,"kind":"tamber.query","cluster":"lab","cluster":"lab"})", false},
        {"directed_to not text", R"({"v":2,"kind":"tamber.query","cluster":"lab","directed_to":7})", false},
        {"junk", "\x01\x02", false},
        {"a NUL byte after the value", R"({"v":2,"kind":"tamber.query","cluster":"lab"})" + std::string(1, '\0') + "x",
         false},
    };
    const enrollment::RelayConfig config = relay_config();
    for (const Case& test : cases) {
        EXPECT_EQ(enrollment::accept_query(test.datagram, config), test.accepted) << test.name << ": " << test.datagram;
    }

    // Without authorities a relay still answers broadcasts, but it refuses the directed query that
    // the full config accepts.
    enrollment::RelayConfig no_authorities = config;
    no_authorities.directed_authorities.clear();
    EXPECT_FALSE(enrollment::accept_query(protocol::build_discovery_query("lab", "ctl.lab"), no_authorities));
    EXPECT_TRUE(enrollment::accept_query(protocol::build_discovery_query("lab", std::nullopt), no_authorities));
}

TEST(DiscoveryAnnounce, RelayWritesElevenKeysInOrder) {
    const enrollment::AnnounceSender sender{"1.4.0", json::Value{{"buildId", "1.4.0"}, {"dirty", false}}};
    enrollment::RelayConfig config = relay_config();
    const std::int64_t before = protocol::unix_now_ms();
    const auto plain = enrollment::build_announce(config, sender);
    config.enrollment_expires_at = "2030-01-01T00:00:00Z";
    config.enrollment_mode = "automatic";
    // A null build info is written as null and its key is kept, so both announces have the same
    // eleven keys.
    const auto expiring = enrollment::build_announce(config, enrollment::AnnounceSender{"1.4.0", nullptr});
    const std::int64_t after = protocol::unix_now_ms();

    // Guards the dereferences below, since build_announce can yield nothing.
    ASSERT_TRUE(plain && expiring);
    // An expiry missing from the config is written as null, whereas the query leaves out its
    // optional key. ts is the one value the pattern does not fix.
    EXPECT_TRUE(std::regex_match(
        *plain, std::regex(R"(\{"v":2,"kind":"tamber.announce","cluster":"lab","host":"ctl.lab","mtls_port":9443,)"
                           R"("spki_pin":"PIN-A","enrollment_mode":"approval","enrollment_expires_at":null,)"
                           R"("managerVersion":"1.4.0","managerBuildInfo":\{"buildId":"1.4.0","dirty":false\},)"
                           R"("ts":\d+\})")))
        << *plain;
    EXPECT_TRUE(std::regex_match(
        *expiring,
        std::regex(R"(\{"v":2,"kind":"tamber.announce","cluster":"lab","host":"ctl.lab","mtls_port":9443,)"
                   R"("spki_pin":"PIN-A","enrollment_mode":"automatic","enrollment_expires_at":"2030-01-01T00:00:00Z",)"
                   R"("managerVersion":"1.4.0","managerBuildInfo":null,"ts":\d+\})")))
        << *expiring;
    const auto ts = json::parse(*plain)->at("ts").get<std::int64_t>();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);

    // What a relay writes, a worker reads back.
    const auto read_back = enrollment::parse_announce(*expiring, "lab");
    // The three keys a relay adds at the end are unknown to the reader and skipped, so they do not
    // show up in the controller it returns.
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, (enrollment::DiscoveredController{"ctl.lab", "PIN-A", "2030-01-01T00:00:00Z", 9443,
                                                protocol::EnrollmentMode::Automatic}));

    // The mode is plain text in the config. A spelling that parse_announce would drop, such as one
    // with a capital, produces no announce at all.
    config.enrollment_mode = "Automatic";
    EXPECT_FALSE(enrollment::build_announce(config, sender));
}

TEST(DiscoveryAnnounce, SenderIsTheRunningBuild) {
    const enrollment::AnnounceSender sender = enrollment::AnnounceSender::current();
    EXPECT_EQ(sender.manager_version, core::build_constants::build_id);
    // ASSERT stops the test here because the lookups below throw on anything but an object.
    ASSERT_TRUE(sender.manager_build_info.is_object());
    EXPECT_EQ(sender.manager_build_info.at("buildId"), core::build_constants::build_id);
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits; just the length is checked, as
    // the digest depends on the build.
    EXPECT_EQ(sender.manager_build_info.at("artifactSha256").get<std::string>().size(), 64u);
}

}  // namespace
}  // namespace tamber_worker
