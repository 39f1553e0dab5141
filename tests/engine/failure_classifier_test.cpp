/*
 * Checks how the text of a failed engine launch becomes a failure class. The recipe's patterns are
 * tried first, in list order, and a built-in out-of-memory pattern comes after them. A match
 * carries the class, the id of the recipe pattern (none for the built-in one) and the log line it
 * was found on, which evidence_line cuts from the match offset.
 */
#include "engine/failure_classifier.hpp"

#include <gtest/gtest.h>

namespace tamber_worker::engine {
namespace {

using protocol::FailureClass;
using protocol::FailurePattern;

// The length limit is inclusive: 64 characters pass and 65 fail. Letters outside ASCII are refused
// along with capitals.
TEST(FailurePatternId, AcceptsLowerCaseWordsWithPunctuationAfterTheFirstCharacter) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"oom-1.a_b", true}, {"9", true},         {std::string(64, 'a'), true}, {"", false},
        {"-oom", false},     {".oom", false},     {"Oom", false},               {std::string(65, 'a'), false},
        {"o o", false},      {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_pattern_id(c.id), c.valid) << c.id;
}

TEST(EvidenceLine, TakesTheTrimmedLineOfTheOffsetCutToThreeHundredCharacters) {
    const std::string text = "first\nsecond\n\t  third line  \r\nlast";
    // The offset points inside the word "third", so the line has to be searched for in both
    // directions. Tabs, spaces and the carriage return around it are trimmed.
    EXPECT_EQ(evidence_line(text, text.find("third") + 2), "third line");
    EXPECT_EQ(evidence_line(text, 0), "first");
    // An offset equal to the text's size is allowed and belongs to the last line.
    EXPECT_EQ(evidence_line(text, text.size()), "last");

    std::string long_line;
    for (int i = 0; i < 1000; ++i) long_line += "\xc3\xa9";  // two bytes, one character each
    // The cut counts characters, not bytes: 300 characters of two bytes are 600 bytes. It runs
    // from the start of the line, even though the offset lies at byte 500.
    EXPECT_EQ(evidence_line(long_line, 500), long_line.substr(0, 600));
}

TEST(ClassifyEngineFailure, RecipePatternsInListOrderThenTheBuiltInPattern) {
    const std::string log = "loading weights\nValueError: unknown quantization\nCUDA OUT OF MEMORY while allocating\n";
    const std::vector<FailurePattern> patterns{
        {"bad id", FailureClass::EngineArg, "loading"},           // skipped: id
        {"empty", FailureClass::EngineArg, ""},                   // skipped: empty
        {"broken", FailureClass::EngineArg, "(unclosed"},         // skipped: does not compile
        {"too-long", FailureClass::EngineArg, std::string(513, 'a')},
        {"memory", FailureClass::Oom, "out of memory"},           // matches later in the text, but first in the list
        {"quant", FailureClass::UnsupportedQuant, "unknown quantization"},
    };
    // "bad id" would match the first log line if its id were not checked. The match ignores case,
    // while the evidence keeps the log's own spelling.
    const auto match = classify_engine_failure(patterns, log);
    ASSERT_TRUE(match);
    EXPECT_EQ(*match, (FailureMatch{"CUDA OUT OF MEMORY while allocating", "memory", FailureClass::Oom}));

    // The log also holds the out-of-memory line, but a recipe pattern that matches wins over the
    // built-in one.
    const auto second = classify_engine_failure(std::span(patterns).last(1), log);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (FailureMatch{"ValueError: unknown quantization", "quant", FailureClass::UnsupportedQuant}));
}

TEST(ClassifyEngineFailure, OnlyTheFirstThirtyTwoPatternsAreTried) {
    std::vector<FailurePattern> patterns(32, FailurePattern{"nothing", FailureClass::ModelLoad, "never-there"});
    patterns.push_back({"late", FailureClass::ModelLoad, "weights"});
    // "weights" is in the text, but its pattern is the 33rd entry, and the built-in pattern finds
    // nothing here.
    EXPECT_FALSE(classify_engine_failure(patterns, "bad weights"));
    const auto builtin = classify_engine_failure(patterns, "bad weights\nOOM killer");
    ASSERT_TRUE(builtin);
    EXPECT_EQ(*builtin, (FailureMatch{"OOM killer", std::nullopt, FailureClass::Oom}));
}

// "room" and "zoom" contain "oom" inside a longer word, and "memoryless" runs on past "memory", so
// none of them counts. Two spaces between the words also prevent a match.
TEST(ClassifyEngineFailure, TheBuiltInPatternWantsWholeWords) {
    const struct {
        const char* text;
        std::optional<std::string> evidence;
    } cases[] = {
        {"torch: Out Of GPU Memory", "torch: Out Of GPU Memory"},
        {"error: oom", "error: oom"},
        {"the room is full", std::nullopt},
        {"zoom out of memoryless", std::nullopt},
        {"out of  memory", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto match = classify_engine_failure({}, c.text);
        ASSERT_EQ(match.has_value(), c.evidence.has_value()) << c.text;
        if (match) {
            EXPECT_EQ(match->evidence_line, *c.evidence);
            EXPECT_EQ(match->failure_class, FailureClass::Oom);
            EXPECT_FALSE(match->pattern_id);
        }
    }
}

}  // namespace
}  // namespace tamber_worker::engine
