// What a LAN registry client controls before containerd is asked anything:
// the repository name in the URL and the transfer grant in its credentials.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "gateway/transfer_grant.hpp"
#include "gateway/registry_v2.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, text] = fuzz::choose(fuzz::as_text(data, size), 2);
    if (index == 0) {
        const auto repository = gateway::decode_lan_repository_name(text);
        if (repository) {
            fuzz::require(!repository->empty() && repository->size() <= 255, "1 to 255 bytes");
            fuzz::require(util::is_valid_utf8(*repository), "the repository is UTF-8");
            fuzz::require((text.size() - 5) == 2 * repository->size(), "two digits per byte");
        }
    } else {
        const auto grant = gateway::verify_transfer_grant(text, "fuzz-key", "node-source", 1'700'000'000'000);
        if (grant) {
            fuzz::require(grant->source_node_id == "node-source", "only grants for this source pass");
            fuzz::require(grant->expires_at > 1'700'000'000'000, "only unexpired grants pass");
        }
    }
    return 0;
}
