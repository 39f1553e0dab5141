/*
 * Stages prompt corpora into a scratch directory with two roots, with a loopback HTTP server
 * standing in for the release endpoint. A test plants copies on disk or sets routes, calls the
 * staging, then compares the returned folder or error text. The server's request count tells a
 * copy found on the host from a download. Copies are looked for in a folder named after the first
 * 16 hex digits of the corpus hash. One test without the fixture checks how the list of roots
 * follows from the environment.
 */
#include "bench/corpus.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bench_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/loopback_http.hpp"
#include "util/hashing.hpp"

namespace tamber_worker::bench {
namespace {

namespace fs = std::filesystem;
using bench_testing::read_all;
using testing::write_text;

const std::string kCorpus = "{\"prompt\":\"hello\"}\n{\"prompt\":\"world\"}\n";

std::string digest_of(const std::string& bytes) { return util::to_hex(util::sha256(bytes)); }

class BenchCorpus : public ::testing::Test {
protected:
    // The order matters: the tests expect a fetched corpus in the first root and the second to
    // serve as fallback. The fixture creates neither folder.
    std::vector<fs::path> roots() const { return {root / "first", root / "second"}; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/r"; }
    std::expected<fs::path, std::string> stage(const protocol::CorpusSpec& spec, std::string_view profile,
                                               bool with_endpoint = true) {
        return stage_prompt_corpus_now(spec, profile, roots(),
                                       with_endpoint ? std::optional(endpoint()) : std::nullopt);
    }

    testing::TempDir root;
    // A route that a test has not set answers 404, so an unplanned fetch cannot pass for a
    // successful one.
    testing::LoopbackHttpServer server{{.status = 404}};
    // Must stay above hash16, because members are initialised in declaration order and hash16 is
    // cut from this string.
    const std::string digest = digest_of(kCorpus);
    const std::string hash16 = digest.substr(0, 16);
};

TEST_F(BenchCorpus, ChecksTheHashBeforeTheProfileName) {
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    write_text(root / "x", "");
    fs::create_directories(root / "second" / hash16);
    write_text(root / "second" / hash16 / "chat_short.jsonl", kCorpus);
    // The hash arrives in upper case with blanks around it, yet must match the folder named in
    // lower case. Passing false withholds the endpoint, so only the disk can supply the copy.
    auto staged = stage({.sha256 = "  " + upper + "\n"}, "chat_short", false);
    ASSERT_TRUE(staged.has_value()) << staged.error();
    EXPECT_EQ(*staged, root / "second" / hash16) << "a valid copy in any root, no network";
    EXPECT_TRUE(server.requests().empty());

    // Both arguments are bad here: 63 digits instead of 64, and an invalid name. The hash error
    // must win.
    const std::string short_hash = digest.substr(0, 63);
    EXPECT_EQ(stage({.sha256 = short_hash}, "Bad-Name").error(),
              "controller sent a malformed corpus sha256 (" + short_hash + ")");
    EXPECT_EQ(stage({.sha256 = std::string(64, 'g')}, "x").error(),
              "controller sent a malformed corpus sha256 (" + std::string(64, 'g') + ")");
    // With a valid hash the name itself is judged. It becomes part of a file path, so separators
    // and dots must not get through.
    for (const char* bad : {"Chat", "chat-short", "", "a/b", ".."}) {
        EXPECT_EQ(stage({.sha256 = digest}, bad).error(), std::string("invalid corpus profile name (") + bad + ")");
    }
}

TEST_F(BenchCorpus, FetchesAMissingOrChangedCopyAndStoresItWhole) {
    server.set_route("/r/corpus/chat_short.jsonl", {.body = kCorpus});
    EXPECT_EQ(stage({.sha256 = digest}, "chat_short", false).error(),
              "corpus chat_short.jsonl not staged locally and no controller release endpoint to fetch it from");

    // A copy whose content changed on disk is passed over, kept, and replaced by the fetch.
    fs::create_directories(root / "first" / hash16);
    // The folder name matches the hash but the content does not, so a hit has to be decided by
    // hashing the file.
    write_text(root / "first" / hash16 / "chat_short.jsonl", "changed");
    auto staged = stage({.sha256 = digest}, "chat_short");
    ASSERT_TRUE(staged.has_value()) << staged.error();
    EXPECT_EQ(*staged, root / "first" / hash16);
    EXPECT_EQ(read_all(*staged / "chat_short.jsonl"), kCorpus);
    EXPECT_EQ(std::distance(fs::directory_iterator(*staged), fs::directory_iterator()), 1) << "no temporary file left";
    EXPECT_EQ(server.requests().size(), 1u);

    // Now valid on the host: no second fetch.
    ASSERT_TRUE(stage({.sha256 = digest}, "chat_short").has_value());
    EXPECT_EQ(server.requests().size(), 1u);

    // Content that differs from the hash is refused and stored nowhere.
    server.set_route("/r/corpus/long_ctx.jsonl", {.body = "something else"});
    // The route serves other bytes than the ones hashed here, so the download itself succeeds and
    // only the comparison fails.
    const std::string other = digest_of("expected");
    EXPECT_EQ(stage({.sha256 = other}, "long_ctx").error(),
              "corpus long_ctx.jsonl download hash mismatch (expected " + other + ", got " + digest_of("something else") +
                  ") — refusing to bench on a divergent corpus");
    EXPECT_FALSE(fs::exists(root / "first" / other.substr(0, 16) / "long_ctx.jsonl"));

    // The download is bounded by the announced size.
    EXPECT_TRUE(stage({.sha256 = other, .size = 4}, "long_ctx").error().find("cap is 4") != std::string::npos);
}

TEST_F(BenchCorpus, AFirstRootThatCannotTakeTheFileFallsToTheNext) {
    server.set_route("/r/corpus/chat_short.jsonl", {.body = kCorpus});
    // A regular file in place of the root makes creating a folder below it fail, even for a user
    // whom permission bits would not stop.
    write_text(root / "first", "a file, not a directory");
    auto staged = stage({.sha256 = digest}, "chat_short");
    ASSERT_TRUE(staged.has_value()) << staged.error();
    EXPECT_EQ(*staged, root / "second" / hash16);
    EXPECT_EQ(read_all(*staged / "chat_short.jsonl"), kCorpus);

    const auto failed = stage_prompt_corpus_now({.sha256 = digest_of("x")}, "p", {root / "first"}, std::nullopt);
    EXPECT_FALSE(failed.has_value());
    server.set_route("/r/corpus/p.jsonl", {.body = "x"});
    // The served body matches the hash, so storing is the only step that can fail, and with a
    // single root its error reaches the caller.
    const auto blocked = stage_prompt_corpus_now({.sha256 = digest_of("x")}, "p", {root / "first"}, endpoint());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("cannot create " + (root / "first" / digest_of("x").substr(0, 16)).string()))
        << blocked.error();
}

TEST_F(BenchCorpus, HostCopiesThatAreNoRegularFileOrTooLargeAreNotRead) {
    server.set_route("/r/corpus/chat_short.jsonl", {.body = kCorpus});
    fs::create_directories(root / "first" / hash16);
    fs::create_directories(root / "second" / hash16);
    // A FIFO would block a plain read forever; a copy larger than the cap is
    // not read into memory.
    ASSERT_EQ(::mkfifo((root / "first" / hash16 / "chat_short.jsonl").c_str(), 0600), 0);
    write_text(root / "second" / hash16 / "chat_short.jsonl", kCorpus);
    // The corpus is 38 bytes, so the cap is 37. The copy on disk is refused, one fetch is tried,
    // and that is over the cap as well.
    auto staged = stage({.sha256 = digest, .size = kCorpus.size() - 1}, "chat_short");
    EXPECT_FALSE(staged.has_value()) << "the valid copy is over the cap, the fetch too";
    EXPECT_EQ(server.requests().size(), 1u);
    // A cap equal to the file size admits it. The request count stays at one because the second
    // root now serves the copy.
    staged = stage({.sha256 = digest, .size = kCorpus.size()}, "chat_short");
    ASSERT_TRUE(staged.has_value()) << staged.error();
    EXPECT_EQ(*staged, root / "second" / hash16) << "the FIFO was passed over";
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(BenchCorpusRoots, TheConfiguredRootAloneElseStateThenRuntime) {
    testing::ScopedEnv env;
    env.unset("TMBR_BENCH_CORPUS_DIR");
    EXPECT_EQ(corpus_roots("/run/tamber"),
              (std::vector<fs::path>{"/var/lib/tamber/prompt-corpus", "/run/tamber/prompt-corpus"}));
    // The configured path replaces both defaults and is used as given, without a prompt-corpus
    // folder appended.
    env.set("TMBR_BENCH_CORPUS_DIR", "/srv/corpus");
    EXPECT_EQ(corpus_roots("/run/tamber"), std::vector<fs::path>{"/srv/corpus"});
}

}  // namespace
}  // namespace tamber_worker::bench
