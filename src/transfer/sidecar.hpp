// The resume record of a ranged download: a small JSON file beside the
// destination, ".{name}.tmbr-parts", that lists every part with its range and
// how many of its bytes are written, so that a later attempt continues each
// part where it stopped. Also the operations that look at or clear a partial
// download. Every function here blocks on the file system: call them from the
// pool for blocking jobs or from a transfer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <vector>

#include "transfer/errors.hpp"
#include "util/file_at.hpp"

namespace tamber_worker::transfer {

// A part: the half-open byte range [start, end) of the file.
struct PartRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    [[nodiscard]] std::uint64_t length() const { return end > start ? end - start : 0; }
    bool operator==(const PartRange&) const = default;
};

struct PartState {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t done = 0;  // bytes of the part written, counted from start

    bool operator==(const PartState&) const = default;
};

struct SidecarState {
    std::uint64_t size = 0;
    std::vector<PartState> parts;

    bool operator==(const SidecarState&) const = default;
};

// Where the sidecar of the file at `destination` lies (a name, nothing read).
[[nodiscard]] std::filesystem::path sidecar_path(const std::filesystem::path& destination);
// The sidecar beside `destination`, in the folder it is held in.
[[nodiscard]] util::FileAt sidecar_of(const util::FileAt& destination);

// The sidecar of `destination` when it reads as a record for a file of
// `expected_size` with at least one part and no counter beyond its part;
// nothing otherwise (a bad sidecar is simply absent).
[[nodiscard]] std::optional<SidecarState> load_sidecar(const util::FileAt& destination, std::uint64_t expected_size);

// The sidecar's text for a state, as it is written.
[[nodiscard]] std::string sidecar_text(const SidecarState& state);

// Writes the sidecar from the current counters (each read once), through a
// temporary file and a rename. Never fails: on any problem the previous
// sidecar stays as it was and no temporary file is left.
void save_sidecar(const util::FileAt& destination, std::span<const PartRange> parts,
                  std::span<const std::atomic<std::uint64_t>> counters, std::uint64_t size);

// Removes the sidecar, its temporary file and the source record; outcomes
// are ignored.
void remove_sidecar_files(const util::FileAt& destination);

// The record of the source a partial file's bytes came from, beside it
// (".{name}.tmbr-source"): a partial is continued only from the source it
// names, so that no file is published holding one source's bytes followed
// by another's.
[[nodiscard]] std::optional<std::string> load_source_record(const util::FileAt& destination);
// Writes the record whole (temporary file and rename); false when it could not be.
[[nodiscard]] bool save_source_record(const util::FileAt& destination, std::string_view identity);
// The identity of a file of a mounted source: device, inode, size, change
// and modification times.
[[nodiscard]] std::string mounted_source_identity(const struct stat& status);

// Removes both sidecar files and the destination. Fails only when an existing
// destination cannot be removed ("reset partial file: {}").
[[nodiscard]] std::expected<void, DownloadError> reset_partial_file(const util::FileAt& destination);

// The length of `destination` when it is a regular file, else 0.
[[nodiscard]] std::uint64_t file_len_or_zero(const util::FileAt& destination);

// How many bytes of the planned file are already on disk (at most its size).
[[nodiscard]] std::uint64_t partial_download_bytes(const util::FileAt& destination, std::uint64_t planned_size);

}  // namespace tamber_worker::transfer
