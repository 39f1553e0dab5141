/*
 * Stores digests by relative path and gives one back only while the file's stamp equals the one
 * recorded with it. Both public lookups reduce their input to a stamp and meet in
 * digest_if_stamp(), so they follow the same rules. The mutex covers the map alone; file status is
 * read before it is taken.
 */
#include "transfer/verified_contents.hpp"

#include <cctype>

#include <sys/stat.h>

namespace tamber_worker::transfer {

std::optional<ContentStamp> content_stamp(const std::filesystem::path& path) {
    struct stat info {};
    // lstat describes a symbolic link itself, which the regular-file test in the other overload
    // then turns down.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return content_stamp(info);
}

std::optional<ContentStamp> content_stamp(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return ContentStamp{info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size),
                        static_cast<std::int64_t>(info.st_mtim.tv_sec),
                        static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

void VerifiedContents::record(std::string rel_path, DigestAlgorithm algorithm, std::string digest,
                              ContentStamp stamp) {
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(rel_path), Entry{algorithm, std::move(digest), stamp});
}

std::optional<std::string> VerifiedContents::digest_if_unchanged(std::string_view rel_path, DigestAlgorithm algorithm,
                                                                 const std::filesystem::path& path) const {
    return digest_if_stamp(rel_path, algorithm, content_stamp(path));
}

std::optional<std::string> VerifiedContents::digest_if_unchanged(std::string_view rel_path, DigestAlgorithm algorithm,
                                                                 const struct stat& status) const {
    return digest_if_stamp(rel_path, algorithm, content_stamp(status));
}

std::optional<std::string> VerifiedContents::digest_if_stamp(std::string_view rel_path, DigestAlgorithm algorithm,
                                                             const std::optional<ContentStamp>& stamp) const {
    if (!stamp) return std::nullopt;
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(rel_path);
    // Every field has to match: a modification time one nanosecond later is enough to return
    // nothing.
    if (found == entries_.end() || found->second.algorithm != algorithm || found->second.stamp != *stamp) {
        return std::nullopt;
    }
    return found->second.digest;
}

}  // namespace tamber_worker::transfer
