// The result of an import (status and summary) and what the destination
// check says about what already lies in the cache.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cache/ownership_marker.hpp"
#include "model_import/outcome.hpp"
#include "model_import/publish.hpp"
#include "support/config_fixtures.hpp"
#include "support/hub_tree.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using test_support::write_text_file;

// The status comes from which of the two lists are filled: both give Partial, failures alone give
// Failed, and no failure gives Completed, even when nothing was published either.
TEST(ImportOutcomes, StatusAndSummaryFollowTheLists) {
    // The last field of a published entry tells a copy that was already there from a new one. It
    // changes the entry's wording, not the status: a copy already present still counts on the
    // published side.
    const auto mixed = ImportOutcome::make("op", {{"a/b", "r1", 5, false}, {"c/d", "r2", 7, true}}, {{"e/f", "no room"}});
    EXPECT_EQ(mixed.status, ImportStatus::Partial);
    // Published entries come first in the order given, then the failures, joined by "; ". The
    // sizes 5 and 7 do not appear in the text.
    EXPECT_EQ(mixed.summary, "a/b@r1 \u2014 published; c/d@r2 \u2014 already present; e/f \u2014 failed: no room");
    const auto value = mixed.to_value();
    EXPECT_EQ(value["status"], "partial");
    EXPECT_EQ(value["published"][1]["outcome"], "already_present");
    // The keys are collected as the object yields them, so their order is checked too: an object
    // sorted by name would begin with "failed" and break the comparison.
    std::vector<std::string> keys;
    for (const auto& [key, item] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"operationId", "status", "published", "failed", "summary"}));
    EXPECT_EQ(ImportOutcome::make("op", {}, {{"x", "y"}}).status, ImportStatus::Failed);
    const auto empty = ImportOutcome::make("op", {}, {});
    EXPECT_EQ(empty.status, ImportStatus::Completed);
    // An empty list is still written as an array, not as null.
    EXPECT_EQ(empty.to_value()["failed"], json::Value::array());
}

// One repository folder is taken through its states in turn: unmarked, marked, without refs, gone.
// Each expectation depends on the changes made above it, so the steps cannot be reordered.
TEST(ImportDestinations, OnlyAnOwnedCompleteCopyCountsAsPresent) {
    testing::TempDir root;
    const fs::path hub = root.path() / "hub";
    test_support::HubRepo repo(hub, "models--org--m");
    repo.add_linked_file("w.bin", "abc");
    const std::string revision(test_support::kRevisionA);
    // The expected size is the 40 characters of the revision in refs/main plus the 3 bytes of
    // "abc". The marker written later adds nothing: the folder still measures 43.
    const PlannedRepository planned{"org/m", revision, 40 + 3};
    // Folds the three possible answers into one string, so that each state below is a single
    // comparison. A conflict yields its own reason.
    auto state = [&](const PlannedRepository& p, bool is_private = false) {
        auto checked = check_import_destination(repo.dir(), p, is_private);
        EXPECT_TRUE(checked) << checked.error().display();
        if (const auto* conflict = std::get_if<DestinationConflict>(&*checked)) return conflict->reason;
        if (const auto* present = std::get_if<DestinationPresent>(&*checked)) return "present " + std::to_string(present->size_bytes);
        return std::string("absent");
    };
    EXPECT_EQ(state(planned), "org/m is not owned by Tamber");  // identical content, but not ours
    ASSERT_TRUE(write_import_marker(repo.dir(), "org/m", revision, "n", "import"));
    EXPECT_EQ(state(planned), "present 43");
    EXPECT_EQ(state({"org/m", revision, 44}), "org/m has an unexpected volume: 43 bytes, expected 44");
    // The size of 43 is right here, so the revision alone causes the conflict.
    EXPECT_EQ(state({"org/m", std::string(40, 'b'), 43}),
              "org/m holds revision " + revision + ", expected " + std::string(40, 'b'));
    // For a private model the same mismatch also gets advice on what to do. This repository lacks
    // private metadata as well, so the revision is evidently compared before the metadata.
    EXPECT_EQ(state({"org/m", std::string(40, 'b'), 43}, true),
              "org/m holds revision " + revision + ", expected " + std::string(40, 'b') +
                  ". Choose a new slug, or delete the existing model and import it again");
    EXPECT_EQ(state(planned, true), "org/m has absent or incoherent private metadata");
    // Without refs/main only 3 bytes remain, yet the answer is "incomplete" and not an unexpected
    // volume: completeness is judged before size.
    fs::remove_all(repo.dir() / "refs");
    EXPECT_EQ(state(planned), "org/m is present but incomplete");
    fs::remove_all(repo.dir());
    EXPECT_EQ(state(planned), "absent");

    // Sixteen levels below the repository are measured, seventeen are not.
    fs::path deep = root.path() / "deep";
    for (int i = 0; i < 16; ++i) deep /= "d";
    write_text_file(deep / "f", "x");
    EXPECT_EQ(destination_tree_size(root.path() / "deep").value_or(0), 1u);
    // A second file one folder further down makes the whole measurement fail; no partial size is
    // returned for the part that was within the limit.
    write_text_file(deep / "d" / "f", "x");
    EXPECT_EQ(destination_tree_size(root.path() / "deep").error().display(), "destination tree is too deep to verify");
}

// Whatever lies at the destination's name in a hub others may write, with the
// worker's marker planted beside it, is never taken for the worker's copy:
// another user's complete repository, and a link to the worker's own.
TEST(ImportDestinations, AnotherUsersEntryWithAMarkerIsNeverPresent) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    testing::TempDir root;
    const fs::path hub = root.path() / "hub";
    test_support::HubRepo theirs(hub, "models--org--theirs");
    theirs.add_linked_file("w.bin", "abc");
    test_support::HubRepo own(hub, "models--org--own");
    own.add_linked_file("w.bin", "abc");
    const std::string revision(test_support::kRevisionA);
    ASSERT_TRUE(write_import_marker(own.dir(), "org/own", revision, "n", "import"));
    const fs::path linked = hub / "models--org--linked";
    fs::create_directory_symlink(own.dir(), linked);
    ASSERT_EQ(::chmod(hub.c_str(), 01777), 0);
    // Only the repository folder itself changes hands, its contents do not. The owner of that one
    // entry must be enough for a refusal.
    ASSERT_EQ(::lchown(theirs.dir().c_str(), 65534, 65534), 0);
    struct Case {
        fs::path dir;
        std::string repo;
    };
    // Both entries get a marker with their own name, the right revision and the right size, so
    // nothing but the entry itself can be the ground for refusal.
    for (const Case& one : {Case{theirs.dir(), "org/theirs"}, Case{linked, "org/linked"}}) {
        SCOPED_TRACE(one.repo);
        ASSERT_TRUE(write_import_marker(one.dir, one.repo, revision, "n", "import"));
        const auto checked = check_import_destination(one.dir, {one.repo, revision, 40 + 3}, false);
        // A refusal is a successful check whose answer is a conflict; an error here would mean
        // that the check could not be made.
        ASSERT_TRUE(checked) << checked.error().display();
        const auto* conflict = std::get_if<DestinationConflict>(&*checked);
        ASSERT_NE(conflict, nullptr);
        EXPECT_TRUE(conflict->reason.starts_with(one.repo + " is not owned by Tamber: ")) << conflict->reason;
    }
    // The worker's own copy beside them is present.
    const auto checked = check_import_destination(own.dir(), {"org/own", revision, 40 + 3}, false);
    ASSERT_TRUE(checked) << checked.error().display();
    // The hub's mode is the same for this copy, so a hub open to others is not by itself a reason
    // to refuse.
    EXPECT_TRUE(std::holds_alternative<DestinationPresent>(*checked));
}

}  // namespace
}  // namespace tamber_worker::model_import
