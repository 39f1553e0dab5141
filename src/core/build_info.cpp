#include "core/build_info.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "util/hashing.hpp"

namespace tamber_worker::core {

const char* build_profile_json(BuildProfile profile) {
    return profile == BuildProfile::Debug ? "debug" : "release";
}

const char* build_profile_log(BuildProfile profile) {
    return profile == BuildProfile::Debug ? "Debug" : "Release";
}

std::expected<std::string, std::error_code> sha256_file_hex(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    util::Sha256 hasher;
    auto buffer = std::make_unique<unsigned char[]>(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), 65536);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const std::error_code error(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) {
            break;
        }
        hasher.update(std::span(buffer.get(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return util::to_hex(hasher.finish());
}

namespace {

// Filled once with the digest of the executable; never cleared (outside tests).
std::atomic<const std::string*> artifact_digest_cell{nullptr};
// Held while the executable is read: a caller that comes meanwhile (a start
// hashes on its blocking pool while it goes on) waits for that reading and
// takes its digest instead of reading the file again.
std::mutex artifact_digest_reading;

}  // namespace

namespace build_info_detail {

std::expected<std::string, std::error_code> artifact_digest_from(const std::string& path) {
    if (const std::string* cached = artifact_digest_cell.load(std::memory_order_acquire)) {
        return *cached;
    }
    const std::lock_guard reading(artifact_digest_reading);
    if (const std::string* cached = artifact_digest_cell.load(std::memory_order_acquire)) {
        return *cached;
    }
    auto digest = sha256_file_hex(path);
    if (!digest) {
        return digest;
    }
    auto owned = std::make_unique<std::string>(*digest);
    const std::string* expected = nullptr;
    if (artifact_digest_cell.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) {
        owned.release();  // the cell lives for the rest of the process
    }
    return digest;
}

void reset_artifact_digest_for_tests() {
    delete artifact_digest_cell.exchange(nullptr);
}

}  // namespace build_info_detail

std::expected<BuildInfo, std::error_code> BuildInfo::current() {
    std::string digest;
    if (const std::string* cached = artifact_digest_cell.load(std::memory_order_acquire)) {
        digest = *cached;
    } else {
        // Opening /proc/self/exe reads the inode that is running, even when the
        // file at its path has been replaced since.
        auto computed = build_info_detail::artifact_digest_from("/proc/self/exe");
        if (!computed) {
            return std::unexpected(computed.error());
        }
        digest = std::move(*computed);
    }
    return BuildInfo{
        .build_id = build_constants::build_id,
        .build_profile = build_constants::profile,
        .built_at = build_constants::built_at,
        .commit = build_constants::commit,
        .dirty = build_constants::dirty,
        .artifact_sha256 = std::move(digest),
        .protocol_revision = build_constants::protocol_revision,
    };
}

nlohmann::ordered_json BuildInfo::to_value() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["buildId"] = build_id;
    value["buildProfile"] = build_profile_json(build_profile);
    value["builtAt"] = built_at;
    value["commit"] = commit;
    value["dirty"] = dirty;
    value["artifactSha256"] = artifact_sha256;
    value["protocolRevision"] = protocol_revision;
    return value;
}

}  // namespace tamber_worker::core
