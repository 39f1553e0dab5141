// Enrollment replies, discovery datagrams and the relay configuration.
#include "protocol/enrollment.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace tamber_worker::protocol {
namespace {

using testing::Case;
using testing::expect_outcomes;
using testing::read_ok;

// Checks how enrollment replies, discovery datagrams and relay settings are read from JSON and
// written back. Most cases sit in tables that pair an input with "ok" or with the exact error
// text, so a change of wording in a reader breaks them just as a change of behaviour does.
// Accepted records that need a closer look go through read_ok and are then checked field by field.
// The helper here gives an Announce the same "ok or message" form, starting from raw datagram
// text, so syntax errors show up in the table as well. Writers that take a timestamp are given a
// fixed one, which lets the whole output be compared.
std::string text_outcome_of_announce(std::string_view datagram) {
    auto announce = json::read_text<Announce>(datagram);
    return announce ? "ok" : announce.error().message;
}

// The unknown key "x" is skipped, while a known key that is absent fails the read and is named in
// the message. Leaving out the first key and then the last shows that neither end of the record is
// optional.
TEST(EnrollReplies, EveryKeyRequiredExtrasIgnored) {
    const auto full = read_ok<EnrollResponse>(
        R"({"worker_id":"w","org_id":"o","role":"gpu","certificate":"C","ca":"A","spki_pin":"P","not_after":"T","x":1})");
    EXPECT_EQ(full.worker_id, "w");
    EXPECT_EQ(full.not_after, "T");

    // A null "ca" is reported as a wrong type, not as a missing field: the key is present, and a
    // required string has no null form.
    const Case enroll[] = {
        {R"({"org_id":"o","role":"gpu","certificate":"C","ca":"A","spki_pin":"P","not_after":"T"})",
         "missing field `worker_id`"},
        {R"({"worker_id":"w","org_id":"o","role":"gpu","certificate":"C","ca":"A","spki_pin":"P"})",
         "missing field `not_after`"},
        {R"({"worker_id":"w","org_id":"o","role":"gpu","certificate":"C","ca":null,"spki_pin":"P","not_after":"T"})",
         "invalid type: null, expected a string"},
    };
    expect_outcomes<EnrollResponse>(enroll);

    // The pin is required while the request is still pending too, so a reply that has the other
    // four keys is refused without it.
    const Case pending[] = {
        {R"({"request_id":"r","claim_secret":"s","status":"pending","expires_at":"e","spki_pin":"p"})", "ok"},
        {R"({"request_id":"r","claim_secret":"s","status":"pending","expires_at":"e"})", "missing field `spki_pin`"},
    };
    expect_outcomes<PendingEnrollResponse>(pending);
}

TEST(EnrollReplies, ClaimStatus) {
    // Status names are matched whole and with case, so "Pending" and "approved!" both fail and the
    // message repeats the text received. A number fails earlier, on its type. The reason may be
    // absent or null without affecting the outcome.
    const Case cases[] = {
        {R"({"status":"pending"})", "ok"},
        {R"({"status":"rejected","reason":"denied by admin"})", "ok"},
        {R"({"status":"expired","reason":null})", "ok"},
        {R"({"status":"approved!"})", "unknown enrollment claim status: approved!"},
        {R"({"status":"Pending"})", "unknown enrollment claim status: Pending"},
        {R"({"status":1})", "invalid type: integer `1`, expected a string"},
        {R"({"reason":"x"})", "missing field `status`"},
    };
    expect_outcomes<ClaimStatusResponse>(cases);
    const auto rejected = read_ok<ClaimStatusResponse>(R"({"status":"rejected","reason":"denied"})");
    EXPECT_EQ(rejected.status, ClaimStatus::Rejected);
    EXPECT_EQ(rejected.reason, "denied");
}

TEST(Discovery, QueryIsWrittenInKeyOrder) {
    // An absent directed_to is left out of the text altogether, not written as null. When it is
    // set, it goes between cluster and ts.
    EXPECT_EQ(write_query(Query{.cluster = "lab"}, 17), R"({"v":2,"kind":"tamber.query","cluster":"lab","ts":17})");
    EXPECT_EQ(write_query(Query{.cluster = "lab", .directed_to = "ctl.example"}, 17),
              R"({"v":2,"kind":"tamber.query","cluster":"lab","directed_to":"ctl.example","ts":17})");

    // The key list is compared in order, which relies on json::Value keeping members as they stood
    // in the text. A container that sorted its keys would give cluster, kind, ts, v and fail.
    const json::Value built = *json::parse(build_discovery_query("lab", std::nullopt));
    std::vector<std::string> keys;
    for (const auto& [key, value] : built.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "ts"}));
    // The builder stamps the query itself, so just a lower bound can be checked. The bound has
    // thirteen digits; a present Unix time in seconds has ten and would fail, so the stamp must be
    // in milliseconds.
    EXPECT_GT(built["ts"].get<std::int64_t>(), 1'700'000'000'000);

    // What is written reads back; "ts" is skipped whatever it holds.
    const auto query = read_ok<Query>(build_discovery_query("lab", "ctl:8443"));
    EXPECT_EQ(query.cluster, "lab");
    EXPECT_EQ(query.directed_to, "ctl:8443");
}

TEST(Discovery, QueryReading) {
    // Version and kind must match exactly, and a repeated key is an error here, whereas the
    // message envelope takes the last value. The array form gives v, kind, cluster and directed_to
    // by position, with nothing supplied for ts.
    const Case cases[] = {
        {R"({"v":2,"kind":"tamber.query","cluster":"c","ts":"not a number","directed_to":null})", "ok"},
        {R"({"v":3,"kind":"tamber.query","cluster":"c"})", "unsupported discovery version 3"},
        {R"({"v":2,"kind":"tamber.announce","cluster":"c"})",
         "unexpected discovery datagram kind \"tamber.announce\""},
        {R"({"v":2,"kind":"tamber.query"})", "missing field `cluster`"},
        {R"({"v":2,"kind":"tamber.query","cluster":"c","cluster":"d"})", "duplicate field `cluster`"},
        {R"([2,"tamber.query","c",null])", "ok"},
    };
    expect_outcomes<Query>(cases);
}

TEST(Discovery, AnnounceReading) {
    // Ends in a comma inside an open object, so each case that uses it must add at least one
    // member and the closing brace. Cases that need another version or kind spell out the whole
    // datagram.
    constexpr std::string_view kHead = R"({"v":2,"kind":"tamber.announce","cluster":"c",)";
    // Port 65536 fails while being read as u16, but 0 fits that type and is caught by a separate
    // check with its own message. The host check looks for an empty string without trimming, so "
    // " passes. The mode may be a plain name or a map with that name as its one key and null as
    // its value. Text after the closing brace fails the whole datagram.
    const std::string cases_text[][2] = {
        {std::string(kHead) + R"("host":"h","mtls_port":8443,"spki_pin":"p","enrollment_mode":"approval"})", "ok"},
        {std::string(kHead) +
             R"("host":"h","mtls_port":8443,"spki_pin":"p","enrollment_mode":{"automatic":null},)"
             R"("enrollment_expires_at":"2030","managerVersion":1,"managerBuildInfo":[],"ts":-1})",
         "ok"},
        {R"({"v":1,"kind":"tamber.announce","cluster":"c","host":"h","mtls_port":1,"spki_pin":"p","enrollment_mode":"approval"})",
         "unsupported discovery version 1"},
        {R"({"v":2,"kind":"other","cluster":"c","host":"h","mtls_port":1,"spki_pin":"p","enrollment_mode":"approval"})",
         "unexpected discovery datagram kind \"other\""},
        {std::string(kHead) + R"("host":"","mtls_port":8443,"spki_pin":"p","enrollment_mode":"approval"})",
         "announce names no host"},
        {std::string(kHead) + R"("host":" ","mtls_port":8443,"spki_pin":"p","enrollment_mode":"approval"})", "ok"},
        {std::string(kHead) + R"("host":"h","mtls_port":0,"spki_pin":"p","enrollment_mode":"approval"})",
         "announce names port 0"},
        {std::string(kHead) + R"("host":"h","mtls_port":8443,"spki_pin":"","enrollment_mode":"approval"})",
         "announce carries no CA pin"},
        {std::string(kHead) + R"("host":"h","mtls_port":65536,"spki_pin":"p","enrollment_mode":"approval"})",
         "invalid value: integer `65536`, expected u16"},
        {std::string(kHead) + R"("host":"h","mtls_port":80.5,"spki_pin":"p","enrollment_mode":"approval"})",
         "invalid type: floating point `80.5`, expected u16"},
        {std::string(kHead) + R"("host":"h","mtls_port":8443,"spki_pin":"p","enrollment_mode":"Approval"})",
         "unknown variant `Approval`, expected one of `disabled`, `approval`, `automatic`"},
        {std::string(kHead) + R"("host":"h","mtls_port":8443,"spki_pin":"p"})", "missing field `enrollment_mode`"},
        {std::string(kHead) + R"("host":"h","mtls_port":8443,"spki_pin":"p","enrollment_mode":"approval"} x)",
         "syntax error while parsing value - invalid literal; last read: '\"approval\"} x'; expected end of input"},
    };
    for (const auto& [input, expected] : cases_text) {
        EXPECT_EQ(text_outcome_of_announce(input), expected) << input;
    }
}

TEST(Discovery, RelayAnnounceHasElevenKeysAndReadsBack) {
    // No expiry is set, so the output must still hold enrollment_expires_at as null. That differs
    // from the query, which drops an absent directed_to, and it keeps the key count at eleven.
    const Announce announce{.cluster = "lab",
                            .host = "10.0.0.1",
                            .mtls_port = 8443,
                            .spki_pin = "pin",
                            .enrollment_mode = protocol::EnrollmentMode::Automatic};
    const json::Value build_info = {{"buildId", "b1"}, {"dirty", false}};
    const std::string datagram = write_announce(announce, "b1", build_info, 99);
    EXPECT_EQ(datagram,
              R"({"v":2,"kind":"tamber.announce","cluster":"lab","host":"10.0.0.1","mtls_port":8443,"spki_pin":"pin",)"
              R"("enrollment_mode":"automatic","enrollment_expires_at":null,"managerVersion":"b1",)"
              R"("managerBuildInfo":{"buildId":"b1","dirty":false},"ts":99})");
    const auto back = read_ok<Announce>(datagram);
    EXPECT_EQ(back.enrollment_mode, protocol::EnrollmentMode::Automatic);
    EXPECT_FALSE(back.enrollment_expires_at.has_value());

    // Null build information keeps its key. The searched text ends with the closing brace, which
    // also shows that ts is the last member.
    EXPECT_NE(write_announce(announce, "b1", nullptr, 1).find(R"("managerBuildInfo":null,"ts":1})"), std::string::npos);
}

TEST(Discovery, RelayConfigurationChecks) {
    // Doubled braces are literal ones to fmt. The enabled text goes in without quotes and so
    // becomes a JSON boolean, while the strings are quoted but not escaped: a caller passing "\\t"
    // puts a JSON escape in the text, and the reader sees a tab.
    auto config = [](std::string_view enabled, std::string_view cluster, std::string_view host, int mtls_port,
                     std::string_view pin, std::string_view mode, int discovery_port) {
        return fmt::format(
            R"({{"enabled":{},"cluster":"{}","host":"{}","mtlsPort":{},"spkiPin":"{}","enrollmentMode":"{}",)"
            R"("directedAuthorities":["ctl.lan"],"discoveryPort":{}}})",
            enabled, cluster, host, mtls_port, pin, mode, discovery_port);
    };
    const std::string long_cluster(65, 'c');
    // Host and pin are demanded just when discovery is enabled, and there whitespace counts as
    // blank, so " " and a tab are both refused. The cluster, port and mode name checks apply to a
    // disabled configuration as well. A cluster of 64 characters passes and one of 65 does not.
    // Mode "disabled" is accepted until enabled is true. In the array form the expiry is the
    // seventh position, before the authorities, and needs a null to hold its place.
    const std::string cases_text[][2] = {
        {config("true", "lab", "h", 8443, "p", "approval", 48700), "ok"},
        {config("false", "lab", "", 8443, "", "disabled", 48700), "ok"},
        {config("true", "lab", " ", 8443, "p", "approval", 48700), "enabled discovery requires host and spkiPin"},
        {config("true", "lab", "h", 8443, "\\t", "approval", 48700), "enabled discovery requires host and spkiPin"},
        {config("false", "  ", "h", 8443, "p", "approval", 48700), "cluster must contain 1..64 characters"},
        {config("false", long_cluster, "h", 8443, "p", "approval", 48700), "cluster must contain 1..64 characters"},
        {config("false", std::string(64, 'c'), "h", 8443, "p", "approval", 48700), "ok"},
        {config("false", "lab", "h", 0, "p", "approval", 48700), "ports must be non-zero"},
        {config("false", "lab", "h", 8443, "p", "approval", 0), "ports must be non-zero"},
        {config("false", "lab", "h", 8443, "p", "Automatic", 48700), "invalid enrollmentMode"},
        {config("true", "lab", "h", 8443, "p", "disabled", 48700), "discovery cannot be enabled in token-only mode"},
        {config("true", "lab", "h", 8443, "p", "approval", 65536), "invalid value: integer `65536`, expected u16"},
        {R"({"enabled":false,"cluster":"c","host":"","mtlsPort":1,"spkiPin":"","enrollmentMode":"disabled","discoveryPort":1})",
         "missing field `directedAuthorities`"},
        {R"({"enabled":false,"cluster":"c","host":"","mtlsPort":1,"spkiPin":"","enrollmentMode":"disabled",)"
         R"("directedAuthorities":[],"discoveryPort":1,"enrollmentExpiresAt":null,"other":{}})",
         "ok"},
        {R"([true,"c","h",1,"p","approval",null,[],48700])", "ok"},
    };
    for (const auto& [input, expected] : cases_text) {
        EXPECT_EQ(testing::outcome_of<LanDiscoveryConfig>(input), expected) << input;
    }
    // Values are kept as given.
    EXPECT_EQ(read_ok<LanDiscoveryConfig>(config("true", " lab ", " h ", 8443, "p", "approval", 48700)).cluster,
              " lab ");
}

}  // namespace
}  // namespace tamber_worker::protocol
