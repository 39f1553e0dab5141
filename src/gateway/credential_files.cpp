#include "gateway/credential_files.hpp"

#include <sys/stat.h>

#include "node/trusted_file.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::gateway {

std::optional<std::string> read_credential_text(const std::filesystem::path& file) {
    // A FIFO or device in a credential's place must not stall the gateway, nor
    // another user's file become its key or token.
    auto read = node::read_trusted_file(file, node::kIdentityFileLimit);
    if (!read) return std::nullopt;
    std::string& text = read->bytes;
    if (!util::is_valid_utf8(text) || util::is_blank(text)) return std::nullopt;
    return std::move(text);
}

std::optional<std::string> read_credential_token(const std::filesystem::path& file) {
    auto text = read_credential_text(file);
    if (!text) return std::nullopt;
    return std::string(util::trim_white_space(*text));
}

CredentialFingerprint credential_fingerprint(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                     static_cast<std::uint64_t>(status.st_size)};
}

}  // namespace tamber_worker::gateway
