#include "transfer/sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/json_record.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace tamber_worker {

template <>
struct json::Codec<transfer::PartState> : json::RecordCodec<transfer::PartState> {
    static constexpr std::string_view name = "struct PartState";
    static constexpr auto fields = std::tuple{
        json::required("start", &transfer::PartState::start),
        json::required("end", &transfer::PartState::end),
        json::required("done", &transfer::PartState::done),
    };
};

template <>
struct json::Codec<transfer::SidecarState> : json::RecordCodec<transfer::SidecarState> {
    static constexpr std::string_view name = "struct SidecarState";
    static constexpr auto fields = std::tuple{
        json::required("size", &transfer::SidecarState::size),
        json::required("parts", &transfer::SidecarState::parts),
    };
};

namespace transfer {

namespace fs = std::filesystem;

namespace {

// A sidecar is a few hundred bytes per part; anything far larger is not one.
constexpr std::uintmax_t kMaxSidecarBytes = 4096 * 128;

// The file name as text, each byte that does not start a valid UTF-8
// sequence replaced by U+FFFD.
std::string name_as_text(const std::string& bytes) {
    if (util::is_valid_utf8(bytes)) return bytes;
    std::string text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t taken = 0;
        for (std::size_t length = 1; length <= 4 && at + length <= bytes.size(); ++length) {
            if (util::is_valid_utf8(std::string_view(bytes).substr(at, length))) {
                taken = length;
                break;
            }
        }
        if (taken == 0) {
            text += "\xEF\xBF\xBD";
            at += 1;
        } else {
            text.append(bytes, at, taken);
            at += taken;
        }
    }
    return text;
}

fs::path temporary_sidecar_path(const fs::path& destination) {
    fs::path path = sidecar_path(destination);
    path += ".tmp";
    return path;
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > kMaxSidecarBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace

fs::path sidecar_path(const fs::path& destination) {
    const fs::path name = destination.filename();
    const std::string text = name.empty() || name == "." || name == ".." ? std::string("file") : name_as_text(name.string());
    return destination.parent_path() / ("." + text + ".tmbr-parts");
}

std::optional<SidecarState> load_sidecar(const fs::path& destination, std::uint64_t expected_size) {
    const auto text = read_small_file(sidecar_path(destination));
    if (!text) return std::nullopt;
    auto state = json::read_text<SidecarState>(*text);
    if (!state || state->size != expected_size || state->parts.empty()) return std::nullopt;
    for (const PartState& part : state->parts) {
        if (part.done > PartRange{part.start, part.end}.length()) return std::nullopt;
    }
    return std::move(*state);
}

std::string sidecar_text(const SidecarState& state) { return json::dump(json::write(state)); }

void save_sidecar(const fs::path& destination, std::span<const PartRange> parts,
                  std::span<const std::atomic<std::uint64_t>> counters, std::uint64_t size) {
    SidecarState state{size, {}};
    const std::size_t count = std::min(parts.size(), counters.size());
    state.parts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        state.parts.push_back({parts[i].start, parts[i].end, counters[i].load()});
    }
    const std::string text = sidecar_text(state);
    const fs::path temporary = temporary_sidecar_path(destination);
    // The destination itself is not synced either: the sidecar only has to
    // be whole, and a resume rewinds every unfinished part anyway.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool written = fd >= 0 && util::write_all(fd, text);
    if (fd >= 0 && ::close(fd) != 0) written = false;
    std::error_code error;
    if (written) fs::rename(temporary, sidecar_path(destination), error);
    if (!written || error) fs::remove(temporary, error);
}

void remove_sidecar_files(const fs::path& destination) {
    std::error_code ignored;
    fs::remove(sidecar_path(destination), ignored);
    fs::remove(temporary_sidecar_path(destination), ignored);
}

std::expected<void, DownloadError> reset_partial_file(const fs::path& destination) {
    remove_sidecar_files(destination);
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
        const std::error_code error(errno, std::generic_category());
        return std::unexpected(DownloadError::text("reset partial file: " + error.message()));
    }
    return {};
}

std::uint64_t file_len_or_zero(const fs::path& destination) {
    std::error_code error;
    const auto size = fs::file_size(destination, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

std::uint64_t partial_download_bytes(const fs::path& destination, std::uint64_t planned_size) {
    if (const auto state = load_sidecar(destination, planned_size)) {
        // A damaged sidecar may list parts that overlap or reach past the
        // file: its counters never claim more than the file holds.
        std::uint64_t total = 0;
        for (const PartState& part : state->parts) total = util::saturating_add(total, part.done);
        return std::min(total, planned_size);
    }
    return std::min(file_len_or_zero(destination), planned_size);
}

}  // namespace transfer
}  // namespace tamber_worker
