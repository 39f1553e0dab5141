/*
 * Checks how the benchmark harness is found, verified against its signature and copied for
 * running, with keys and signatures from the real minisign program. Environment variables point
 * the search and copy folders into a scratch directory. A test installs signed files or sets
 * server routes, resolves the harness, and reads the returned copy or the error. The final tests
 * call the copying step directly with their own folder lists. Without a usable minisign the whole
 * fixture is skipped.
 */
#include "bench/harness_binary.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bench_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/loopback_http.hpp"

namespace tamber_worker::bench {
namespace {

namespace fs = std::filesystem;
using bench_testing::MinisignSigner;
using bench_testing::read_all;
using testing::write_text;

class BenchHarnessBinary : public ::testing::Test {
protected:
    void SetUp() override {
        if (!signer.ok()) GTEST_SKIP() << "minisign is not installed";
        // Values inherited from the surrounding shell would redirect the search, so they are
        // cleared before the scratch paths are set.
        for (const char* name : {"TMBR_BENCH_BIN", "TMBR_BENCH_SIG", "TMBR_BENCH_EXEC_DIR"}) env.unset(name);
        env.set("TMBR_BENCH_DIR", (root / "lib").string());
        // Unlike lib, this folder is not created here, so resolving has to create it when it is
        // absent.
        env.set("TMBR_BENCH_EXEC_DIR", (root / "exec").string());
        fs::create_directories(root / "lib");
    }

    // A harness file with its signature beside it.
    fs::path install(const std::string& name, const std::string& content, bool legacy = false) {
        const fs::path path = root / "lib" / name;
        write_text(path, content);
        // The signature covers the content at this moment. A test that rewrites the file
        // afterwards is left with a signature that no longer matches.
        signer.sign(path, legacy);
        return path;
    }

    std::expected<fs::path, std::string> resolve(std::optional<std::string> endpoint = std::nullopt) {
        // Without an endpoint nothing can be downloaded, so a failed local search shows up as an
        // error instead of being covered by a fetch.
        return resolve_bench_binary_now(signer.public_key(), {.release_endpoint = std::move(endpoint), .runtime_dir = root / "run"});
    }

    MinisignSigner signer;
    testing::TempDir root;
    testing::ScopedEnv env;
};

TEST_F(BenchHarnessBinary, FindsTheHarnessInItsOrderAndCopiesTheVerifiedBytes) {
    // The newest fetched name in byte order, its signature beside it.
    install("tamber-bench-1.10.0", "#!/bin/sh\necho 1.10\n");
    // After the common "1." the names differ in '2' against '1', so 1.2.0 sorts after 1.10.0 in
    // byte order and is chosen. It carries a legacy signature, so that format has to verify too.
    install("tamber-bench-1.2.0", "#!/bin/sh\necho 1.2\n", true);
    fs::create_directory(root / "lib" / "tamber-bench");  // a directory is not the harness
    auto copy = resolve();
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(read_all(*copy), "#!/bin/sh\necho 1.2\n");
    EXPECT_EQ(copy->parent_path(), root / "exec");
    EXPECT_TRUE(copy->filename().string().starts_with("tamber-bench.verified."));
    EXPECT_EQ(testing::mode_of(*copy), 0700u);

    // The installed name beats the fetched ones.
    fs::remove(root / "lib" / "tamber-bench");
    install("tamber-bench", "#!/bin/sh\necho installed\n");
    copy = resolve();
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(read_all(*copy), "#!/bin/sh\necho installed\n");

    // TMBR_BENCH_BIN beats both; an empty value counts as unset.
    const fs::path own = root / "own-harness";
    write_text(own, "#!/bin/sh\necho own\n");
    // The signature is written under another name than the default one, so only TMBR_BENCH_SIG can
    // lead to it.
    signer.sign(own, false, root / "own.sig");
    env.set("TMBR_BENCH_BIN", own.string());
    env.set("TMBR_BENCH_SIG", (root / "own.sig").string());
    copy = resolve();
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(read_all(*copy), "#!/bin/sh\necho own\n");
    env.set("TMBR_BENCH_BIN", "");
    // This variable also applies to an installed harness, so leaving it set would check the
    // installed file against the signature of the other one.
    env.unset("TMBR_BENCH_SIG");
    copy = resolve();
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(read_all(*copy), "#!/bin/sh\necho installed\n");
}

TEST_F(BenchHarnessBinary, RefusesWithoutKeySignatureOrMatchingSignature) {
    const auto path = install("tamber-bench", "#!/bin/sh\necho hi\n");
    // A correctly signed harness is installed at this point, so the missing key alone causes the
    // refusal.
    EXPECT_EQ(resolve_bench_binary_now(std::nullopt, {}).error(),
              "bench execution refused: no signing key embedded (fail-closed)");

    // Only the content is replaced; the signature beside it still belongs to the earlier bytes.
    write_text(path, "#!/bin/sh\necho tampered\n");
    const auto tampered = resolve();
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(tampered.error(), "bench signature verification failed: signature verification failed");

    fs::remove(path.string() + ".minisig");
    const auto unsigned_harness = resolve();
    ASSERT_FALSE(unsigned_harness.has_value());
    EXPECT_TRUE(unsigned_harness.error().starts_with("bench signature " + path.string() + ".minisig missing (fail-closed): "))
        << unsigned_harness.error();

    // A signature named explicitly but absent gives a different error than one missing beside the
    // harness.
    env.set("TMBR_BENCH_SIG", (root / "absent.sig").string());
    EXPECT_TRUE(resolve().error().starts_with("cannot read signature " + (root / "absent.sig").string() + ": "));
    env.set("TMBR_BENCH_BIN", (root / "absent").string());
    EXPECT_TRUE(resolve().error().starts_with("cannot read " + (root / "absent").string() + ": "))
        << "a named harness that cannot be read is not fetched instead";
    // The exec folder may not exist at all. Either way, each refusal above must have come before
    // the copying step.
    EXPECT_TRUE(!fs::exists(root / "exec") || fs::is_empty(root / "exec")) << "nothing was copied";
}

TEST_F(BenchHarnessBinary, FetchesFromTheReleaseEndpointWhenNothingIsInstalled) {
    const std::string harness = "#!/bin/sh\necho fetched\n";
    testing::LoopbackHttpServer server({.status = 404});
    server.set_route("/r/tamber-bench", {.body = harness});
    server.set_route("/r/tamber-bench.minisig", {.body = signer.signature_of(harness, false)});
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/r";

    // The lib folder is empty and no endpoint is given, so both sources are exhausted.
    EXPECT_EQ(resolve().error(), "no controller release endpoint to fetch tamber-bench from");
    auto copy = resolve(endpoint);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(read_all(*copy), harness);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "lib"), fs::directory_iterator()), 0)
        << "a fetched harness is kept nowhere but in the copy";

    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the signature is refused as text before it
    // is checked against the harness.
    server.set_route("/r/tamber-bench.minisig", {.body = std::string("\xff\xfe not text")});
    EXPECT_EQ(resolve(endpoint).error(), "signature not UTF-8: " + endpoint + "/tamber-bench.minisig");
    // The right key made this signature, but for different content, so a genuine signature alone
    // is not enough.
    server.set_route("/r/tamber-bench.minisig", {.body = signer.signature_of("other bytes", true)});
    EXPECT_EQ(resolve(endpoint).error(), "bench signature verification failed: signature verification failed");
    server.set_route("/r/tamber-bench.minisig", {.status = 404});
    // The harness itself is still served. Without its signature it must not be used.
    EXPECT_EQ(resolve(endpoint).error(), "download " + endpoint + "/tamber-bench.minisig: HTTP 404");
}

TEST_F(BenchHarnessBinary, TheCopyIsAFreshPrivateFileNeverWrittenThroughAPlantedLink) {
    testing::ScopedUmask umask(0777);
    const fs::path exec = root / "exec";
    fs::create_directories(exec);
    // A link at every name the copy could take in the next seconds, each to a
    // file the worker must not touch.
    const fs::path victim = root / "victim";
    write_text(victim, "precious");
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Covers the suffixes from now_ms up to now_ms + 2999, so the copy has to be named within
    // those three seconds for a link to be in its way.
    for (std::int64_t ms = now_ms; ms < now_ms + 3000; ++ms) {
        fs::create_symlink(victim, exec / ("tamber-bench.verified." + std::to_string(ms)));
    }
    auto copy = write_verified_copy("#!/bin/sh\n", {exec});
    ASSERT_TRUE(copy.has_value()) << copy.error();
    // Had the write followed a link, this file would now hold the script.
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(*copy));
    EXPECT_EQ(read_all(*copy), "#!/bin/sh\n");
    EXPECT_EQ(testing::mode_of(*copy), 0700u) << "the umask does not narrow the copy's mode";
}

TEST_F(BenchHarnessBinary, AnUnusableStagingDirectoryFallsToTheNext) {
    const fs::path blocked = root / "blocked";
    write_text(blocked, "a file where a directory should be");
    // The parent of the first candidate is a regular file, so that folder cannot be created. The
    // second does not exist yet and has to be made.
    auto copy = write_verified_copy("bytes", {blocked / "sub", root / "second"});
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(copy->parent_path(), root / "second");
    const auto failed = write_verified_copy("bytes", {blocked / "sub"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("cannot create " + (blocked / "sub").string() + ": ")) << failed.error();
    // With no candidates there is no earlier error to pass on, so an empty list has a message of
    // its own.
    EXPECT_EQ(write_verified_copy("bytes", {}).error(), "no stage dir candidate");

}

}  // namespace
}  // namespace tamber_worker::bench
