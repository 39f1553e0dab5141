/*
 * Turns the node's JSON file into a `Manifest` and back, and applies changes to it. File content
 * passes disk, read-limit, encoding and shape checks before the record reader builds the object. A
 * patch is worked out on an encoded copy, which replaces the object once it has been read back and
 * validated. Locking is separate: neither `from_json` nor `save` takes a `ManifestUpdateLock`, so
 * a writer acquires one before reading and keeps it until the save is done.
 */
#include "node/manifest.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include "node/trusted_file.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::node {

namespace {

constexpr const char* kDefaultManifestPath = "/etc/tamber/manifest.json";

}  // namespace

std::filesystem::path manifest_path() {
    const char* value = std::getenv("TMBR_MANIFEST_PATH");
    if (value != nullptr && *value != '\0' && util::is_valid_utf8(value)) return value;
    return kDefaultManifestPath;
}

std::expected<Manifest, core::IoError> Manifest::from_json(const std::filesystem::path& path) {
    // What is there lies on the file system beneath the disk (or nothing
    // does): never taken, and said as a manifest that does not read.
    if (const auto unmounted = on_unmounted_disk(path)) {
        return std::unexpected(core::IoError::other(
            fmt::format("{}; mount the disk there, or set TMBR_MANIFEST_PATH to a file on a disk that is mounted",
                        *unmounted)));
    }
    auto read = read_trusted_file(path, kManifestFileLimit);
    if (!read) return std::unexpected(as_io_error(read.error()));
    const std::string* content = &read->bytes;
    if (!util::is_valid_utf8(*content)) return std::unexpected(core::IoError::invalid_data("stream did not contain valid UTF-8"));
    // A manifest is one object: the record reader would also take an array
    // by position and then report its first element's type, which says nothing.
    if (auto document = json::parse(*content); document && !document->is_object()) {
        return std::unexpected(core::IoError::invalid_data(
            fmt::format("a node manifest is a JSON object ({{\"image\": …, \"dataRoot\": …}}), not {} {}",
                        document->is_array() ? "an" : "a", document->type_name())));
    }
    // Text that is not JSON at all passes the object check above, because `document` then holds an
    // error; it is refused here, with the reader's own message.
    auto manifest = json::read_text<Manifest>(*content);
    if (!manifest) return std::unexpected(core::IoError::invalid_data(manifest.error().text()));
    return std::move(*manifest);
}

// A blank image is accepted, since it stands for a node without an app container. The session
// count is checked even when peer serving is disabled.
std::expected<void, std::string> Manifest::validate() const {
    if (util::is_blank(data_root)) return std::unexpected("manifest.dataRoot is empty");
    if (util::is_blank(container_name)) return std::unexpected("manifest.containerName is empty");
    if (peer_serve.max_sessions == 0) return std::unexpected("manifest.peerServe.maxSessions must be positive");
    return {};
}

std::expected<void, std::string> Manifest::merge_patch(const json::Value& patch) {
    if (!patch.is_object()) return std::unexpected("patch must be a JSON object");
    for (const auto& [name, value] : patch.items()) {
        // The whole patch is scanned before anything is merged, so a patch naming secretsRef is
        // refused together with its other members.
        if (name == "secretsRef") return std::unexpected("secretsRef cannot be modified via patch");
    }

    // The merge works on the encoded form, so patch names are the JSON names (`dataRoot`, not
    // `data_root`) and `*this` stays as it was until the end.
    json::Value document = json::write(*this);
    for (const auto& [name, value] : patch.items()) {
        const auto current = document.find(name);
        // Members are merged only when both sides are objects. With {"peerServe": {"maxSessions":
        // 8}} the stored `enabled` and rate survive; `cacheDisks` is an array, so a patch replaces
        // the whole list.
        if (current != document.end() && current->is_object() && value.is_object()) {
            // One level down only: below this, values are replaced whole.
            for (const auto& [member, member_value] : value.items()) {
                if (member_value.is_null()) {
                    current->erase(member);
                } else {
                    (*current)[member] = member_value;
                }
            }
        } else {
            // A null at the top level is stored as a null, not erased; the record reader below
            // decides whether that field accepts it.
            document[name] = value;
        }
    }

    // Reading the merged document back applies the record rules to the patched values too, so a
    // wrong type or an unknown name fails here.
    auto merged = json::read<Manifest>(document);
    if (!merged) return std::unexpected(merged.error().text());
    if (auto valid = merged->validate(); !valid) return valid;
    *this = std::move(*merged);
    return {};
}

std::expected<void, core::IoError> Manifest::save(const std::filesystem::path& path) const {
    // 0600 from the moment the temporary file exists: the env map may hold secrets.
    // Beneath its folder only when no other user can change it: the worker reads it as a trusted file.
    const auto written =
        write_trusted_file(path, json::dump_pretty(json::write(*this)), util::AtomicWriteOptions{.mode = 0600});
    if (!written) return std::unexpected(as_io_error(written.error()));
    return {};
}

json::Value Manifest::summary() const {
    const json::Value written = json::write(*this);
    // Made an array from the start, so a manifest without secrets reports an empty list.
    json::Value secret_keys = json::Value::array();
    for (const auto& [name, path] : secrets_ref) secret_keys.push_back(name);

    json::Value summary = json::Value::object();
    summary["schemaVersion"] = schema_version;
    summary["image"] = image;
    summary["containerName"] = container_name;
    summary["mode"] = mode;
    summary["cluster"] = cluster;
    summary["networkMode"] = network_mode;
    summary["gpus"] = written.at("gpus");
    summary["dataRoot"] = data_root;
    summary["cacheDisks"] = written.at("cacheDisks");
    summary["ports"] = written.at("ports");
    summary["secretKeys"] = std::move(secret_keys);
    summary["ledBinary"] = written.at("ledBinary");
    summary["peerServe"] = written.at("peerServe");
    summary["externalRental"] = external_rental;
    return summary;
}

Manifest merge_rendered_manifest(const Manifest& existing, const Manifest& rendered,
                                 const std::vector<std::string>& own_env) {
    // Starting from the existing manifest keeps what is not assigned below, such as the container
    // name, GPUs, shared origin, peer serving and eviction settings.
    Manifest merged = existing;
    merged.schema_version = rendered.schema_version;
    merged.image = rendered.image;
    merged.mode = rendered.mode;
    merged.cluster = rendered.cluster;
    merged.network_mode = rendered.network_mode;
    merged.data_root = rendered.data_root;
    merged.ports = rendered.ports;
    merged.secrets_ref = rendered.secrets_ref;

    // Only the first disk is the installer's; further disks are the operator's.
    if (!rendered.cache_disks.empty()) {
        // The same host path leaves the existing entry alone, with its label and budget. Given
        // disks /a and /b, a rendered /a changes nothing, while a rendered /c gives /c and /b.
        const CacheDisk& first = rendered.cache_disks.front();
        if (merged.cache_disks.empty()) {
            merged.cache_disks.push_back(first);
        } else if (merged.cache_disks.front().host_path != first.host_path) {
            merged.cache_disks.front() = first;
        }
    }

    // Erasing first lets a variable disappear when it is no longer rendered. With A=1, B=2, C=3,
    // own names A and B and a rendered A=5, the result is A=5, C=3.
    for (const std::string& name : own_env) merged.env.erase(name);
    for (const auto& [name, value] : rendered.env) merged.env.insert_or_assign(name, value);
    return merged;
}

std::expected<ManifestUpdateLock, core::IoError> ManifestUpdateLock::acquire(const std::filesystem::path& manifest) {
    std::filesystem::path directory = manifest.parent_path();
    // A bare file name has no parent part, and its directory is the current one.
    if (directory.empty()) directory = ".";
    // Each call opens the directory anew, so two threads of one process exclude each other as two
    // processes do. O_CLOEXEC keeps the lock from passing to an executed program.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(core::IoError::from_code({errno, std::generic_category()}));
    // Waits without a time limit until the other writer is done; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // The error is saved before `close`, which may overwrite errno.
        const std::error_code error{errno, std::generic_category()};
        ::close(fd);
        return std::unexpected(core::IoError::from_code(error));
    }
    return ManifestUpdateLock(fd);
}

ManifestUpdateLock& ManifestUpdateLock::operator=(ManifestUpdateLock&& other) noexcept {
    if (this != &other) {
        // A lock already held here is released before the other one is taken over; -1 then marks
        // the source as empty, so its destructor closes nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ManifestUpdateLock::~ManifestUpdateLock() {
    // Closing the only descriptor of the open file releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tamber_worker::node

namespace tamber_worker::json {

Result<node::Gpus> Codec<node::Gpus>::read(const Value& value) {
    if (value.is_string()) return node::Gpus{value.get<std::string>()};
    if (value.is_array()) {
        // A list with an unfit element falls through to the general mismatch, and the element's
        // own error is dropped.
        if (auto indices = Codec<std::vector<std::uint32_t>>::read(value)) return node::Gpus{std::move(*indices)};
    }
    return std::unexpected(untagged_mismatch("Gpus"));
}

// The codec follows the type held, so a text is written as a string and indices as an array, which
// `read` tells apart again.
Value Codec<node::Gpus>::write(const node::Gpus& gpus) {
    return std::visit([](const auto& selection) { return Codec<std::decay_t<decltype(selection)>>::write(selection); },
                      gpus.selection);
}

}  // namespace tamber_worker::json
