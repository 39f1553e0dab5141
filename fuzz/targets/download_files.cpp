// The small files staging leaves beside what it downloads and reads back on
// a later attempt, each through its real reader on a real file: the resume
// sidecar of a ranged download, the verification marker of a model folder,
// and the image alias of a pulled engine image. What reads is written and
// read back unchanged, as the worker rewrites these files.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cache/weights_manifest.hpp"
#include "fuzz_support.hpp"
#include "transfer/image_aliases.hpp"
#include "transfer/sidecar.hpp"
#include "util/file_at.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::fuzz {
namespace {

// The size the sidecar claims, so that the reader's own size check is passed
// as often as the text allows.
std::uint64_t claimed_size(std::string_view text) {
    const auto value = json::parse(text);
    if (!value || !value->is_object()) return 0;
    const auto size = value->find("size");
    return size != value->end() && size->is_number_unsigned() ? size->get<std::uint64_t>() : 0;
}

// The file `name` of the scratch folder, as the writers name a file: in a
// folder held open.
util::FileAt scratch_file_at(std::string_view name) {
    auto held = std::make_shared<const util::UniqueFd>(::open(scratch_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return util::FileAt{std::move(held), std::string(name), (scratch_dir() / name).string()};
}

void resume_sidecar(std::string_view text) {
    const std::filesystem::path path = scratch_dir() / "model.safetensors";
    const util::FileAt destination = scratch_file_at(path.filename().string());
    (void)scratch_file(transfer::sidecar_path(path).filename().string(), text);
    const std::uint64_t size = claimed_size(text);
    require(transfer::partial_download_bytes(destination, size) <= size, "no more bytes are on disk than planned");
    const auto state = transfer::load_sidecar(destination, size);
    if (!state) return;
    for (const transfer::PartState& part : state->parts) {
        require(part.done <= transfer::PartRange{part.start, part.end}.length(), "no part is done beyond its range");
    }
    (void)scratch_file(transfer::sidecar_path(path).filename().string(), transfer::sidecar_text(*state));
    const auto again = transfer::load_sidecar(destination, size);
    require(again.has_value() && *again == *state, "a written sidecar reads back unchanged");
}

void verification_marker(std::string_view text) {
    const std::filesystem::path folder = scratch_dir() / "snapshot";
    (void)scratch_file(cache::verification_marker_path(folder).filename().string(), text);
    const auto marker = cache::read_verification_marker(folder);
    if (!marker) return;
    // The marker's own manifest, checked against files that are not there.
    require(!cache::verification_marker_matches(*marker, marker->manifest, scratch_dir() / "absent"),
            "a marker never vouches for missing files");
    const auto again = json::read_text<cache::VerificationMarker>(json::dump(json::write(*marker)));
    require(again.has_value() && *again == *marker, "a written marker reads back unchanged");
}

void image_alias(std::string_view text) {
    const auto alias = transfer::read_image_alias(scratch_file("alias.json", text));
    if (!alias) return;
    const auto again = json::read_text<transfer::ImageAlias>(json::dump(json::write(*alias)));
    require(again.has_value() && *again == *alias, "a written alias reads back unchanged");
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, text] = fuzz::choose(fuzz::as_text(data, size), 3);
    switch (index) {
        case 0: fuzz::resume_sidecar(text); break;
        case 1: fuzz::verification_marker(text); break;
        default: fuzz::image_alias(text); break;
    }
    return 0;
}
