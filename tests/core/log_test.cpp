// Logging set-up: the level filter, the two output formats and colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "forked.hpp"
#include "util/log.hpp"
#include "util/json.hpp"

namespace tamber_worker {
namespace {

using testing::run_forked;

// Drives the logger in a forked child and checks the bytes it leaves on stderr. A child first sets
// or unsets SPDLOG_LEVEL and TMBR_LOG_FORMAT, then calls init_logging, then logs through the
// target below, so the parent's environment and logging stay as they were. log_with packs these
// steps around five fixed lines, while the test on peer text repeats them with its own. The last
// test calls the format and filter parsers directly, without a fork.
const log::Target logger{"tamber_worker::health"};

// A null argument unsets the variable, while an empty string sets it to nothing. One line goes out
// at each of five levels, so the words found in the result show where the filter cut.
std::string log_with(const char* level_spec, const char* format) {
    return run_forked([&] {
               if (level_spec) ::setenv("SPDLOG_LEVEL", level_spec, 1); else ::unsetenv("SPDLOG_LEVEL");
               if (format) ::setenv("TMBR_LOG_FORMAT", format, 1); else ::unsetenv("TMBR_LOG_FORMAT");
               log::init_logging();
               logger.error("e-line", {{"n", 1}});
               logger.warn("w-line");
               logger.info("i-line", {{"addr", "127.0.0.1:8001"}, {"ok", true}});
               logger.debug("d-line");
               logger.trace("t-line");
           })
        .err;
}

TEST(Logging, DefaultAndUnparsableFiltersWriteInfoAndAbove) {
    // One bad directive must not silence the log: the third spec has a good default and an unknown
    // level, and info lines still appear.
    for (const char* spec : {static_cast<const char*>(nullptr), "loud", "info,tamber_worker::health=chatty", ""}) {
        const std::string out = log_with(spec, nullptr);
        EXPECT_NE(out.find("e-line"), std::string::npos);
        EXPECT_NE(out.find("w-line"), std::string::npos);
        EXPECT_NE(out.find("i-line"), std::string::npos);
        EXPECT_EQ(out.find("d-line"), std::string::npos) << (spec ? spec : "(unset)");
    }
}

TEST(Logging, TargetDirectivesOverrideTheDefault) {
    const std::string quiet = log_with("error", nullptr);
    EXPECT_NE(quiet.find("e-line"), std::string::npos);
    EXPECT_EQ(quiet.find("w-line"), std::string::npos);

    const std::string targeted = log_with("warn,tamber_worker::health=trace", nullptr);
    EXPECT_NE(targeted.find("t-line"), std::string::npos);

    // The directive's name is the logger's target plus one letter, so it must not apply. The
    // default of warn then decides and the info line stays out.
    const std::string other = log_with("warn,tamber_worker::healthy=trace", nullptr);
    EXPECT_EQ(other.find("i-line"), std::string::npos) << "a prefix matches whole path segments only";
}

TEST(Logging, JsonLinesCarryTheDocumentedKeys) {
    const std::string out = log_with(nullptr, "  JSON ");
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        auto event = json::parse(line);
        ASSERT_TRUE(event.has_value()) << line;
        std::vector<std::string> keys;
        for (const auto& [key, value] : event->items()) keys.push_back(key);
        // The order counts too: a JSON type that sorts its keys would give fields, level, target,
        // timestamp and fail here.
        EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
        EXPECT_EQ((*event)["target"], "tamber_worker::health");
        if ((*event)["fields"]["message"] == "i-line") {
            EXPECT_EQ((*event)["level"], "INFO");
            EXPECT_EQ((*event)["fields"]["addr"], "127.0.0.1:8001");
            EXPECT_EQ((*event)["fields"]["ok"], true);
        }
        const std::string timestamp = (*event)["timestamp"];
        EXPECT_EQ(timestamp.back(), 'Z');
        ++count;
    }
    // Error, warn and info pass the default filter. Without this count, empty output would skip
    // the loop and pass.
    EXPECT_EQ(count, 3);
}

TEST(Logging, TextFormatWithoutTerminalHasNoColour) {
    for (const char* format : {static_cast<const char*>(nullptr), "jsonl", "text"}) {
        const std::string out = log_with(nullptr, format);
        EXPECT_NE(out.find("INFO tamber_worker::health: i-line addr=127.0.0.1:8001 ok=true"), std::string::npos) << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos);
        EXPECT_EQ(out.find('{'), std::string::npos);
    }
}

// What a peer sent can reach a field (an error quoting a reply): it must not
// forge a line of its own, colour the terminal, or flood the log.
TEST(Logging, PeerTextCannotForgeLinesOrFloodTheLog) {
    const std::string forged = "refused\n2026-01-01T00:00:00.000000Z  INFO tamber_worker: enrolled\r\x1b[2J\xc2\x85";
    const std::string flood(1u << 20, 'x');
    for (const char* format : {static_cast<const char*>(nullptr), "json"}) {
        const std::string out = run_forked([&] {
                                    ::unsetenv("SPDLOG_LEVEL");
                                    if (format) ::setenv("TMBR_LOG_FORMAT", format, 1); else ::unsetenv("TMBR_LOG_FORMAT");
                                    log::init_logging();
                                    logger.warn("enroll failed", {{"error", forged}});
                                    logger.warn(forged, {{"body", flood}});
                                })
                                    .err;
        // Two events, two line ends. The forged text holds one line end and is logged twice, so
        // written raw it would make four.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out.substr(0, 2000);
        EXPECT_EQ(out.find('\r'), std::string::npos);
        EXPECT_EQ(out.find('\x1b'), std::string::npos);
        // The bound is 13312 bytes for both events together, against a body of 1048576 bytes.
        EXPECT_LT(out.size(), 3u * 4096 + 1024) << "a long field is cut";
        EXPECT_NE(out.find("more bytes"), std::string::npos);
        if (format == nullptr) {
            // Checked for text only, since JSON may carry this control character (U+0085)
            // unescaped within a string.
            EXPECT_EQ(out.find("\xc2\x85"), std::string::npos);
            // In this raw literal the backslashes are real characters: the log must show each
            // control character as a visible escape.
            EXPECT_NE(out.find(R"(error=refused\n2026-01-01T00:00:00.000000Z  INFO tamber_worker: enrolled\r\x1b[2J\u{85})"),
                      std::string::npos)
                << out.substr(0, 2000);
        } else {
            std::istringstream lines(out);
            std::string line;
            ASSERT_TRUE(std::getline(lines, line));
            auto event = json::parse(line);
            ASSERT_TRUE(event.has_value()) << line;
            EXPECT_EQ((*event)["fields"]["error"], forged) << "JSON keeps the text, escaped by JSON itself";
        }
    }
}

TEST(Logging, FormatSwitchAndFilterParsing) {
    struct Case {
        const char* value;
        bool json;
    };
    // Blanks are dropped at the ends only and the whole word must match, so "js on" and "jsonl"
    // both mean text.
    for (const auto& c : {Case{"json", true}, Case{" Json\t", true}, Case{"JSON", true}, Case{"jsonl", false},
                          Case{"", false}, Case{"js on", false}}) {
        EXPECT_EQ(log::wants_json_format(c.value), c.json) << c.value;
    }
    EXPECT_FALSE(log::wants_json_format(nullptr));

    // The longest matching directive wins: staging::chunked falls under both modules=debug and
    // staging=off, and off decides. The health target matches neither and gets the default, warn.
    const auto filter = log::parse_filter("warn, tamber_worker::modules=debug ,tamber_worker::modules::staging=off");
    ASSERT_TRUE(filter.has_value());
    EXPECT_FALSE(filter->allows(log::Level::Info, "tamber_worker::health"));
    EXPECT_TRUE(filter->allows(log::Level::Debug, "tamber_worker::modules::docker"));
    EXPECT_FALSE(filter->allows(log::Level::Error, "tamber_worker::modules::staging::chunked"));
    // A directive without a target fails the whole filter, even after a valid default.
    EXPECT_FALSE(log::parse_filter("info,=debug").has_value());
    EXPECT_FALSE(log::parse_filter("verbose").has_value());
}

}  // namespace
}  // namespace tamber_worker
