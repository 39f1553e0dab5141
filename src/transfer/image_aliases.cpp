#include "transfer/image_aliases.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/io_error.hpp"
#include "node/trusted_file.hpp"
#include "util/atomic_file.hpp"
#include "util/hashing.hpp"
#include "util/system_text.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultCertsRoot = "/etc/docker/certs.d";
// An alias is a few hundred bytes; anything much larger is not one.
constexpr std::uint64_t kMaxAliasBytes = 64 * 1024;

// Every temporary certificate name of this process is different.
std::atomic<std::uint64_t> certificate_temp_sequence{0};

}  // namespace

fs::path image_alias_path(const fs::path& dir, std::string_view reference) {
    return dir / "image-aliases" / (util::to_hex(util::sha256(reference)) + ".json");
}

fs::path image_use_marker_path(const fs::path& dir, std::string_view reference) {
    return dir / "image-use" / util::fnv1a_hex_digest(reference);
}

void touch_image_use_marker(const fs::path& runtime_dir, std::string_view reference) {
    const fs::path marker = image_use_marker_path(runtime_dir, reference);
    (void)node::write_trusted_file(marker, reference, {}, node::MakeMissing::Yes);
}

std::optional<ImageAlias> read_image_alias(const fs::path& path) {
    auto text = node::read_trusted_file(path, kMaxAliasBytes, node::Links::Never);
    if (!text) return std::nullopt;
    auto alias = json::read_text<ImageAlias>(text->bytes);
    if (!alias) return std::nullopt;
    return std::move(*alias);
}

std::expected<void, std::string> write_image_alias(const fs::path& path, const ImageAlias& alias) {
    if (!path.has_parent_path()) return std::unexpected(std::string("alias path has no parent"));
    std::string text;
    try {
        text = json::dump(json::write(alias));
    } catch (const std::exception& failure) {
        return std::unexpected(fmt::format("encode image alias: {}", failure.what()));
    }
    // Only beneath folders no other user can change: an alias chooses the image a launch runs.
    auto written = node::write_trusted_file(path, text, {}, node::MakeMissing::Yes);
    if (!written) {
        if (written.error().folder) {
            return std::unexpected(fmt::format("create image alias dir: {}", written.error().reason()));
        }
        const char* step = written.error().step == util::AtomicWriteStep::Publish ? "publish" : "write";
        return std::unexpected(fmt::format("{} image alias: {}", step, written.error().error.message()));
    }
    return {};
}

fs::path registry_certs_root() {
    const char* value = std::getenv("TMBR_DOCKER_CERTS_DIR");
    // A value that is not UTF-8 is said at start as one that does not read.
    if (value == nullptr || *value == '\0' || !util::is_valid_utf8(value)) return fs::path(kDefaultCertsRoot);
    return fs::path(value);
}

std::string registry_address(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::expected<void, std::string> write_certificate_file(const fs::path& path, std::string_view contents,
                                                        bool is_private) {
    if (!path.has_parent_path()) return std::unexpected(std::string("certificate path has no parent"));
    const fs::path dir = path.parent_path();
    // The Docker Engine trusts what is there: written only beneath folders no other user can change.
    if (auto made = node::make_trusted_folder(dir); !made) {
        return std::unexpected(fmt::format("create certs.d: {}", made.error().reason()));
    }

    const std::uint64_t sequence = certificate_temp_sequence.fetch_add(1);
    const fs::path temp =
        dir / fmt::format(".{}.{}.{}.tmp", util::utf8_lossy(path.filename().string()), ::getpid(), sequence);
    // A private key is never readable by others, not even for a moment: the
    // file is created with its final mode, exclusively, and never through a link.
    const mode_t mode = is_private ? 0600 : 0666;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(fmt::format("write certs.d: {}", util::system_text(errno)));
    const auto fail = [&](std::string text) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(text));
    };
    if (!util::write_all(fd, contents)) return fail(fmt::format("write certs.d: {}", util::system_text(errno)));
    // The umask may have narrowed the mode of a private file further; never widened it.
    if (is_private && ::fchmod(fd, 0600) != 0) return fail(fmt::format("chmod client key: {}", util::system_text(errno)));
    if (::fsync(fd) != 0) return fail(fmt::format("write certs.d: {}", util::system_text(errno)));
    if (::close(fd) != 0) {
        const int close_error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("write certs.d: {}", util::system_text(close_error)));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("publish certs.d: {}", util::system_text(rename_error)));
    }
    return {};
}

std::expected<void, std::string> install_registry_client_certs(const fs::path& certs_root, const std::string& address,
                                                               const node::WorkerIdentity& identity) {
    const fs::path dir = certs_root / address;
    if (auto written = write_certificate_file(dir / "ca.crt", identity.ca_pem, false); !written) return written;
    if (auto written = write_certificate_file(dir / "client.cert", identity.cert_pem, false); !written) return written;
    return write_certificate_file(dir / "client.key", identity.key_pem, true);
}

}  // namespace tamber_worker::transfer
