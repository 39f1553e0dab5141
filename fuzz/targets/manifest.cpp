// The node manifest: the file as the worker reads it (through a real file),
// and the controller's patch merged into a manifest. Whatever reads, and
// whatever a patch leaves, must save and read back as the same manifest.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "node/manifest.hpp"

namespace tamber_worker::fuzz {
namespace {

void require_saves_unchanged(const node::Manifest& manifest) {
    const std::string text = json::dump_pretty(json::write(manifest));
    auto again = json::read_text<node::Manifest>(text);
    require(again.has_value(), "a saved manifest reads back");
    require(*again == manifest, "a saved manifest reads back unchanged");
}

void read_file(std::string_view text) {
    auto manifest = node::Manifest::from_json(scratch_file("manifest.json", text));
    if (!manifest) return;
    (void)manifest->validate();
    (void)json::dump(manifest->summary());
    require_saves_unchanged(*manifest);
}

void merge_patch(std::string_view text) {
    auto patch = json::parse(text);
    if (!patch) return;
    static const node::Manifest base = *json::read_text<node::Manifest>(
        R"({"image":"img","dataRoot":"/data","cacheDisks":[{"hostPath":"/cache","budgetGb":100}],)"
        R"("ports":{"8080":80},"env":{"A":"1"},"secretsRef":{"TOKEN":"/etc/token"},"peerServe":{"maxSessions":2}})");
    node::Manifest manifest = base;
    if (!manifest.merge_patch(*patch)) {
        require(manifest == base, "a refused patch leaves the manifest unchanged");
        return;
    }
    require_saves_unchanged(manifest);
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, text] = fuzz::choose(fuzz::as_text(data, size), 2);
    if (index == 0) {
        fuzz::read_file(text);
    } else {
        fuzz::merge_patch(text);
    }
    return 0;
}
