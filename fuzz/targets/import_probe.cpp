// The model folder probe over a real folder whose names (and a few contents)
// come from the input: what kind of folder it is, its hub repositories and
// refs, the GGUF quantisations among its file names, the units offered and the
// slug suggested. The folder lies in a scratch primary cache.
//
// Input: the first line is the folder's own name; every further line an entry
// below it, "path" (an empty file), "path=content" (a file) or "path->target"
// (a link). No entry is made through a link, so the input touches nothing
// outside its folder; links may point anywhere, and no file outside the
// scratch folder may become part of an import unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cache/private_metadata.hpp"
#include "fuzz_support.hpp"
#include "model_import/plan.hpp"
#include "model_import/probe.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntries = 48;

bool plain_component(std::string_view name) {
    return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The entry's place below `root` when every component is plain and none of
// the folders on the way is a link.
std::optional<fs::path> place_below(const fs::path& root, std::string_view relative) {
    if (relative.empty() || relative.size() > 512) return std::nullopt;
    fs::path place = root;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view component = relative.substr(start, slash - start);
        if (!plain_component(component)) return std::nullopt;
        if (slash == std::string_view::npos) return place / component;
        place /= component;
        std::error_code error;
        const auto status = fs::symlink_status(place, error);
        if (fs::is_symlink(status)) return std::nullopt;
        if (!fs::exists(status)) fs::create_directory(place, error);
        if (error) return std::nullopt;
        start = slash + 1;
    }
}

void make_entry(const fs::path& root, std::string_view line) {
    const std::size_t arrow = line.find("->");
    const std::size_t equals = line.find('=');
    if (arrow != std::string_view::npos && arrow < equals) {
        const auto place = place_below(root, line.substr(0, arrow));
        std::error_code ignored;
        if (place) fs::create_symlink(std::string(line.substr(arrow + 2)), *place, ignored);
        return;
    }
    const auto place = place_below(root, line.substr(0, equals));
    if (!place) return;
    const int fd = ::open(place->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (equals != std::string_view::npos) (void)util::write_all(fd, line.substr(equals + 1));
    ::close(fd);
}

const std::optional<node::Manifest>& manifest() {
    static const std::optional<node::Manifest> manifest = [] {
        const fs::path primary = scratch_dir() / "cache";
        fs::create_directories(primary / "hub");
        auto read = json::read_text<node::Manifest>(
            R"({"image":"img","dataRoot":"/data","cacheDisks":[{"hostPath":")" + primary.string() + R"(","budgetGb":1}]})");
        require(read.has_value(), "the scratch manifest reads");
        return std::optional<node::Manifest>(std::move(*read));
    }();
    return manifest;
}

void names(std::string_view line) {
    const std::string_view name = line.substr(line.rfind('/') == std::string_view::npos ? 0 : line.rfind('/') + 1);
    (void)model_import::is_weight_file(line);
    (void)model_import::is_projector_file(line);
    if (model_import::is_gguf_file(line)) {
        require(!model_import::gguf_quant_label(model_import::strip_gguf_suffix(name)).empty() ||
                    model_import::strip_gguf_suffix(name).empty(),
                "a GGUF file has a quantisation label");
    }
    const std::string slug = model_import::suggest_model_slug(line);
    require(cache::normalize_private_slug(slug) == slug, "a suggested slug is already a private model name");
}

void probe(std::string_view input) {
    std::string_view folder_name = next_piece(input);
    if (!plain_component(folder_name) || folder_name == "hub") folder_name = "import";
    const fs::path folder = scratch_dir() / "cache" / std::string(folder_name);
    (void)manifest();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directory(folder, ignored);
    for (std::size_t count = 0; !input.empty() && count < kMaxEntries; ++count) {
        const std::string_view line = next_piece(input);
        names(line);
        make_entry(folder, line);
    }
    const auto probed = model_import::probe_model_folder(manifest(), folder.string(), model_import::never_cancelled());
    if (!probed) {
        require(!probed.error().display().empty(), "a refusal says why");
        return;
    }
    (void)json::dump(json::write(probed->response));
    const fs::path scratch = fs::canonical(scratch_dir());
    for (const model_import::RepositoryPlan& plan : probed->plans) {
        for (const model_import::PlannedFile& file : plan.files) {
            const fs::path source = fs::weakly_canonical(file.source_path, ignored);
            const auto inside = std::mismatch(scratch.begin(), scratch.end(), source.begin(), source.end());
            require(inside.first == scratch.end(), "no file outside the folder's tree is planned");
        }
    }
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    fuzz::probe(fuzz::as_text(data, size));
    return 0;
}
