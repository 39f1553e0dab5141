// LAN discovery datagrams as anyone on the LAN may send them: announces read
// by a discovering worker, and queries read by a relay.
#include <cstddef>
#include <cstdint>

#include "enrollment/discovery.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const std::string_view datagram = fuzz::as_text(data, size).substr(0, enrollment::kDiscoveryDatagramLimit);

    const auto announce = enrollment::parse_announce(datagram, "default");
    if (announce) {
        fuzz::require(!announce->host.empty() && !announce->spki_pin.empty() && announce->mtls_port != 0,
                      "an accepted announce names a host, a pin and a port");
        (void)enrollment::announce_of(*announce, "default");
    }

    static const enrollment::RelayConfig relay{
        .enabled = true,
        .cluster = "default",
        .host = "controller.example",
        .spki_pin = "pin",
        .enrollment_mode = "approval",
        .directed_authorities = {"controller.example:8443", " Controller.Example ", "\xC2\xA0[::1]:8443"},
    };
    (void)enrollment::accept_query(datagram, relay);
    return 0;
}
