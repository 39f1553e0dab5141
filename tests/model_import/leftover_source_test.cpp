// A move repeated while its source is back in place (put back by the
// operator, or left by an interrupted run): the repository is already
// published, and the leftover source is deleted only when the published copy
// holds every planned file itself. A snapshot entry of the copy that leads out
// of the repository (here to the source's own file) is no file of the copy:
// deleting the source then would leave the published snapshot dangling. Nor
// is a copy of the same sizes whose bytes differ from the source's.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "model_import/import_fixture.hpp"
#include "support/file_helpers.hpp"

namespace tamber_worker::model_import {
namespace {

namespace fs = std::filesystem;
using import_fixture::ImportFixture;
using protocol::ImportMode;

constexpr std::string_view kWeights = "model.safetensors";

class LeftoverSourceTest : public ImportFixture {
protected:
    // A hub folder holding one repository, "org/plain", at `name` among the sources.
    fs::path make_source(const std::string& name) {
        test_support::HubRepo repo(sources() / name / "hub", "models--org--plain");
        repo.add_linked_file("config.json", R"({"model_type":"llama"})");
        repo.add_linked_file(std::string(kWeights), std::string(300000, 'w'));
        return sources() / name;
    }

    [[nodiscard]] fs::path published_snapshot() const {
        return hub() / "models--org--plain" / "snapshots" / test_support::kRevisionA;
    }
};

TEST_F(LeftoverSourceTest, IsDeletedOnlyWhenThePublishedCopyHoldsEveryFileItself) {
    const struct {
        std::string what;
        // Changes the published copy once the source is back; none when it stays as moved.
        std::function<void(const fs::path& source_snapshot)> change;
        bool source_deleted;
    } cases[] = {
        {"the copy as moved", nullptr, true},
        {"the copy's weights a link to the source's own file",
         [&](const fs::path& source_snapshot) {
             const fs::path entry = published_snapshot() / kWeights;
             fs::remove(entry);
             fs::create_symlink(fs::canonical(source_snapshot / kWeights), entry);
         },
         false},
        {"the source's weights other bytes of the same size",
         [&](const fs::path& source_snapshot) {
             test_support::write_text_file(fs::canonical(source_snapshot / kWeights), std::string(300000, 'v'));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(hub());
        fs::remove_all(sources());
        const fs::path source = make_source("move");
        const auto request = request_for(source, ImportMode::Move);
        auto moved = run(request);
        ASSERT_TRUE(moved) << error_of(moved);
        ASSERT_EQ((*moved)["status"], "completed");
        ASSERT_FALSE(fs::exists(source / "hub" / "models--org--plain"));

        // The source is back, the very same files.
        make_source("move");
        const fs::path source_snapshot = source / "hub" / "models--org--plain" / "snapshots" / test_support::kRevisionA;
        if (c.change) c.change(source_snapshot);
        auto repeat = run(request_for(source, ImportMode::Move, "op-2"));
        ASSERT_TRUE(repeat) << error_of(repeat);
        EXPECT_EQ(fs::exists(source / "hub" / "models--org--plain"), !c.source_deleted);
        if (c.source_deleted) {
            EXPECT_EQ((*repeat)["published"][0]["outcome"], "already_present") << json::dump(*repeat);
        } else {
            ASSERT_EQ((*repeat)["failed"].size(), 1u) << json::dump(*repeat);
            const std::string reason = (*repeat)["failed"][0]["reason"];
            EXPECT_TRUE(reason.find("does not match the published repository at model.safetensors") != std::string::npos ||
                        reason.find("holds other bytes than the published repository at model.safetensors") !=
                            std::string::npos)
                << reason;
            EXPECT_EQ(testing::read_text(source_snapshot / kWeights).size(), 300000u);
        }
    }
}

}  // namespace
}  // namespace tamber_worker::model_import
