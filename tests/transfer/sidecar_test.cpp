/*
 * Checks the small JSON record kept beside a partly downloaded file, which says how far each byte
 * range got. The tests write a record by hand or through save_sidecar, then read it back with
 * load_sidecar or partial_download_bytes, each of which is given the planned size. The
 * destination, its sidecar and the sidecar's ".tmp" file share one folder, so a test provokes a
 * failure by putting a directory at one of those names.
 */
#include "support/file_at_path.hpp"
#include "transfer/sidecar.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "transfer/download_fixture.hpp"

namespace tamber_worker::transfer {
namespace {

using testing::TempDir;

// Replaces whatever the file held. The stream is a temporary, closed at the end of the statement,
// so the bytes are in the file before the next call reads it.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Sidecar, NameSitsBesideTheDestination) {
    EXPECT_EQ(sidecar_path("/cache/blobs/model.safetensors"), "/cache/blobs/.model.safetensors.tmbr-parts");
    // A path ending in ".." gives no usable file name, so the fixed name "file" stands in.
    EXPECT_EQ(sidecar_path("/cache/blobs/.."), "/cache/blobs/.file.tmbr-parts");
    // The byte 0xFF is not valid UTF-8 and becomes U+FFFD (EF BF BD). The literals are split
    // because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(sidecar_path("/cache/a\xff" "b"), "/cache/.a\xEF\xBF\xBD" "b.tmbr-parts");
}

// Each text is loaded for a planned size of 10. Unknown keys and the array form are accepted,
// while a repeated or missing key, a count outside its part or a different size rejects the whole
// record.
TEST(Sidecar, OnlyAWholeConsistentRecordIsAccepted) {
    TempDir dir;
    const auto destination = dir.path() / "f.bin";
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"size":10,"parts":[{"start":0,"end":10,"done":10}]})", true},
        {R"({"size":10,"parts":[{"start":0,"end":10,"done":11}]})", false},   // beyond its part
        {R"({"size":10,"parts":[{"start":5,"end":2,"done":1}]})", false},     // an inverted part holds nothing
        {R"({"size":5,"parts":[]})", false},                                  // wrong size, no parts
        {R"({"size":10,"parts":[]})", false},
        {R"({"size":11,"parts":[{"start":0,"end":10,"done":1}]})", false},    // another planned size
        {R"({"version":2,"size":10,"parts":[{"start":0,"end":10,"done":3,"x":1}]})", true},  // unknown keys
        {R"({"size":10,"size":10,"parts":[{"start":0,"end":10,"done":3}]})", false},         // a key twice
        {R"({"size":10,"parts":[[0,10,4]]})", true},                          // a record as an array
        {R"([10,[[0,10,4]]])", true},
        {R"({"size":10,"parts":[{"start":0,"end":10}]})", false},            // missing key
        {R"({"size":10,"parts":[{"start":0,"end":10,"done":-1}]})", false},
        {R"({"size":10,"parts":[{"start":0,"end":10,"done":1.5}]})", false},
        {R"({"size":10,"parts":[{"start":0,"end":10,"done":1}]} x)", false}, // trailing text
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(sidecar_path(destination), c.text);
        EXPECT_EQ(load_sidecar(test_support::file_at(destination), 10).has_value(), c.accepted);
    }
    // No sidecar at all gives the same empty answer as a rejected one.
    std::filesystem::remove(sidecar_path(destination));
    EXPECT_FALSE(load_sidecar(test_support::file_at(destination), 10).has_value());
}

TEST(Sidecar, SaveWritesOneCompactLineAndReadsBack) {
    TempDir dir;
    const auto destination = dir.path() / "f.bin";
    const std::vector<PartRange> parts = {{0, 67108864}, {67108864, 134217728}};
    // Atomics can't be copied or moved, so the vector gets its final length here, one counter per
    // part in the same order. The second stays at zero and must still be written as "done":0.
    std::vector<std::atomic<std::uint64_t>> counters(2);
    counters[0] = 8388608;
    save_sidecar(test_support::file_at(destination), parts, counters, 134217728);

    std::ifstream in(sidecar_path(destination));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"size":134217728,"parts":[{"start":0,"end":67108864,"done":8388608},)"
                    R"({"start":67108864,"end":134217728,"done":0}]})");
    const auto loaded = load_sidecar(test_support::file_at(destination), 134217728);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->parts[0], (PartState{0, 67108864, 8388608}));
    // The temporary name must be free again after a successful save.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sidecar_path(destination).string() + ".tmp")));
}

TEST(Sidecar, AFailedSaveKeepsThePreviousSidecarAndLeavesNoTemporaryFile) {
    TempDir dir;
    const auto destination = dir.path() / "f.bin";
    const std::vector<PartRange> parts = {{0, 10}};
    std::vector<std::atomic<std::uint64_t>> counters(1);
    counters[0] = 4;
    save_sidecar(test_support::file_at(destination), parts, counters, 10);
    // A directory where the temporary file would go: the write fails.
    const std::filesystem::path temporary = sidecar_path(destination).string() + ".tmp";
    std::filesystem::create_directory(temporary);
    counters[0] = 9;
    save_sidecar(test_support::file_at(destination), parts, counters, 10);
    // The count is still 4 from the first save, not 9: the failed write never touched the sidecar.
    // save_sidecar reports nothing here, so the file itself is the evidence.
    EXPECT_EQ(load_sidecar(test_support::file_at(destination), 10)->parts[0].done, 4U);
    // The temporary name has to be free again, or the next save would stop at the write and never
    // reach the rename.
    std::filesystem::remove(temporary);

    // A directory at the sidecar's own name: the rename fails, the temporary goes.
    remove_sidecar_files(test_support::file_at(destination));
    std::filesystem::create_directory(sidecar_path(destination));
    // A directory with something in it can't be cleared by a plain remove, so the obstacle
    // outlasts the save.
    std::filesystem::create_directory(sidecar_path(destination) / "keep");
    save_sidecar(test_support::file_at(destination), parts, counters, 10);
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_TRUE(std::filesystem::is_directory(sidecar_path(destination)));
}

TEST(Sidecar, PartialBytesAndReset) {
    TempDir dir;
    const auto destination = dir.path() / "f.bin";
    EXPECT_EQ(partial_download_bytes(test_support::file_at(destination), 100), 0U);
    write_text(destination, std::string(150, 'x'));
    // Without a sidecar the file's length counts, capped at the planned size: 150 bytes on disk,
    // 100 reported.
    EXPECT_EQ(partial_download_bytes(test_support::file_at(destination), 100), 100U);
    write_text(sidecar_path(destination), R"({"size":100,"parts":[{"start":0,"end":50,"done":30},{"start":50,"end":100,"done":20}]})");
    // 30 + 20 = 50, although the file is still 150 bytes long.
    EXPECT_EQ(partial_download_bytes(test_support::file_at(destination), 100), 50U) << "the sidecar wins over the file's length";
    // A damaged sidecar whose parts overlap or reach past the file: its
    // counters, summed, would claim more than the file (or wrap around).
    write_text(sidecar_path(destination),
               R"({"size":100,"parts":[{"start":0,"end":18446744073709551615,"done":90},)"
               R"({"start":0,"end":18446744073709551615,"done":18446744073709551615}]})");
    // A plain 64-bit sum of these counters would wrap: 90 + 18446744073709551615 gives 89. The
    // answer must be the cap of 100.
    EXPECT_EQ(partial_download_bytes(test_support::file_at(destination), 100), 100U);
    write_text(sidecar_path(destination), R"({"size":100,"parts":[{"start":0,"end":100,"done":70},{"start":0,"end":100,"done":60}]})");
    // Here nothing wraps, but the overlapping parts add up to 130, which is again cut to 100.
    EXPECT_EQ(partial_download_bytes(test_support::file_at(destination), 100), 100U);

    // A reset removes both the data and its sidecar, so no old count can be applied to a new file.
    ASSERT_TRUE(reset_partial_file(test_support::file_at(destination)).has_value());
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_FALSE(std::filesystem::exists(sidecar_path(destination)));
    EXPECT_TRUE(reset_partial_file(test_support::file_at(destination)).has_value()) << "nothing to remove is success";

    // A directory at the destination makes the removal fail with something other than "not found",
    // which must be reported with the path and the system's reason.
    std::filesystem::create_directories(destination / "inside");
    const auto failed = reset_partial_file(test_support::file_at(destination));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "reset partial file " + destination.string() + ": Is a directory");
}

}  // namespace
}  // namespace tamber_worker::transfer
