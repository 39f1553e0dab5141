// Repository ids and revisions that become cache paths.
#include "protocol/repo_id.hpp"

#include <gtest/gtest.h>

namespace tamber_worker::protocol {
namespace {

// Checks which repository ids are accepted: exactly two non-empty parts around one slash, with
// neither part being "." or "..", though dots inside a part are fine.
TEST(RepoId, OnlyCompleteSafeIds) {
    for (std::string_view id : {"org/model", "Org-1/m.v2_final", "a/b", "a/.b", "a/b..c"}) {
        EXPECT_TRUE(is_safe_repo_id(id)) << id;
    }
    // The last entry gives its length, 7, so that the NUL byte and the character after it belong
    // to the id.
    const std::string_view unsafe[] = {"", "model", "/model", "org/", "org//m", "a/b/c", "./m", "../m", "org/.", "org/..",
                                "org\\m", "org/m\\x", " org/m", "org/m\n", "org/m:1", "org/m%2F", "ö/m",
                                std::string_view("org/m\0x", 7)};
    for (std::string_view id : unsafe) {
        EXPECT_FALSE(is_safe_repo_id(id)) << id;
    }
    EXPECT_EQ(repo_id_problem("repoId", "x"), "repoId must be a complete safe repository id");
    EXPECT_EQ(repo_id_problem("repoId", "x/y"), std::nullopt);
}

// A revision must have 40 or 64 hexadecimal digits in either letter case; lengths one off, a "g"
// and a branch name fail.
TEST(RepoId, ExactRevisions) {
    EXPECT_TRUE(is_exact_revision(std::string(40, 'a')));
    EXPECT_TRUE(is_exact_revision(std::string(64, 'F')));
    EXPECT_TRUE(is_exact_revision("0123456789abcdefABCDEF0123456789abcdef01"));
    EXPECT_FALSE(is_exact_revision(std::string(39, 'a')));
    EXPECT_FALSE(is_exact_revision(std::string(41, 'a')));
    EXPECT_FALSE(is_exact_revision(std::string(63, 'a')));
    EXPECT_FALSE(is_exact_revision(std::string(39, 'a') + "g"));
    EXPECT_FALSE(is_exact_revision("main"));
}

}  // namespace
}  // namespace tamber_worker::protocol
