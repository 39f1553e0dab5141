// Table-driven reading of records: each case is JSON text and the expected
// outcome, "ok" or the reader's message. Records are read from the parsed
// value, as the command handlers read the envelope's payload.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/json_record.hpp"

namespace tamber_worker::protocol::testing {

struct Case {
    std::string_view input;
    std::string_view outcome;
};

template <class T>
std::string outcome_of(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return "unparsable: " + value.error().text();
    auto record = json::read<T>(*value);
    return record ? "ok" : record.error().text();
}

template <class T>
void expect_outcomes(std::span<const Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_of<T>(c.input), c.outcome) << c.input;
    }
}

// Reads a record that must read.
template <class T>
T read_ok(std::string_view text) {
    auto record = json::read_text<T>(text);
    EXPECT_TRUE(record.has_value()) << text << ": " << (record ? "" : record.error().text());
    return record ? std::move(*record) : T{};
}

}  // namespace tamber_worker::protocol::testing
