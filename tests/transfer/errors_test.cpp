/*
 * Pins the exact wording and failure category of the errors a transfer can end with. Two small
 * builders make seed errors, one of them wrapping a copy error, and a table runs each through
 * display(), category() and to_failure(), so the command error must carry the same text and
 * category as its source. The fetch errors are checked for how they join the attempts at several
 * sources.
 */
#include "transfer/errors.hpp"

#include <gtest/gtest.h>

namespace tamber_worker::transfer {
namespace {

SeedError seed(SeedError::Kind kind, std::string text) {
    SeedError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

// The kind and text go into the nested copy error, and the outer text stays empty, so what
// display() shows for these cases comes from the copy error.
SeedError copy(CopyError::Kind kind, std::string text) {
    SeedError error;
    error.kind = SeedError::Kind::Copy;
    error.copy.kind = kind;
    error.copy.text = std::move(text);
    return error;
}

TEST(TransferErrors, TextsAndCategories) {
    struct Case {
        SeedError error;
        std::string text;
        // Empty means that the error carries no category, which differs from category 0, as the
        // panicked copy has.
        std::optional<router::FailureCategory> category;
    };
    const Case cases[] = {
        {copy(CopyError::Kind::Message, "no space"), "copy failed: no space", 9},
        {copy(CopyError::Kind::PublishConflict, "abc"), "publish conflict: destination already holds revision abc",
         std::nullopt},
        {copy(CopyError::Kind::Cancelled, ""), "copy failed: Model transfer cancelled by the operator", std::nullopt},
        {copy(CopyError::Kind::Panicked, "boom"), "copy task panicked: boom", 0},
        {seed(SeedError::Kind::Remote, "origin gone"), "origin gone", 9},
        {seed(SeedError::Kind::Local, "disk full"), "disk full", 10},
        {seed(SeedError::Kind::Mismatch, "sizes"), "sizes", 8},
        {seed(SeedError::Kind::Other, "other"), "other", std::nullopt},
        {SeedError::retry_exhausted(3, SeedError::retry_exhausted(2, copy(CopyError::Kind::Panicked, "boom"))),
         "nfs origin: seed failed after 3 attempts: nfs origin: seed failed after 2 attempts: copy task panicked: boom",
         0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(c.error.category(), c.category) << c.text;
        const router::CommandError failure = c.error.to_failure();
        EXPECT_EQ(failure.display(), c.text);
        EXPECT_EQ(failure.category(), c.category) << c.text;
    }
    // The text names the step and the system's message for the error code follows after a colon.
    CopyError context{CopyError::Kind::Context, "create snapshot", std::make_error_code(std::errc::permission_denied)};
    EXPECT_EQ(context.display(), "create snapshot: Permission denied");
}

TEST(TransferErrors, AllSourcesFailedListsTheAttemptsInOrder) {
    FetchError error;
    error.kind = FetchError::Kind::AllSourcesFailed;
    error.text = "model-00001.safetensors";
    // With no attempts recorded the parentheses stay, only empty.
    EXPECT_EQ(error.display(), "all assigned sources failed for model-00001.safetensors ()");
    // The flag in the middle marks an integrity failure: it adds "integrity check" after the
    // peer's name, while the origin's attempt shows name and text alone. Attempts are joined with
    // a semicolon.
    error.attempts = {{"origin", false, "origin gone"}, {"peer", true, "sha256 mismatch"}};
    EXPECT_EQ(error.display(),
              "all assigned sources failed for model-00001.safetensors (origin: origin gone; peer integrity check: "
              "sha256 mismatch)");
    EXPECT_EQ(FetchError::transfer(DownloadError::grant_rejected()).display(), "peer transfer grant rejected");
    EXPECT_EQ(DownloadError::range_ignored().display(), "source ignored the requested byte range");
    const FetchError hash_task{FetchError::Kind::HashTask, "lost", {}, {}};
    EXPECT_EQ(hash_task.display(), "hash task failed: lost");
}

}  // namespace
}  // namespace tamber_worker::transfer
