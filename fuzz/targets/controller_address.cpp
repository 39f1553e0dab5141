// Controller addresses and the host and GPU lists read from the environment
// and from container labels.
#include <cstddef>
#include <cstdint>

#include "enrollment/controller_url.hpp"
#include "fuzz_support.hpp"

// Drives one of three parsers per input, chosen by the index that choose splits off the text.
// Failing to parse is an accepted outcome; what does parse must agree with a second way of
// building it or stay within a bound set by the text's length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, text] = fuzz::choose(fuzz::as_text(data, size), 3);
    switch (index) {
        case 0: {
            (void)enrollment::check_controller_url(text);
            const auto host_port = enrollment::controller_host_port(text);
            const std::string session = enrollment::controller_session_url(text);
            if (host_port) {
                fuzz::require(session == enrollment::controller_ws_url(host_port->host, host_port->port),
                              "the session address names the address's host and port");
                (void)enrollment::is_unroutable_controller(host_port->host, host_port->port);
            }
            break;
        }
        case 1: {
            const auto entries = enrollment::parse_host_port_list(text);
            // Splitting n characters gives at most n + 1 items, so empty text may still give one.
            fuzz::require(entries.size() <= text.size() + 1, "no more hosts than list items");
            break;
        }
        default: {
            const auto ids = enrollment::parse_gpu_id_list(text);
            // Ids need a character each and a separator between them: three characters hold at
            // most two, and 3 / 2 + 1 = 2.
            if (ids) fuzz::require(ids->size() <= text.size() / 2 + 1, "no more GPU ids than list items");
            break;
        }
    }
    return 0;
}
