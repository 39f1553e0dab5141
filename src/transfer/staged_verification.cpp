/*
 * Decides whether a delivered file matches its plan, going from the cheapest test to the dearest.
 * The coroutine at the end takes size and content stamp, then either compares a SHA-256 computed
 * during the download or waits for admission and hashes the file from disk. Both hashing overloads
 * only open the file; one shared loop reads it, feeds the digest and compares the result. A match
 * is recorded together with the stamp taken beforehand, so the stamp must come before the hashing.
 */
#include "transfer/staged_verification.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "transfer/weights_verification.hpp"
#include "util/blocking.hpp"
#include "util/hashing.hpp"
#include "util/read_ahead.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::transfer {

namespace asio = boost::asio;

namespace {

FetchError integrity_error(std::string text) { return {FetchError::Kind::Integrity, std::move(text), {}, {}}; }



// Feeds whichever digest the plan asks for.
struct Digest {
    // Engages exactly one of the two hashers. The other methods rely on this: update feeds
    // whichever is present, and finish_hex takes SHA-256 for granted when SHA-1 is absent.
    explicit Digest(bool git_blob) {
        if (git_blob) {
            sha1.emplace();
        } else {
            sha256.emplace();
        }
    }
    void update(std::span<const unsigned char> bytes) {
        if (sha1) sha1->update(bytes);
        if (sha256) sha256->update(bytes);
    }
    void update(std::string_view text) {
        if (sha1) sha1->update(text);
        if (sha256) sha256->update(text);
    }
    std::string finish_hex() { return sha1 ? util::to_hex(sha1->finish()) : util::to_hex(sha256->finish()); }

    std::optional<util::Sha1> sha1;
    std::optional<util::Sha256> sha256;
};

}  // namespace

bool digests_equal(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    // Folds only A to Z, independent of the locale, so "AB12" equals "ab12" while other bytes must
    // match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (lower(left[i]) != lower(right[i])) return false;
    }
    return true;
}

const std::string& integrity_digest(const protocol::ModelFileIntegrity& integrity) {
    // The explicit reference return type matters: without it the lambda would return a copy and
    // this function a dangling reference. The result lives only as long as the integrity passed
    // in.
    return std::visit([](const auto& digest) -> const std::string& { return digest.digest; }, integrity.digest);
}

namespace {

// Declared ahead so that both public overloads can share the loop defined after them.
std::expected<std::string, FetchError> hash_open_file(const util::UniqueFd& file,
                                                      const protocol::ModelFileIntegrity& integrity,
                                                      std::uint64_t planned_size, std::string_view rel_path,
                                                      const std::shared_ptr<TransferActivity>& activity,
                                                      const TransferLease* lease);

}  // namespace

std::expected<std::string, FetchError> hash_staged_file(const util::FileAt& path,
                                                 const protocol::ModelFileIntegrity& integrity,
                                                 std::uint64_t planned_size, std::string_view rel_path,
                                                 const std::shared_ptr<TransferActivity>& activity,
                                                 const TransferLease* lease) {
    auto opened = path.open(O_RDONLY);
    if (!opened) {
        return std::unexpected(FetchError{FetchError::Kind::Io,
                                          fmt::format("open {} for hashing: {}", path.display, opened.error().message()),
                                          {}, {}});
    }
    return hash_open_file(*opened, integrity, planned_size, rel_path, activity, lease);
}

std::expected<std::string, FetchError> hash_staged_file(const std::filesystem::path& path,
                                                 const protocol::ModelFileIntegrity& integrity,
                                                 std::uint64_t planned_size, std::string_view rel_path,
                                                 const std::shared_ptr<TransferActivity>& activity,
                                                 const TransferLease* lease) {
    const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::unexpected(FetchError{FetchError::Kind::Io,
                                                       fmt::format("open for hashing: {}", util::system_text(errno)), {}, {}});
    return hash_open_file(file, integrity, planned_size, rel_path, activity, lease);
}

namespace {

std::expected<std::string, FetchError> hash_open_file(const util::UniqueFd& file,
                                                      const protocol::ModelFileIntegrity& integrity,
                                                      std::uint64_t planned_size, std::string_view rel_path,
                                                      const std::shared_ptr<TransferActivity>& activity,
                                                      const TransferLease* lease) {
    const bool git_blob = std::holds_alternative<protocol::ModelFileIntegrity::GitBlobSha1>(integrity.digest);
    Digest digest(git_blob);
    if (git_blob) {
        // Git hashes a blob as a header followed by the content: for a 5-byte file that is "blob
        // 5", a zero byte, then the 5 bytes. The header comes from the planned size, so it must be
        // fed before any block.
        digest.update(fmt::format("blob {}", planned_size));
        // The explicit length 1 keeps the zero byte; a view built from the bare literal would stop
        // at it and be empty.
        digest.update(std::string_view("\0", 1));
    }
    // The next block is read while this one is hashed.
    util::ReadAhead blocks(file.get(), kHashBlockBytes);
    for (;;) {
        // Checked before each block, so a cancelled operation stops without reading the rest of a
        // large file. Without a lease the file is hashed to its end.
        if (lease != nullptr && activity && activity->operation_cancelled()) {
            return std::unexpected(FetchError{FetchError::Kind::Cancelled, {}, {}, {}});
        }
        const auto block = blocks.next();
        if (!block) {
            return std::unexpected(
                FetchError{FetchError::Kind::Io, fmt::format("hash read: {}", util::system_text(block.error())), {}, {}});
        }
        // An empty block marks the end of the file. An empty file gets here at once and is still
        // compared, by the digest of no content or of the git header alone.
        if (block->empty()) break;
        digest.update(*block);
        if (activity) activity->file_hashing(rel_path);
    }
    std::string computed = digest.finish_hex();
    // Returns the computed text, not the plan's, so what gets recorded does not depend on the
    // letter case used in the plan.
    if (digests_equal(computed, integrity_digest(integrity))) return computed;
    return std::unexpected(integrity_error(git_blob ? "git blob sha1 mismatch" : "sha256 mismatch"));
}

}  // namespace

// The context and the planned file are held by reference across suspensions, so the caller must
// keep both alive until the coroutine ends; the destination is the coroutine's own copy.
asio::awaitable<std::expected<void, FetchError>> verify_staged_file(const FetchContext& context,
                                                                    util::FileAt destination,
                                                                    const protocol::ModelSourcePlanFile& file,
                                                                    std::optional<std::string> streamed_sha256) {
    const std::shared_ptr<TransferActivity>& activity = context.activity;
    // The threshold is inclusive: a file of exactly 16 MiB passes true, one byte less passes
    // false.
    if (!streamed_sha256 && activity) activity->file_finished(file.rel_path, file.size_bytes >= kForcedFinishBytes);

    // The stamp is taken before any byte is hashed here, so that a change
    // while the file is read shows as a changed stamp later.
    auto inspect = [&destination] {
        // A failed status becomes size 0 with no stamp, so a file planned as non-empty is refused
        // below as a size mismatch, not as an I/O error.
        const auto status = destination.status();
        return status ? std::pair{static_cast<std::uint64_t>(status->st_size), content_stamp(*status)}
                      : std::pair{std::uint64_t{0}, std::optional<ContentStamp>{}};
    };
    // Assigned in branches: g++ 12 destroys a temporary of a co_await inside a conditional twice.
    std::pair<std::uint64_t, std::optional<ContentStamp>> inspected;
    // Without a pool the same work runs inline and blocks the calling thread.
    if (context.blocking != nullptr) {
        inspected = co_await util::run_blocking(*context.blocking, inspect);
    } else {
        inspected = inspect();
    }
    const std::optional<ContentStamp>& stamp = inspected.second;
    // Comes before admission and hashing, so a truncated or overlong file costs neither a lease
    // nor a full read.
    if (inspected.first != file.size_bytes) co_return std::unexpected(integrity_error("file size differs from the plan"));

    const bool sha256 = std::holds_alternative<protocol::ModelFileIntegrity::Sha256>(file.integrity.digest);
    // The shared success exit of both paths. With no store or no stamp the file still passes, but
    // nothing is recorded.
    const auto remember = [&](std::string digest) {
        if (context.verified && stamp) {
            context.verified->record(file.rel_path, sha256 ? DigestAlgorithm::Sha256 : DigestAlgorithm::GitBlobSha1,
                                     std::move(digest), *stamp);
        }
        return std::expected<void, FetchError>{};
    };
    // A streamed SHA-256 settles only a SHA-256 plan, and does so without admission. A git blob
    // plan goes on to read the file, because its digest is a SHA-1 that also covers the header.
    if (sha256 && streamed_sha256) {
        if (digests_equal(*streamed_sha256, integrity_digest(file.integrity))) co_return remember(std::move(*streamed_sha256));
        co_return std::unexpected(integrity_error("sha256 mismatch"));
    }

    // Declared outside the branch so that the lease is held until the hashing is over.
    std::optional<TransferLease> lease;
    if (activity) {
        Admission admission = activity->admit_transfer();
        if (admission.kind == Admission::Kind::Refused) {
            co_return std::unexpected(FetchError{FetchError::Kind::Admission, std::move(admission.refusal), {}, {}});
        }
        // An outcome that is neither refused nor admitted leaves the lease empty; the file is then
        // hashed without cancellation checks.
        if (admission.kind == Admission::Kind::Admitted) lease = std::move(admission.lease);
    }
    const auto job = [&destination, &file, &activity, &lease] {
        return hash_staged_file(destination, file.integrity, file.size_bytes, file.rel_path, activity,
                                lease ? &*lease : nullptr);
    };
    std::expected<std::string, FetchError> hashed;
    // An exception from the pool or the job becomes a HashTask error, which keeps it apart from
    // the read, cancel and mismatch errors that the job returns as values.
    try {
        if (context.blocking == nullptr) {
            hashed = job();
        } else {
            hashed = co_await util::run_blocking(*context.blocking, job);
        }
    } catch (const std::exception& failure) {
        co_return std::unexpected(FetchError{FetchError::Kind::HashTask, failure.what(), {}, {}});
    } catch (...) {
        co_return std::unexpected(FetchError{FetchError::Kind::HashTask, "unknown failure", {}, {}});
    }
    if (!hashed) co_return std::unexpected(std::move(hashed.error()));
    co_return remember(std::move(*hashed));
}

}  // namespace tamber_worker::transfer
