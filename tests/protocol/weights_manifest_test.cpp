// The weights manifest record, its root hash and its consistency test.
#include "protocol/weights_manifest.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace tamber_worker::protocol {
namespace {

using testing::Case;
using testing::expect_outcomes;
using testing::read_ok;

// Both have the length of a SHA-256 in hexadecimal. The parentheses matter: with braces each would
// be a string of two characters.
const std::string kOnes(64, '1');
const std::string kZeros(64, '0');

// Digest of "a\n1…1\n1\na/b\n0…0\n2\nb\n0…0\n10\n", computed with sha256sum.
constexpr std::string_view kRoot = "7efc7702f125bddefee1c0467ae28f47f97ed6b83312edb2979051dedcc74fa6";

// Listed out of path order on purpose, so the root matches only if the hash sorts first. The sizes
// add up to 10 + 2 + 1 = 13.
std::vector<ManifestFile> sample_files() {
    return {{"b", kZeros, 10}, {"a/b", kZeros, 2}, {"a", kOnes, 1}};
}

// Reading checks shape and number ranges only: the digests "x" and "r" are accepted, and so is the
// unknown key `x`. 4294967296 is 2^32, one more than a u32 can hold.
TEST(WeightsManifest, ReadingRules) {
    const Case cases[] = {
        {R"({"version":1,"files":[{"path":"a","sha256":"x","size":1}],"total_size":1,"root_sha256":"r","x":1})", "ok"},
        {R"({"version":1,"files":[],"total_size":0})", "missing field `root_sha256`"},
        {R"({"version":1,"files":[{"path":"a","sha256":"x"}],"total_size":1,"root_sha256":"r"})",
         "missing field `size`"},
        {R"({"version":4294967296,"files":[],"total_size":0,"root_sha256":"r"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"version":-1,"files":[],"total_size":0,"root_sha256":"r"})", "invalid value: integer `-1`, expected u32"},
        {R"({"version":1,"files":[],"total_size":-1,"root_sha256":"r"})", "invalid value: integer `-1`, expected u64"},
        {R"({"version":1,"version":1,"files":[],"total_size":0,"root_sha256":"r"})", "duplicate field `version`"},
        {R"({"version":1,"files":[{"path":"a","sha256":"x","size":1,"size":2}],"total_size":0,"root_sha256":"r"})",
         "duplicate field `size`"},
        {R"([1,[["a","x",1]],1,"r"])", "ok"},
        {R"([1,[],0])", "invalid length 3, expected struct WeightsManifest with 4 elements"},
        {R"([1,[["a","x"]],1,"r"])", "invalid length 2, expected struct ManifestFile with 3 elements"},
        {R"(null)", "invalid type: null, expected struct WeightsManifest"},
    };
    expect_outcomes<WeightsManifest>(cases);
}

// Pins the text and then reads it back, so writer and reader cannot drift apart unnoticed.
TEST(WeightsManifest, WritesKeysInOrderAndReadsBack) {
    const WeightsManifest manifest{1, {{"a", kOnes, 1}}, 1, "root"};
    EXPECT_EQ(json::dump(json::write(manifest)),
              R"({"version":1,"files":[{"path":"a","sha256":")" + kOnes + R"(","size":1}],"total_size":1,)"
              R"("root_sha256":"root"})");
    EXPECT_EQ(read_ok<WeightsManifest>(json::dump(json::write(manifest))), manifest);
}

TEST(WeightsManifest, RootHashIgnoresListOrder) {
    EXPECT_EQ(manifest_root_sha256(sample_files()), kRoot);
    // Reversing gives a, a/b, b, which is already the sorted order.
    auto reversed = sample_files();
    std::ranges::reverse(reversed);
    EXPECT_EQ(manifest_root_sha256(reversed), kRoot);
    // This is the SHA-256 of no input at all, so nothing but the file lines goes into the hash.
    EXPECT_EQ(manifest_root_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(WeightsManifest, Consistency) {
    EXPECT_TRUE((WeightsManifest{1, sample_files(), 13, std::string(kRoot)}.is_consistent()));
    EXPECT_FALSE((WeightsManifest{1, sample_files(), 12, std::string(kRoot)}.is_consistent()));
    // Dropping the first digit and adding one at the end keeps the length at 64, so only the
    // comparison of the hashes can fail.
    EXPECT_FALSE((WeightsManifest{1, sample_files(), 13, std::string(kRoot).substr(1) + "0"}.is_consistent()));
    // Sizes that wrap around 64 bits to the stated total do not add up.
    const std::vector<ManifestFile> huge{{"a", kOnes, UINT64_MAX}, {"b", kOnes, 2}};
    // UINT64_MAX + 2 wraps to 1, the stated total, and the root is correct, so only overflow
    // detection can reject this manifest.
    EXPECT_FALSE((WeightsManifest{1, huge, 1, manifest_root_sha256(huge)}.is_consistent()));
    EXPECT_TRUE((WeightsManifest{1, {}, 0, manifest_root_sha256({})}.is_consistent()));
}

}  // namespace
}  // namespace tamber_worker::protocol
