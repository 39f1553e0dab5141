// The JSON text reader and the record codecs of what controllers and LAN
// peers send: the first byte picks the record, the rest is its text. Every
// input must be read or refused with an error (placed in the text when it
// parsed), and a record that reads must be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "protocol/benchmark.hpp"
#include "protocol/container_commands.hpp"
#include "protocol/enrollment.hpp"
#include "protocol/envelope.hpp"
#include "protocol/launch_recipe.hpp"
#include "protocol/model_import.hpp"
#include "protocol/probe_response.hpp"
#include "protocol/source_plan.hpp"
#include "protocol/staging.hpp"
#include "protocol/weights_manifest.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::fuzz {
namespace {

template <class T>
void read_record(std::string_view text) {
    auto record = json::read_text<T>(text);
    if (!record) {
        require(!record.error().message.empty(), "a refusal says why");
        return;
    }
    const json::Value written = json::write(*record);
    const std::string written_text = json::dump(written);
    auto again = json::read_text<T>(written_text);
    require(again.has_value(), "a record the worker wrote reads back");
    require(json::dump(json::write(*again)) == written_text, "a record reads back unchanged");
}

template <class... T>
struct Records {
    static constexpr std::size_t count = sizeof...(T);
    static void read(std::size_t index, std::string_view text) {
        std::size_t i = 0;
        ((i++ == index ? read_record<T>(text) : void()), ...);
    }
};

using Readers = Records<
    // enrollment and discovery
    protocol::EnrollResponse, protocol::PendingEnrollResponse, protocol::ClaimStatusResponse,
    protocol::LanDiscoveryConfig, protocol::Announce, protocol::Query,
    // the session's own replies
    protocol::ControllerRegisterAckPayload, protocol::ControllerRegisterRejectedPayload,
    protocol::CmdEvictionAdviceResponsePayload, protocol::CmdTransferGrantRefreshResponsePayload,
    // commands
    protocol::LaunchRecipePayload, protocol::StageResourcesPayload, protocol::StageControlCommand,
    protocol::ExtendStageSourcesPayload, protocol::DescribeModelFilesPayload, protocol::SeedModelPayload,
    protocol::ImportModelFolderPayload, protocol::ProbeModelFolderPayload, protocol::DeleteModelFolderUnitsPayload,
    protocol::CancelModelImportPayload, protocol::RunBenchmarkPayload, protocol::CancelBenchmarkPayload,
    protocol::docker::LaunchPayload, protocol::docker::HttpForwardPayload, protocol::docker::LogStreamStartPayload,
    protocol::docker::HealthCheckPayload, protocol::apps::LaunchPayload, protocol::apps::PreflightPayload,
    protocol::ProbeRequest,
    // records peers and engines hand over
    protocol::WeightsManifest, protocol::ModelSourcePlan, protocol::ProbeModelFolderResponse>;

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, text] = fuzz::choose(fuzz::as_text(data, size), fuzz::Readers::count + 1);
    if (index == fuzz::Readers::count) {
        // Any value: parsed text dumps to text that parses to the same value.
        auto value = json::parse(text);
        if (value) {
            const std::string dumped = json::dump(*value);
            auto again = json::parse(dumped);
            fuzz::require(again.has_value(), "dumped JSON parses");
            fuzz::require(json::dump(*again) == dumped, "dumped JSON parses to the same value");
            if (auto duplicate = json::find_duplicate_member(*value)) {
                json::locate(text, *duplicate);
                fuzz::require(duplicate->position.has_value(), "a key given twice is placed in the text");
            }
        }
        return 0;
    }
    fuzz::Readers::read(index, text);
    return 0;
}
