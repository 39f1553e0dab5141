// Placing an error found in a parsed value back into its text: the positions
// every reader reports, and a cost that stays that of parsing whatever the
// shape of the text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "enrollment/enroll.hpp"
#include "enrollment/enroll_http.hpp"
#include "support/work_cost.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::json {
namespace {

struct LocateCase {
    const char* text;
    std::vector<std::size_t> path;  // outermost first
    bool at_key;
    const char* expected;
};

std::string located(const LocateCase& c) {
    ReadError error{"m", std::vector<std::size_t>(c.path.rbegin(), c.path.rend()), c.at_key, {}};
    locate(c.text, error);
    return error.text();
}

TEST(JsonLocate, PlacesValuesAndKeysAtTheirEnd) {
    const char* const nested = "[1, [2, 3], {\"a\": null}]";
    const char* const document = "{\n  \"a\": {\"b\": [true,\n   false]},\n  \"a\": 7\n}";
    const LocateCase cases[] = {
        {"42", {}, false, "m at line 1 column 2"},
        {"  42  ", {}, false, "m at line 1 column 4"},
        {"-1.5e3", {}, false, "m at line 1 column 6"},
        {"\"x\"", {}, false, "m at line 1 column 3"},
        {nested, {}, false, "m at line 1 column 24"},
        {nested, {0}, false, "m at line 1 column 2"},
        {nested, {1}, false, "m at line 1 column 10"},
        {nested, {1, 1}, false, "m at line 1 column 9"},
        {nested, {2, 0}, false, "m at line 1 column 22"},
        {nested, {2, 0}, true, "m at line 1 column 16"},
        {document, {0, 0, 1}, false, "m at line 3 column 8"},
        {document, {0, 0}, true, "m at line 2 column 11"},
        {document, {1}, true, "m at line 4 column 5"},
        {document, {1}, false, "m at line 4 column 8"},
        {"[[[[]]], 5]", {1}, false, "m at line 1 column 10"},
        {"[[[[]]], 5]", {0, 0, 0}, false, "m at line 1 column 5"},
        // Paths the text does not hold leave the message without a position.
        {nested, {3}, false, "m"},
        {nested, {0, 0}, false, "m"},
        {nested, {1}, true, "m"},
        {"{\"a\": 1}", {}, true, "m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(located(c), c.expected) << c.text;
    }
}

// A container on the path after many siblings, each with deep content of its
// own, is still found (the siblings' children never count as the path's).
TEST(JsonLocate, SkipsSiblingsOfAnyDepth) {
    std::string text = "{\"x\": [";
    for (int i = 0; i < 50; ++i) text += "[[[{\"k\": [1, 2, 3]}]]], ";
    text += "{\"k\": [4, \n5]}]}";
    const LocateCase value{text.c_str(), {0, 50, 0, 1}, false, "m at line 2 column 1"};
    EXPECT_EQ(located(value), value.expected);
    const LocateCase key{text.c_str(), {0, 50, 0}, true, "m at line 1 column 1211"};
    EXPECT_EQ(located(key), key.expected);
}

// ---------------------------------------------------------------------------
// Cost

using test_support::Cost;
using test_support::cheapest_of_two;

// An enrollment reply of the largest size read: it parses, nests deep, and the
// error lies in a container that ends only at the end of the text.
std::string deep_wide_reply() {
    constexpr std::size_t kDepth = 127;
    std::string text(kDepth, '[');
    const std::size_t elements = (enrollment::kEnrollmentResponseBudget - 2 * kDepth - 1) / 2;
    text.reserve(enrollment::kEnrollmentResponseBudget);
    for (std::size_t i = 0; i < elements; ++i) text += "0,";
    text += "0";
    text.append(kDepth, ']');
    return text;
}

TEST(JsonLocate, DeepWideReplyCostsAboutWhatParsingCosts) {
    const std::string body = deep_wide_reply();
    ASSERT_LE(body.size(), enrollment::kEnrollmentResponseBudget);

    // The reader's answer is unchanged: the first element of the outer
    // sequence is not a string, and its sequence ends one byte before the text.
    const auto refused = enrollment::check_ca_pin(body, "pin");
    ASSERT_FALSE(refused.has_value());
    const std::string expected_head =
        fmt::format("enroll response: invalid type: sequence, expected a string at line 1 column {} — body=[[[",
                    body.size() - 1);
    EXPECT_EQ(refused.error().text.substr(0, expected_head.size()), expected_head);

    const Cost parsing = cheapest_of_two([&] { (void)parse(body); });
    const Cost reading = cheapest_of_two([&] { (void)enrollment::check_ca_pin(body, "pin"); });
    ASSERT_GE(parsing.peak_growth_kib, 0);
    ASSERT_GE(reading.peak_growth_kib, 0);
    RecordProperty("parse_kib", static_cast<int>(parsing.peak_growth_kib));
    RecordProperty("read_kib", static_cast<int>(reading.peak_growth_kib));
    RecordProperty("parse_ms", static_cast<int>(parsing.cpu_seconds * 1000));
    RecordProperty("read_ms", static_cast<int>(reading.cpu_seconds * 1000));
    // Reading parses once and walks the text once more; a few times parsing
    // alone leaves room for the error text (which quotes the body) and noise.
    EXPECT_LE(reading.peak_growth_kib, 3 * parsing.peak_growth_kib + 16 * 1024)
        << "parse " << parsing.peak_growth_kib << " KiB, read " << reading.peak_growth_kib << " KiB";
    EXPECT_LE(reading.cpu_seconds, 4 * parsing.cpu_seconds + 0.05)
        << "parse " << parsing.cpu_seconds << " s, read " << reading.cpu_seconds << " s";
}

}  // namespace
}  // namespace tamber_worker::json
