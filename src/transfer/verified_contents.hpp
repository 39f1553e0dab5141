// The digests a staging computed of the files it wrote, kept so that the
// check of the whole model that follows can use them instead of reading every
// byte again. Each digest is tied to the identity the file had when its check
// passed (device, inode, size, modification time, read without following a
// link): moving the file into its snapshot keeps that identity, while a write,
// a truncation or a replacement changes it, and then the file is hashed again.
//
// Safe to share between the per-file fetches that record and the
// verification that reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace tamber_worker::transfer {

// What a file's digest is tied to.
struct ContentStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;

    bool operator==(const ContentStamp&) const = default;
};

// The stamp of the regular file at `path` itself; none for anything else.
[[nodiscard]] std::optional<ContentStamp> content_stamp(const std::filesystem::path& path);
// The stamp of the entry whose own status is `status`; none unless a regular file.
[[nodiscard]] std::optional<ContentStamp> content_stamp(const struct stat& status);

enum class DigestAlgorithm { Sha256, GitBlobSha1 };

class VerifiedContents {
public:
    // `digest` as hex digits (any case), computed from the file's content
    // while it had `stamp`. A later record of the same path replaces it.
    void record(std::string rel_path, DigestAlgorithm algorithm, std::string digest, ContentStamp stamp);

    // The digest recorded for `rel_path` with `algorithm` (lower-case hex),
    // when the file at `path` still has the stamp it had then.
    [[nodiscard]] std::optional<std::string> digest_if_unchanged(std::string_view rel_path, DigestAlgorithm algorithm,
                                                                 const std::filesystem::path& path) const;
    // The same for the file whose status is `status` (of a descriptor the
    // caller opened, so that the digest is tied to the file it reads).
    [[nodiscard]] std::optional<std::string> digest_if_unchanged(std::string_view rel_path, DigestAlgorithm algorithm,
                                                                 const struct stat& status) const;

private:
    [[nodiscard]] std::optional<std::string> digest_if_stamp(std::string_view rel_path, DigestAlgorithm algorithm,
                                                             const std::optional<ContentStamp>& stamp) const;

    struct Entry {
        DigestAlgorithm algorithm = DigestAlgorithm::Sha256;
        std::string digest;
        ContentStamp stamp;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tamber_worker::transfer
