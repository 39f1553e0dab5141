// Credentials as files in the identity directory: read whole as UTF-8 on every
// use; a file that cannot be read, is not UTF-8 or is blank counts as absent.
// A fingerprint (modification time and size) tells a credential task whether a
// file changed since its last pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamber_worker::gateway {

// The whole text, as read.
[[nodiscard]] std::optional<std::string> read_credential_text(const std::filesystem::path& file);
// The text trimmed of white space at both ends.
[[nodiscard]] std::optional<std::string> read_credential_token(const std::filesystem::path& file);

struct FileStamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    std::uint64_t size = 0;

    bool operator==(const FileStamp&) const = default;
};
// Through links; none when the metadata cannot be read.
using CredentialFingerprint = std::optional<FileStamp>;
[[nodiscard]] CredentialFingerprint credential_fingerprint(const std::filesystem::path& file);

}  // namespace tamber_worker::gateway
