// What the worker reads out of a hub cache that other programs also write:
// a repository's ref, the private model sidecar, and the names of GGUF files
// among which a launch picks the one an engine loads. The ref and the names
// go through real files in a scratch cache.
//
// GGUF input: the first line is the recipe's pin (empty: none), the second the
// controller's revision (empty: none), every further line a file of the
// snapshot (a "/"-separated path below it).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <re2/re2.h>

#include "cache/hub_layout.hpp"
#include "cache/private_metadata.hpp"
#include "engine/gguf_file.hpp"
#include "fuzz_support.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::size_t kMaxFiles = 32;

fs::path fresh_repository() {
    const fs::path root = scratch_dir() / "cache";
    std::error_code ignored;
    fs::remove_all(root, ignored);
    const fs::path repository = cache::hub_repo_dir(root, "owner/model");
    fs::create_directories(repository / "refs", ignored);
    return repository;
}

void ref(std::string_view text) {
    const fs::path repository = fresh_repository();
    (void)scratch_file("ref", text);
    std::error_code ignored;
    fs::rename(scratch_dir() / "ref", repository / "refs" / "main", ignored);
    const auto revision = cache::resolve_ref_revision(repository);
    if (!revision) return;
    require(cache::is_revision_text(*revision), "a resolved ref is a revision");
    require(engine::is_plain_path_component(*revision), "a resolved ref names one folder");
}

void private_sidecar(std::string_view text) {
    const auto metadata = cache::parse_private_model_metadata(text);
    if (!metadata) return;
    const std::string_view revision = metadata->manifest.root_sha256;
    if (!metadata->is_valid_for(metadata->handle, revision)) return;
    const auto again = cache::parse_private_model_metadata(json::dump(metadata->to_json()));
    require(again.has_value() && *again == *metadata, "a written sidecar reads back unchanged");
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const auto& file : metadata->manifest.files) files.emplace_back(file.path, file.size);
    require(cache::private_metadata_matches_files(*metadata, metadata->handle, revision, files),
            "a valid sidecar matches its own files");
}

// Only paths of plain components are created: the scratch cache is all the
// input may touch.
bool creatable(std::string_view path) {
    if (path.empty() || path.size() > 512) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, slash - start);
        if (!engine::is_plain_path_component(component) || component.size() > 200) return false;
        start = slash + 1;
    }
    return true;
}

void gguf_names(std::string_view text) {
    const std::string_view pin = next_piece(text);
    const std::string_view revision = next_piece(text);
    const fs::path repository = fresh_repository();
    const fs::path snapshot = repository / "snapshots" / kRevision;
    std::error_code ignored;
    fs::create_directories(snapshot, ignored);
    (void)scratch_file("ref", kRevision);
    fs::rename(scratch_dir() / "ref", repository / "refs" / "main", ignored);
    for (std::size_t count = 0; !text.empty() && count < kMaxFiles; ++count) {
        const std::string_view name = next_piece(text);
        (void)cache::gguf_shard_base_name(name);
        std::string quant;
        (void)re2::RE2::PartialMatch(name, cache::gguf_quant_pattern(), &quant);
        if (!creatable(name)) continue;
        // A name may clash with one made before (a file where a folder is
        // wanted): then it is simply not there.
        const fs::path file = snapshot / name;
        fs::create_directories(file.parent_path(), ignored);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::close(fd);
    }
    protocol::ModelRef model{.hf_repo = "owner/model", .source = "hub"};
    if (!pin.empty()) model.gguf_file = std::string(pin);
    if (!revision.empty()) model.revision = std::string(revision);
    const auto chosen = engine::resolve_gguf_file(scratch_dir() / "cache", "/models", "docker", model);
    if (!chosen) return;
    constexpr std::string_view kSnapshots = "/models/hub/models--owner--model/snapshots/";
    require(chosen->starts_with(kSnapshots), "the chosen file lies in a snapshot of the model");
    require(chosen->find("/../") == std::string::npos && !chosen->ends_with("/.."), "the chosen path never climbs");
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    const auto [index, text] = fuzz::choose(fuzz::as_text(data, size), 3);
    switch (index) {
        case 0: fuzz::ref(text); break;
        case 1: fuzz::private_sidecar(text); break;
        default: fuzz::gguf_names(text); break;
    }
    return 0;
}
