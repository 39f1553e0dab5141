// The Docker Engine's streams as the worker reads them, in pieces cut where
// the input says: the events stream, a followed log (multiplexed or not), a
// whole log reply, and the image pull's progress items. Each reader must
// account for every byte it was given and never hold more than its limit.
#include <cstddef>
#include <cstdint>

#include "docker/events_stream.hpp"
#include "docker/log_follow.hpp"
#include "docker/log_stream.hpp"
#include "fuzz_support.hpp"
#include "transfer/image_pull.hpp"

namespace tamber_worker::fuzz {
namespace {

// The pieces: the first byte of the input sets the piece size (1 to 256).
template <class Feed>
void in_pieces(std::string_view input, Feed feed) {
    if (input.empty()) return;
    const std::size_t piece = static_cast<unsigned char>(input.front()) + 1;
    input.remove_prefix(1);
    for (std::size_t at = 0; at < input.size(); at += piece) {
        if (!feed(input.substr(at, piece))) return;
    }
}

void events(std::string_view input) {
    docker::EventsReader reader;
    in_pieces(input, [&](std::string_view bytes) {
        auto messages = reader.feed(bytes);
        return messages.has_value();
    });
}

void followed_log(std::string_view input, std::optional<bool> multiplexed) {
    docker::LogFrameReader reader(multiplexed);
    std::size_t handed_on = 0;
    const auto on_frame = [&](std::string payload) { handed_on += payload.size(); };
    in_pieces(input, [&](std::string_view bytes) {
        reader.feed(bytes, on_frame);
        return true;
    });
    reader.finish(on_frame);
    require(handed_on <= input.size(), "a followed log hands on no more than it received");
}

void whole_log(std::string_view input) {
    require(docker::demultiplex_log_stream(input).size() <= input.size(), "a log reply yields no more than it holds");
}

void pull_progress(std::string_view input) {
    transfer::JsonItemStream items;
    in_pieces(input, [&](std::string_view bytes) {
        auto completed = items.feed(bytes);
        if (!completed) return false;
        for (const auto& item : *completed) {
            (void)transfer::pull_progress_detail(item);
            (void)transfer::pull_item_error(item);
        }
        return true;
    });
    (void)items.has_partial_item();
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, rest] = fuzz::choose(fuzz::as_text(data, size), 6);
    switch (index) {
        case 0: fuzz::events(rest); break;
        case 1: fuzz::followed_log(rest, true); break;
        case 2: fuzz::followed_log(rest, false); break;
        case 3: fuzz::followed_log(rest, std::nullopt); break;
        case 4: fuzz::whole_log(rest); break;
        default: fuzz::pull_progress(rest); break;
    }
    return 0;
}
