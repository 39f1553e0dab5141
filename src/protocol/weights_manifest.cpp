/*
 * Reduces a model's file list to one digest and tests a manifest against its own totals. No file
 * on disk is read, so only the manifest's inner agreement is judged.
 */
#include "protocol/weights_manifest.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "util/hashing.hpp"

namespace tamber_worker::protocol {

std::string manifest_root_sha256(const std::vector<ManifestFile>& files) {
    // Sorting pointers leaves the caller's list in its order and copies no strings.
    std::vector<const ManifestFile*> sorted;
    sorted.reserve(files.size());
    for (const ManifestFile& file : files) sorted.push_back(&file);
    // Byte order: string_view compares as unsigned char.
    std::ranges::stable_sort(sorted, std::less<>{},
                             [](const ManifestFile* file) { return std::string_view(file->path); });

    util::Sha256 hasher;
    for (const ManifestFile* file : sorted) {
        hasher.update(file->path);
        hasher.update("\n");
        hasher.update(file->sha256);
        hasher.update("\n");
        hasher.update(fmt::format("{}\n", file->size));
    }
    return util::to_hex(hasher.finish());
}

bool WeightsManifest::is_consistent() const {
    std::uint64_t sum = 0;
    for (const ManifestFile& file : files) {
        // A wrapped sum is refused: sizes 2^64-1 and 2 would otherwise match a total of 1.
        if (__builtin_add_overflow(sum, file.size, &sum)) return false;
    }
    return sum == total_size && manifest_root_sha256(files) == root_sha256;
}

}  // namespace tamber_worker::protocol
