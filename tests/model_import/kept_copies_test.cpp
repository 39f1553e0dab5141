// What an import keeps between attempts, and when it says a model is
// already there: another local user's folder (uid 65534) that claims the
// repository and revision of a public model leaves nothing the operator's
// import of the real model takes up, whether that user's import failed, was
// cancelled or completed; a copy continues only from its own source's bytes;
// the hub's copy counts as present only with the source's bytes; and a
// repository with empty files imports.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache/foreign_staging.hpp"
#include "cache/staging_area.hpp"
#include "model_import/import_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/their_import_ends.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using foreign_staging::give_to;
using foreign_staging::kOtherUser;
using import_fixture::ImportFixture;
using import_fixture::sha256sum_of;
using protocol::ImportMode;
using test_support::write_text_file;

constexpr std::string_view kKeptWeights = "model.safetensors";
// Large enough that an import is caught while it copies the weights.
constexpr std::size_t kKeptWeightsBytes = 64u * 1024 * 1024;
constexpr std::uint64_t kCaughtAtBytes = 4u * 1024 * 1024;
constexpr std::string_view kCancelledText = "Model folder import cancelled by the operator";

class KeptCopiesTest : public ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        open_sources_to_other_users();
    }

    [[nodiscard]] fs::path area() const { return hub() / cache::kStagingAreaName; }
    [[nodiscard]] fs::path published(std::string_view file) const {
        return hub() / "models--org--plain" / "snapshots" / test_support::kRevisionA / file;
    }

    // A hub folder `name` among the sources holding "org/plain" at the
    // public revision: its config and its weights, `fill` repeated.
    fs::path make_source(const std::string& name, std::string_view config, char fill) {
        fs::remove_all(sources() / name);
        test_support::HubRepo repo(sources() / name / "hub", "models--org--plain");
        repo.add_linked_file("config.json", config);
        repo.add_linked_file(std::string(kKeptWeights), std::string(kKeptWeightsBytes, fill));
        return sources() / name;
    }
    static fs::path weights_of(const fs::path& source) {
        return fs::canonical(source / "hub" / "models--org--plain" / "snapshots" / test_support::kRevisionA / kKeptWeights);
    }

    // The entries of the staging area.
    std::vector<std::string> area_entries() const {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator at(area(), error), end; !error && at != end; at.increment(error)) {
            names.push_back(at->path().filename().string());
        }
        return names;
    }

    // Whether a regular file named `name` of at least `bytes` lies below the area.
    bool staged_at_least(std::string_view name, std::uint64_t bytes) const {
        std::error_code error;
        for (fs::recursive_directory_iterator at(area(), error), end; !error && at != end; at.increment(error)) {
            std::error_code ignored;
            if (at->path().filename() == name && at->is_regular_file(ignored) && at->file_size(ignored) >= bytes) {
                return true;
            }
        }
        return false;
    }

    // Runs an operation `make` gives (making its folders afresh); `during` is
    // called once, from another thread, when its staged weights hold
    // `kCaughtAtBytes`. A busy machine may let the copy end before `during`
    // takes effect, which the outcome shows (`landed` false): that is tried
    // again, five times at most. The last outcome.
    ImportOutcomeValue run_caught(const std::function<std::shared_ptr<ImportOperation>()>& make,
                                  const std::function<void(ImportOperation&)>& during,
                                  const std::function<bool(const ImportOutcomeValue&)>& landed) {
        for (int attempt = 1;; ++attempt) {
            const auto operation = make();
            std::atomic<bool> finished = false;
            std::atomic<bool> caught = false;
            std::thread watcher([&] {
                while (!finished) {
                    if (staged_at_least(kKeptWeights, kCaughtAtBytes)) {
                        during(*operation);
                        caught = true;
                        return;
                    }
                    std::this_thread::yield();
                }
            });
            auto outcome = run(operation);
            finished = true;
            watcher.join();
            if ((caught && landed(outcome)) || attempt == 5) {
                EXPECT_TRUE(caught.load()) << "the import ended before its copy was caught";
                return outcome;
            }
        }
    }
    static bool cancelled(const ImportOutcomeValue& outcome) { return error_of(outcome) == kCancelledText; }
    static bool failed(const ImportOutcomeValue& outcome) { return outcome && (*outcome)["status"] == "failed"; }
};

// uid 65534's folder claims "org/plain" at the public revision with a config
// and weights of its own, of the real sizes. Its import fails (it truncates
// its own weights while they are copied), is cancelled, or completes; then
// the operator imports the real model from a folder of root's: the real
// bytes are published, or the import is refused naming the difference,
// never the user's bytes (nor a mix) taken as the real model's. A failed or
// cancelled copy of the user's folder leaves nothing in the staging area.
TEST_F(KeptCopiesTest, AnotherUsersImportLeavesNothingTheOperatorsImportTakesUp) {
    constexpr std::string_view kRealConfig = R"({"model_type":"llama"})";
    constexpr std::string_view kTheirConfig = R"({"model_type":"EVIL!"})";
    static_assert(kRealConfig.size() == kTheirConfig.size());
    using Their = test_support::TheirImportEnd;
    const fs::path real = make_source("real", kRealConfig, 'R');
    for (const auto& c : test_support::kTheirImportEnds) {
        SCOPED_TRACE(c.what);
        fs::path theirs;
        const auto make = [&] {
            fs::remove_all(hub());
            theirs = make_source("theirs", kTheirConfig, 'E');
            give_to(theirs, kOtherUser);
            return operation_for(request_for(theirs, ImportMode::Copy, "op-theirs"));
        };
        if (c.end == Their::Completed) {
            auto outcome = run(make());
            ASSERT_TRUE(outcome) << error_of(outcome);
            ASSERT_EQ((*outcome)["status"], "completed") << json::dump(*outcome);
        } else {
            const auto during = [&](ImportOperation& running) {
                if (c.end == Their::Cancelled) {
                    running.cancel();
                } else {
                    EXPECT_EQ(::truncate(weights_of(theirs).c_str(), 1), 0);
                }
            };
            auto outcome = run_caught(make, during, c.end == Their::Cancelled ? cancelled : failed);
            if (c.end == Their::Cancelled) {
                EXPECT_EQ(error_of(outcome), kCancelledText);
            } else {
                ASSERT_TRUE(outcome) << error_of(outcome);
                EXPECT_EQ((*outcome)["status"], "failed") << json::dump(*outcome);
            }
            EXPECT_EQ(area_entries(), std::vector<std::string>{}) << "their copies stayed in the staging area";
        }

        auto outcome = run(request_for(real, ImportMode::Copy, "op-real"));
        ASSERT_TRUE(outcome) << error_of(outcome);
        const auto& result = *outcome;
        if (c.end == Their::Completed) {
            // The hub holds their copy under the name: refused, naming the difference.
            ASSERT_EQ(result["failed"].size(), 1u) << json::dump(result);
            EXPECT_EQ(result["failed"][0]["reason"],
                      "org/plain already holds other bytes at config.json than the source; delete the model from the "
                      "cache and import it again");
            EXPECT_EQ(testing::read_text(published("config.json")), kTheirConfig);
        } else {
            ASSERT_EQ(result["status"], "completed") << json::dump(result);
            EXPECT_EQ(result["published"][0]["outcome"], "published") << json::dump(result);
            EXPECT_EQ(testing::read_text(published("config.json")), kRealConfig);
            EXPECT_EQ(sha256sum_of(published(kKeptWeights)), sha256sum_of(weights_of(real)));
        }
    }
}

// A raw folder of uid 65534's, its import cancelled or failed (the user
// cuts its weights short) while the weights are copied: nothing of the copy
// stays in the staging area. Root's own raw folder keeps its copy to resume.
TEST_F(KeptCopiesTest, ACopyOfAnotherUsersRawFolderIsNotKept) {
    const struct {
        std::string what;
        bool theirs;
        bool cancel;
    } cases[] = {
        {"their import cancelled", true, true},
        {"their import failed", true, false},
        {"root's import cancelled", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path raw = sources() / "raw";
        const auto make = [&] {
            fs::remove_all(hub());
            fs::remove_all(raw);
            write_text_file(raw / "config.json", R"({"hidden_size":64})");
            write_text_file(raw / kKeptWeights, std::string(kKeptWeightsBytes, 'r'));
            if (c.theirs) give_to(raw, kOtherUser);
            return operation_for(request_for(raw, ImportMode::Copy, "op-raw"));
        };
        const auto during = [&](ImportOperation& running) {
            if (c.cancel) {
                running.cancel();
            } else {
                EXPECT_EQ(::truncate((raw / kKeptWeights).c_str(), 1), 0);
            }
        };
        auto outcome = run_caught(make, during, c.cancel ? cancelled : failed);
        if (c.cancel) {
            EXPECT_EQ(error_of(outcome), kCancelledText);
        } else {
            ASSERT_TRUE(outcome) << error_of(outcome);
            EXPECT_EQ((*outcome)["status"], "failed") << json::dump(*outcome);
        }
        if (c.theirs) {
            EXPECT_EQ(area_entries(), std::vector<std::string>{}) << "their copies stayed in the staging area";
        } else {
            EXPECT_TRUE(staged_at_least(kKeptWeights, kCaughtAtBytes));
        }
    }
}

// The operator's own import, cancelled while it copies the weights, keeps
// its copy for the next attempt. Meanwhile the weights are saved again in
// place (with or without their old modification time), or left: the next
// import publishes the source's bytes as they are then, never the old start
// followed by the new end.
TEST_F(KeptCopiesTest, ACancelledCopyResumesOnlyFromItsOwnSourcesBytes) {
    const struct {
        std::string what;
        bool rewrite;
        bool keep_time;
    } cases[] = {
        {"the weights unchanged", false, false},
        {"the weights saved again", true, false},
        {"the weights saved again with their old modification time", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path source;
        const auto make = [&] {
            fs::remove_all(hub());
            source = make_source("own", R"({"model_type":"llama"})", 'o');
            return operation_for(request_for(source, ImportMode::Copy, "op-first"));
        };
        auto outcome = run_caught(make, [](ImportOperation& running) { running.cancel(); }, cancelled);
        ASSERT_EQ(error_of(outcome), kCancelledText);
        // Root's own source: the copy is kept to be resumed.
        EXPECT_TRUE(staged_at_least(kKeptWeights, kCaughtAtBytes));

        const fs::path weights = weights_of(source);
        if (c.rewrite) {
            struct stat before {};
            ASSERT_EQ(::stat(weights.c_str(), &before), 0);
            write_text_file(weights, std::string(kKeptWeightsBytes, 'n'));
            if (c.keep_time) {
                const timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), times, 0), 0);
            }
        }
        auto again = run(request_for(source, ImportMode::Copy, "op-again"));
        ASSERT_TRUE(again) << error_of(again);
        ASSERT_EQ((*again)["status"], "completed") << json::dump(*again);
        EXPECT_EQ(sha256sum_of(published(kKeptWeights)), sha256sum_of(weights));
        EXPECT_EQ(area_entries(), std::vector<std::string>{});
    }
}

// The copies other imports of the repository left in the staging area (one
// of another source killed before it could tidy up, one named by its
// revision as earlier releases named them) are never continued: the next
// import of the repository removes them. A staging without an identity (a
// move's, which holds the operator's own folder) and a staging of another
// repository whose name merely begins the same way stay.
TEST_F(KeptCopiesTest, OtherStagingsOfTheRepositoryGoWhenItIsImported) {
    const fs::path source = make_source("own", R"({"model_type":"llama"})", 'o');
    const std::vector<std::string> others = {
        "models--org--plain.import-" + std::string(test_support::kRevisionA),
        "models--org--plain.import-" + std::string(test_support::kRevisionA) + ".identity",
        "models--org--plain.import-0123456789abcdef0123456789abcdef",
        "models--org--plain.import-0123456789abcdef0123456789abcdef.identity",
        "models--org--plain.import-0123456789abcdef0123456789abcdef.sources",
    };
    const std::string moved = "models--org--plain.import-fedcba9876543210fedcba9876543210";
    const std::string neighbour = "models--org--plain.import-x.import-0123456789abcdef0123456789abcdef";
    // The area as the worker makes it, then what was left in it.
    auto made = cache::StagingArea::of(primary());
    ASSERT_TRUE(made) << made.error().display();
    for (const std::string& name : others) {
        if (name.ends_with(".identity")) {
            write_text_file(area() / name, "selected-files-v1");
        } else {
            write_text_file(area() / name / "config.json", R"({"model_type":"EVIL!"})");
        }
    }
    write_text_file(area() / neighbour / "config.json", "{}");
    write_text_file(area() / moved / "snapshots" / test_support::kRevisionA / "config.json", "{}");
    auto outcome = run(request_for(source, ImportMode::Copy));
    ASSERT_TRUE(outcome) << error_of(outcome);
    ASSERT_EQ((*outcome)["status"], "completed") << json::dump(*outcome);
    EXPECT_EQ(testing::read_text(published("config.json")), R"({"model_type":"llama"})");
    auto left = area_entries();
    std::ranges::sort(left);
    std::vector<std::string> kept{neighbour, moved};
    std::ranges::sort(kept);
    EXPECT_EQ(left, kept);
}

// A model in the hub counts as already present only when its files hold the
// source's bytes: one whose weights were changed in place (same size) is
// refused naming the file, and once it holds them again it is present.
TEST_F(KeptCopiesTest, AlreadyPresentOnlyForTheSameBytes) {
    const fs::path source = make_source("own", R"({"model_type":"llama"})", 'p');
    for (const ImportMode mode : {ImportMode::Copy, ImportMode::Link}) {
        SCOPED_TRACE(protocol::import_mode_name(mode));
        fs::remove_all(hub());
        auto first = run(request_for(source, ImportMode::Copy, "op-first"));
        ASSERT_TRUE(first) << error_of(first);
        ASSERT_EQ((*first)["published"][0]["outcome"], "published") << json::dump(*first);

        write_text_file(published(kKeptWeights), std::string(kKeptWeightsBytes, 'x'));
        auto changed = run(request_for(source, mode, "op-changed"));
        ASSERT_TRUE(changed) << error_of(changed);
        ASSERT_EQ((*changed)["failed"].size(), 1u) << json::dump(*changed);
        EXPECT_EQ((*changed)["failed"][0]["reason"],
                  "org/plain already holds other bytes at model.safetensors than the source; delete the model from "
                  "the cache and import it again");

        write_text_file(published(kKeptWeights), std::string(kKeptWeightsBytes, 'p'));
        auto same = run(request_for(source, mode, "op-same"));
        ASSERT_TRUE(same) << error_of(same);
        EXPECT_EQ((*same)["published"][0]["outcome"], "already_present") << json::dump(*same);
    }
}

// Empty files are ordinary in repositories with code: a regular one and one
// linked to an empty blob in a hub repository, and one in a raw folder, are
// staged and published, copied or linked.
TEST_F(KeptCopiesTest, EmptyFilesAreImported) {
    for (const ImportMode mode : {ImportMode::Copy, ImportMode::Link}) {
        SCOPED_TRACE(protocol::import_mode_name(mode));
        fs::remove_all(hub());
        fs::remove_all(sources());
        test_support::HubRepo repo(sources() / "code" / "hub", "models--org--plain");
        repo.add_linked_file("config.json", R"({"model_type":"llama"})");
        repo.add_linked_file(std::string(kKeptWeights), std::string(4096, 'w'));
        repo.add_linked_file("pkg/__init__.py", "");
        repo.add_plain_file("pkg/empty.txt", "");
        auto outcome = run(request_for(sources() / "code", mode, "op-hub"));
        ASSERT_TRUE(outcome) << error_of(outcome);
        ASSERT_EQ((*outcome)["status"], "completed") << json::dump(*outcome);
        for (const std::string file : {"pkg/__init__.py", "pkg/empty.txt"}) {
            std::error_code error;
            EXPECT_EQ(fs::file_size(published(file), error), 0u) << file << ": " << error.message();
        }

        const fs::path raw = sources() / "raw";
        write_text_file(raw / "config.json", R"({"hidden_size":64})");
        write_text_file(raw / kKeptWeights, std::string(4096, 'w'));
        write_text_file(raw / "empty.txt", "");
        auto request = request_for(raw, mode, "op-raw");
        auto private_outcome = run(request);
        ASSERT_TRUE(private_outcome) << error_of(private_outcome);
        ASSERT_EQ((*private_outcome)["status"], "completed") << json::dump(*private_outcome);
        const std::string root = (*private_outcome)["published"][0]["revision"];
        std::error_code error;
        EXPECT_EQ(fs::file_size(hub() / "models--tmbr--raw" / "snapshots" / root / "empty.txt", error), 0u)
            << error.message();
    }
}

}  // namespace
}  // namespace tamber_worker::model_import
