/*
 * Tests that an enrollment reply is accepted only when both the pin it states and the CA
 * certificate it carries match the pin the caller already holds. `reply` takes the CA and the pin
 * separately, so a test can make one wrong while the other stays right.
 */
#include <gtest/gtest.h>

#include "enrollment/enroll.hpp"
#include "support/test_pki.hpp"
#include "util/json.hpp"

namespace tamber_worker {
namespace {

using testing::TestCa;

std::string reply(const std::string& ca_pem, const std::string& pin) {
    json::Value body = json::Value::object();
    body["worker_id"] = "w-1";
    body["org_id"] = "org";
    body["role"] = "worker";
    // Cut-off text: the accepting test passes only while the check leaves this field unparsed.
    body["certificate"] = "-----BEGIN CERTIFICATE-----\n...";
    body["ca"] = ca_pem;
    body["spki_pin"] = pin;
    body["not_after"] = "2031-01-01T00:00:00Z";
    return json::dump(body);
}

TEST(CheckCaPin, AcceptsTheAnnouncedCa) {
    const TestCa ca = TestCa::create("controller CA");
    const auto response = enrollment::check_ca_pin(reply(ca.cert_pem(), ca.spki_pin()), ca.spki_pin());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->worker_id, "w-1");
    EXPECT_EQ(response->ca, ca.cert_pem());
}

TEST(CheckCaPin, RefusesAnyOtherCa) {
    const TestCa ca = TestCa::create("controller CA");
    const TestCa other = TestCa::create("other CA");
    struct Case {
        std::string body;
        std::string display;
    };
    // Each row is checked against the pin of `ca`: a wrong stated pin, then the right pin over
    // another CA's PEM and over an empty one. In the last row, column 17 is the closing brace of
    // the 17-character body.
    const std::vector<Case> cases{
        {reply(ca.cert_pem(), other.spki_pin()),
         "pin verification failed: controller returned a different CA than the discovery pin"},
        {reply(other.cert_pem(), ca.spki_pin()),
         "pin verification failed: returned CA PEM does not hash to the discovery pin"},
        {reply("", ca.spki_pin()), "pin verification failed: returned CA PEM does not hash to the discovery pin"},
        {R"({"worker_id":"w"})",
         "identity store: enroll response: missing field `org_id` at line 1 column 17 — body={\"worker_id\":\"w\"}"},
    };
    for (const Case& c : cases) {
        const auto response = enrollment::check_ca_pin(c.body, ca.spki_pin());
        ASSERT_FALSE(response.has_value()) << c.body;
        EXPECT_EQ(response.error().display(), c.display);
    }
}

}  // namespace
}  // namespace tamber_worker
