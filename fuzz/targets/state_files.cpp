// The state files the worker reads back at start and during a self-update,
// each through its real reader on a real file: the handover record, the update
// marker, the worker state (with its stored lighting effects) and the identity
// record; and the /proc stat line a handover reads start ticks from. What reads
// must be written and read back unchanged, as the worker rewrites these files.
#include <cstddef>
#include <cstdint>

#include "node/identity.hpp"
#include "fuzz_support.hpp"
#include "node/persisted_led_effect.hpp"
#include "node/worker_state.hpp"
#include "node/handover_record.hpp"
#include "selfupdate/update_marker.hpp"

namespace tamber_worker::fuzz {
namespace {

void handover_record(std::string_view text) {
    const auto path = scratch_file("worker-handover.json", text);
    (void)node::open_handover_record(path);
    auto record = node::read_handover_record(path);
    if (!record) {
        (void)record.error().display();
        return;
    }
    const std::string written = record->serialize();
    auto again = node::HandoverRecord::deserialize(written);
    require(again.has_value(), "a written handover record reads back");
    require(again->serialize() == written, "a written handover record reads back unchanged");
    for (int state = 0; state < 11; ++state) {
        node::HandoverRecord copy = *record;
        (void)copy.transition(static_cast<node::HandoverState>(state));
    }
}

void update_marker(std::string_view text) {
    auto marker = selfupdate::load_update_marker(scratch_file("tamber-update.json", text));
    if (!marker) return;
    auto again = json::read_text<selfupdate::UpdateMarker>(json::dump_pretty(json::write(*marker)));
    require(again.has_value(), "a written update marker reads back");
    require(*again == *marker, "a written update marker reads back unchanged");
}

void worker_state(std::string_view text) {
    auto state = node::load_worker_state(scratch_file("worker-state.json", text));
    if (!state) return;
    for (const json::Value& entry : state->led_effects) {
        auto effect = node::PersistedLedEffect::from_value(entry);
        if (!effect) continue;
        auto durable = effect->to_effect();
        if (!durable) continue;
        auto stored = node::PersistedLedEffect::to_value(*durable);
        require(stored.has_value(), "a checked lighting effect can be stored again");
    }
    auto again = json::read_text<node::WorkerLocalState>(json::dump_pretty(json::write(*state)) + "\n");
    require(again.has_value(), "a written worker state reads back");
    require(*again == *state, "a written worker state reads back unchanged");
}

void identity_record(std::string_view text) {
    auto meta = node::parse_identity_meta(text);
    if (!meta) return;
    auto again = node::parse_identity_meta(node::identity_meta_text(*meta));
    require(again.has_value(), "a written identity record reads back");
    require(*again == *meta, "a written identity record reads back unchanged");
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, text] = fuzz::choose(fuzz::as_text(data, size), 5);
    switch (index) {
        case 0: fuzz::handover_record(text); break;
        case 1: fuzz::update_marker(text); break;
        case 2: fuzz::worker_state(text); break;
        case 3: fuzz::identity_record(text); break;
        default: (void)node::parse_process_start_ticks(text); break;
    }
    return 0;
}
