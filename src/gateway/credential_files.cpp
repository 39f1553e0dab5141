#include "gateway/credential_files.hpp"

#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::gateway {

std::optional<std::string> read_credential_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !util::is_valid_utf8(text) || util::is_blank(text)) return std::nullopt;
    return text;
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
