/*
 * Keeps the resume state of a partial download in hidden files beside the destination: one holds
 * the planned size and each part's progress as JSON, the other a plain identity text of the
 * source. Names derive from the destination's own name, so loading, saving and removing find the
 * same files without shared state. Saves go to a temporary sibling that is then renamed over the
 * real name. Loads treat a missing, oversized or inconsistent file alike, as no state.
 */
#include "transfer/sidecar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cache/staging_sources.hpp"
#include "util/atomic_file.hpp"
#include "util/system_text.hpp"
#include "util/json_record.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace tamber_worker {

template <>
struct json::Codec<transfer::PartState> : json::RecordCodec<transfer::PartState> {
    static constexpr std::string_view name = "struct PartState";
    // These keys are the on-disk format: renaming one makes sidecars already written fail to load,
    // and their progress is dropped.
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
    // Valid names pass through unchanged, so the sidecar's name can be written as text without
    // loss in the usual case.
    if (util::is_valid_utf8(bytes)) return bytes;
    std::string text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t taken = 0;
        // Tries the shortest prefix first, so a valid one is exactly one character. For the bytes
        // 61 FF 62, "a" is taken, FF matches at no length and becomes U+FFFD, then "b" is taken.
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

std::string sidecar_name(const std::string& name) {
    // A name that denotes no file falls back to "file", giving ".file.tmbr-parts"; "a.bin" gives
    // ".a.bin.tmbr-parts".
    const std::string text = name.empty() || name == "." || name == ".." ? std::string("file") : name_as_text(name);
    return "." + text + ".tmbr-parts";
}

// A sibling in the same folder, so the rename that publishes it stays within one file system.
util::FileAt temporary_sidecar(const util::FileAt& destination) {
    const util::FileAt sidecar = sidecar_of(destination);
    return sidecar.sibling(sidecar.name + ".tmp");
}

// Returns the whole content, or none on any failure or above the size limit of 524288 bytes. An
// empty file yields an empty string, not none.
std::optional<std::string> read_small_file(const util::FileAt& file) {
    auto in = file.open(O_RDONLY);
    if (!in) return std::nullopt;
    struct stat status {};
    if (::fstat(in->get(), &status) != 0 || static_cast<std::uintmax_t>(status.st_size) > kMaxSidecarBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(in->get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero here means the file shrank after its size was taken; a partial text is refused
        // rather than returned.
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return text;
}

}  // namespace

fs::path sidecar_path(const fs::path& destination) {
    return destination.parent_path() / sidecar_name(destination.filename().string());
}

util::FileAt sidecar_of(const util::FileAt& destination) { return destination.sibling(sidecar_name(destination.name)); }

// The size must equal the one planned now, since part ranges laid out for another length do not
// fit this download. One part claiming more bytes than its range holds discards the whole sidecar.
std::optional<SidecarState> load_sidecar(const util::FileAt& destination, std::uint64_t expected_size) {
    const auto text = read_small_file(sidecar_of(destination));
    if (!text) return std::nullopt;
    auto state = json::read_text<SidecarState>(*text);
    if (!state || state->size != expected_size || state->parts.empty()) return std::nullopt;
    for (const PartState& part : state->parts) {
        if (part.done > PartRange{part.start, part.end}.length()) return std::nullopt;
    }
    return std::move(*state);
}

std::string sidecar_text(const SidecarState& state) { return json::dump(json::write(state)); }

void save_sidecar(const util::FileAt& destination, std::span<const PartRange> parts,
                  std::span<const std::atomic<std::uint64_t>> counters, std::uint64_t size) {
    SidecarState state{size, {}};
    // Pairs parts with counters by index; entries beyond the shorter span are left out.
    const std::size_t count = std::min(parts.size(), counters.size());
    state.parts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each counter is read on its own, so the saved parts need not reflect one common instant.
        state.parts.push_back({parts[i].start, parts[i].end, counters[i].load()});
    }
    const std::string text = sidecar_text(state);
    const util::FileAt temporary = temporary_sidecar(destination);
    // The destination itself is not synced either: the sidecar only has to
    // be whole, and a resume rewinds every unfinished part anyway.
    bool written = false;
    if (auto fd = temporary.open(O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        written = util::write_all(fd->get(), text);
        // The descriptor is released before closing so that it is not closed twice, and the result
        // is checked because a write error may surface only at close.
        if (::close(fd->release()) != 0) written = false;
    }
    // On failure the previous sidecar stays in place and the caller is not told; only the
    // temporary is dropped.
    if (!written || temporary.rename_to(sidecar_of(destination)) != 0) (void)temporary.remove();
}

namespace {

util::FileAt source_record_of(const util::FileAt& destination) {
    const std::string name = sidecar_name(destination.name);
    // Swaps the suffix of the sidecar's name, so ".a.bin.tmbr-parts" becomes ".a.bin.tmbr-source"
    // and both share the same cleaned stem.
    return destination.sibling(name.substr(0, name.size() - std::string_view(".tmbr-parts").size()) + ".tmbr-source");
}

}  // namespace

void remove_sidecar_files(const util::FileAt& destination) {
    (void)sidecar_of(destination).remove();
    (void)temporary_sidecar(destination).remove();
    (void)source_record_of(destination).remove();
}

std::optional<std::string> load_source_record(const util::FileAt& destination) {
    return read_small_file(source_record_of(destination));
}

// Unlike saving the sidecar, this reports the outcome: true only once the complete text stands
// under the final name. After false, an earlier record may still be there.
bool save_source_record(const util::FileAt& destination, std::string_view identity) {
    const util::FileAt record = source_record_of(destination);
    const util::FileAt temporary = record.sibling(record.name + ".tmp");
    bool written = false;
    if (auto fd = temporary.open(O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
        written = util::write_all(fd->get(), identity);
        if (::close(fd->release()) != 0) written = false;
    }
    if (written && temporary.rename_to(record) == 0) return true;
    (void)temporary.remove();
    return false;
}

std::string mounted_source_identity(const struct stat& status) { return cache::mounted_source_identity(status); }

std::expected<void, DownloadError> reset_partial_file(const util::FileAt& destination) {
    // The state goes first, so an interruption cannot leave a sidecar claiming progress in a file
    // already removed. It stays gone even when removing the destination fails.
    remove_sidecar_files(destination);
    if (const int error = destination.remove(); error != 0) {
        return std::unexpected(
            DownloadError::text(fmt::format("reset partial file {}: {}", destination.display, util::system_text(error))));
    }
    return {};
}

std::uint64_t file_len_or_zero(const util::FileAt& destination) { return destination.size_or_zero(); }

std::uint64_t partial_download_bytes(const util::FileAt& destination, std::uint64_t planned_size) {
    if (const auto state = load_sidecar(destination, planned_size)) {
        // A damaged sidecar may list parts that overlap or reach past the
        // file: its counters never claim more than the file holds.
        std::uint64_t total = 0;
        for (const PartState& part : state->parts) total = util::saturating_add(total, part.done);
        // With a planned size of 100 and parts claiming 60 and 70, the sum 130 is reported as 100.
        return std::min(total, planned_size);
    }
    // Without a usable sidecar the file's length stands for the progress, capped at the planned
    // size: 40 bytes of 100 count as 40.
    return std::min(file_len_or_zero(destination), planned_size);
}

}  // namespace transfer
}  // namespace tamber_worker
