// The message envelope in both directions and the four controller replies.
#include <gtest/gtest.h>

#include "protocol/envelope.hpp"

namespace tamber_worker::protocol {
namespace {

// Exercises the message envelope and the controller payloads carried inside it. parse_envelope
// turns a text frame into a WsMessage or yields no value, and to_frame goes the other way from a
// message built by hand or by outbound_message. The reply tests start one step later, from a
// payload already parsed into a json::Value, so they test the rules of each record and not JSON
// syntax. Envelope reading is lenient about extra and repeated members but strict about the type
// of the value that finally counts.
TEST(Envelope, AcceptsAndIgnoresFramesByTheEnvelopeRules) {
    struct Case {
        const char* frame;
        bool accepted;
    };
    // The payload key must be present, though null will do as its value. A timestamp may be
    // negative but has to be a whole number that fits a signed 64-bit integer; 9223372036854775808
    // is one above the maximum. Types are judged on the last occurrence of a key, so 1.5 followed
    // by 2 passes and 2 followed by 1.5 fails.
    const Case cases[] = {
        {R"({"type":"cmd:x","payload":{},"timestamp":1})", true},
        {R"({"timestamp":1,"payload":null,"type":"cmd:x","extra":[1,2]})", true},
        {R"({"type":"cmd:x","requestId":null,"payload":{},"timestamp":1})", true},
        {R"({"type":"cmd:x","requestId":"r1","payload":{},"timestamp":-5})", true},
        {R"({"type":"cmd:x","payload":{}})", false},                              // no timestamp
        {R"({"type":"cmd:x","timestamp":1})", false},                             // no payload
        {R"({"type":"cmd:x","payload":{},"timestamp":1.5})", false},              // fractional timestamp
        {R"({"type":"cmd:x","payload":{},"timestamp":9223372036854775808})", false},  // beyond i64
        {R"({"type":"cmd:x","requestId":7,"payload":{},"timestamp":1})", false},  // numeric request id
        {R"({"type":1,"payload":{},"timestamp":1})", false},                      // numeric type
        {R"({"type":1,"type":"cmd:y","payload":{},"timestamp":1})", true},       // the last type counts
        {R"({"type":"cmd:y","type":1,"payload":{},"timestamp":1})", false},
        {R"({"type":"cmd:x","payload":{},"timestamp":1.5,"timestamp":2})", true},
        {R"({"type":"cmd:x","payload":{},"timestamp":2,"timestamp":1.5})", false},
        {R"(["cmd:x",null,{},1])", false},                                        // top-level array
        {R"(not json)", false},
        {R"({"type":"cmd:x","payload":{},"timestamp":1} trailing)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_envelope(c.frame).has_value(), c.accepted) << c.frame;
    }
}

TEST(Envelope, KeepsPayloadNullAndRequestId) {
    auto message = parse_envelope(R"({"type":"cmd:host_status","requestId":"abc","payload":null,"timestamp":7})");
    // The ASSERT ends the test on a failed parse, so the checks below do not dereference an empty
    // result.
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->type, "cmd:host_status");
    EXPECT_EQ(message->request_id, "abc");
    // A null payload is kept as a JSON null, which tells it apart from a missing one, for which
    // the parse fails.
    EXPECT_TRUE(message->payload.is_null());
    EXPECT_EQ(message->timestamp, 7);
}

// The controller's command is answered, under the request id it gave last,
// with the payload it gave last; that payload keeps a repeat of its own for
// the router to refuse.
TEST(Envelope, AMemberGivenTwiceCountsWithItsLastValue) {
    // A later value replaces the earlier one completely: {"x":1} followed by {"y":2} leaves no x
    // behind, and a requestId of null after "r1" clears the id. Payloads are compared as dumped
    // text because that shows the repeated "k" inside the last one, which a lookup by key would
    // hide.
    const struct {
        const char* frame;
        const char* type;
        std::optional<std::string> request_id;
        const char* payload;
    } cases[] = {
        {R"({"type":"cmd:a","type":"cmd:b","requestId":"r","payload":{},"timestamp":1})", "cmd:b", "r", "{}"},
        {R"({"type":"cmd:a","requestId":"r1","payload":null,"requestId":"r2","timestamp":1})", "cmd:a", "r2", "null"},
        {R"({"type":"cmd:a","requestId":"r1","requestId":null,"payload":1,"timestamp":1})", "cmd:a", std::nullopt, "1"},
        {R"({"payload":{"x":1},"type":"cmd:a","payload":{"y":2},"timestamp":1})", "cmd:a", std::nullopt, R"({"y":2})"},
        {R"({"type":"cmd:a","payload":"p","payload":{"k":1,"k":2},"timestamp":1})", "cmd:a", std::nullopt,
         R"({"k":1,"k":2})"},
    };
    for (const auto& c : cases) {
        const auto message = parse_envelope(c.frame);
        ASSERT_TRUE(message.has_value()) << c.frame;
        EXPECT_EQ(message->type, c.type) << c.frame;
        EXPECT_EQ(message->request_id, c.request_id) << c.frame;
        EXPECT_EQ(json::dump(message->payload), c.payload) << c.frame;
    }
}

TEST(Envelope, WritesCompactFramesInKeyOrder) {
    // "b" is added before "a" and must come out first, so the writer keeps insertion order and
    // does not sort. An absent request id leaves no key.
    WsMessage event{"worker:activity", std::nullopt, json::Value::object(), 42};
    event.payload["b"] = 1;
    event.payload["a"] = "x";
    EXPECT_EQ(to_frame(event), R"({"type":"worker:activity","payload":{"b":1,"a":"x"},"timestamp":42})");

    // Unlike the request id, a null payload is still written, as the parser needs the key to
    // accept the frame.
    WsMessage reply{"controller:x", "r9", nullptr, 1};
    EXPECT_EQ(to_frame(reply), R"({"type":"controller:x","requestId":"r9","payload":null,"timestamp":1})");

    // outbound_message fills in the current time in milliseconds and leaves the request id empty,
    // so a caller answering a command has to set the id itself.
    const WsMessage now = outbound_message("worker:gpu_stats", json::Value::object());
    EXPECT_FALSE(now.request_id.has_value());
    EXPECT_GT(now.timestamp, 1'700'000'000'000);
}

TEST(ControllerReplies, RegisterAckAndRejection) {
    // The release base keeps both trailing slashes, so code that joins a path to it must deal with
    // them.
    auto ack = json::read<ControllerRegisterAckPayload>(
        *json::parse(R"({"dataToken":"t","dataGatewayCert":null,"releaseBase":"https://c/r//","x":1})"));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->data_token, "t");
    EXPECT_FALSE(ack->data_gateway_cert.has_value());
    EXPECT_EQ(ack->release_base, "https://c/r//");

    // In array form the certificate comes first and the token second. All five positions are
    // given, with null for the empty ones; the two-element array below is refused, although an
    // object may leave keys out.
    auto positional = json::read<ControllerRegisterAckPayload>(*json::parse(R"(["c","t",null,null,null])"));
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->data_gateway_cert, "c");
    EXPECT_FALSE(json::read<ControllerRegisterAckPayload>(*json::parse(R"(["c","t"])")).has_value());

    // A payload that is not an object reads as a rejection with every key absent.
    const auto plain = read_register_rejected(json::Value("nope"));
    EXPECT_FALSE(plain.reason.has_value());
    EXPECT_FALSE(plain.type.has_value());
    // The function hands back a record directly, with no error to test for. A null leader_addr
    // does not disturb the other fields.
    const auto mismatch = read_register_rejected(*json::parse(
        R"({"type":"protocol_mismatch","expectedRevision":"e","leader_addr":null,"reason":"old"})"));
    EXPECT_EQ(mismatch.type, "protocol_mismatch");
    EXPECT_EQ(mismatch.expected_revision, "e");
    EXPECT_EQ(mismatch.reason, "old");
}

TEST(ControllerReplies, EvictionAdviceResponse) {
    // An empty list is a valid answer that allows nothing. The missing-key case below must
    // therefore fail, or a malformed reply would look the same as that answer.
    auto empty = json::read<CmdEvictionAdviceResponsePayload>(*json::parse(R"({"requestId":"r","allowed":[]})"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->allowed.empty());

    auto listed = json::read<CmdEvictionAdviceResponsePayload>(
        *json::parse(R"({"requestId":"r","allowed":[{"hfRepo":"a/b","revision":null},{"hfRepo":"c/d","revision":"main"}]})"));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->allowed.size(), 2u);
    EXPECT_FALSE(listed->allowed[0].revision.has_value());
    EXPECT_EQ(listed->allowed[1].revision, "main");

    auto missing = json::read<CmdEvictionAdviceResponsePayload>(*json::parse(R"({"requestId":"r"})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "missing field `allowed`");
}

TEST(ControllerReplies, GrantRefreshNeedsExactlyOneOfGrantAndError) {
    struct Case {
        const char* payload;
        bool accepted;
    };
    // Null counts as absent, so a reply with both keys null has neither and is refused. The texts
    // are all valid JSON, which means each refusal comes from the reader's own rules.
    const Case cases[] = {
        {R"({"requestId":"r","grant":"g"})", true},
        {R"({"requestId":"r","error":"denied"})", true},
        {R"({"requestId":"r","grant":"g","error":"denied"})", false},
        {R"({"requestId":"r"})", false},
        {R"({"requestId":"r","grant":null,"error":null})", false},
        {R"({"grant":"g"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_grant_refresh_response(*json::parse(c.payload)).has_value(), c.accepted) << c.payload;
    }
}

}  // namespace
}  // namespace tamber_worker::protocol
