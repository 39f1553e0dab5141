// cmd:http_forward's readers of outside text: the URL (checked by the guard,
// then as a redirect location from a checked URL) and the reply's body with
// its Content-Type. A target the guard admits is always http or https with a
// port, and a loopback admission is always a loopback address.
#include <cstddef>
#include <cstdint>

#include "containers/http_forward.hpp"
#include "fuzz_support.hpp"

namespace tamber_worker::fuzz {
namespace {

const std::vector<enrollment::HostPortEntry>& allow_list() {
    static const std::vector<enrollment::HostPortEntry> entries{{"listed.test", 8080}, {"other.test", std::nullopt}};
    return entries;
}

void check_admitted(const containers::ForwardTarget& target) {
    require(target.port != 0, "an admitted target has a port");
    require(!target.host.empty(), "an admitted target has a host");
    if (target.admission == containers::ForwardAdmission::loopback_address) {
        require(target.host.starts_with("127.") || target.host == "::1", "a loopback admission is a loopback address");
    }
    if (target.admission == containers::ForwardAdmission::localhost) require(target.host == "localhost", "localhost");
}

void url(std::string_view text) {
    const auto checked = containers::check_forward_url(text, allow_list());
    if (!checked) {
        (void)checked.error().display();
        return;
    }
    check_admitted(*checked);
}

void redirect(std::string_view text) {
    const auto base = containers::check_forward_url("http://127.0.0.1:8080/a/b?c", allow_list());
    require(base.has_value(), "the base URL is admitted");
    const auto next = containers::check_redirect_url(*base, text, allow_list());
    if (next) check_admitted(*next);
}

void body(std::string_view input) {
    const auto split = input.find('\n');
    const std::string_view content_type = split == std::string_view::npos ? input : input.substr(0, split);
    const std::string_view bytes = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    (void)containers::decode_http_body(bytes, content_type);
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, rest] = fuzz::choose(fuzz::as_text(data, size), 3);
    switch (index) {
        case 0: fuzz::url(rest); break;
        case 1: fuzz::redirect(rest); break;
        default: fuzz::body(rest); break;
    }
    return 0;
}
