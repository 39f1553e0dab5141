// Proving that a model's files on disk are the ones its weights manifest
// names, before an engine starts on them or the model is published to the
// shared origin. A current verification marker stands in for the hashing
// unless the caller forces it; otherwise every file is checked for presence
// and size first and then hashed (SHA-256, 1 MiB blocks), several files at a
// time on the blocking pool. A file that the caller's staging has just hashed
// while writing it, and that is unchanged since, is not read a second time. The result is the one a file-by-file run in
// manifest order would give: the first bad file in manifest order.
//
// Cancellation comes from the stage operation the verification belongs to and
// is seen before each file is opened and around every block read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "transfer/activity_progress.hpp"
#include "transfer/verified_contents.hpp"
#include "cache/weights_manifest.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::router {
struct ModuleContext;
}

namespace tamber_worker::transfer {

inline constexpr std::string_view kVerifyingWeightsDetail = "verifying weights";
inline constexpr std::size_t kHashBlockBytes = 1024 * 1024;

class StageAdmission;
class StageLease;

// A lease, or "Model transfer cancelled by the operator" once the operation
// no longer accepts transfers.
[[nodiscard]] std::expected<StageLease, std::string> admit_transfer(const std::shared_ptr<StageAdmission>& stage);

// The admission gate of one stage operation: transfers and verifications take
// a lease while they run; cancelling refuses new ones and raises the flag the
// running ones watch; the cancelling command can wait until all have let go.
class StageAdmission {
public:
    StageAdmission() = default;
    StageAdmission(const StageAdmission&) = delete;
    StageAdmission& operator=(const StageAdmission&) = delete;

    void cancel();
    [[nodiscard]] bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t active_transfers() const;
    // Completes once no lease is held.
    [[nodiscard]] boost::asio::awaitable<void> wait_until_idle();

private:
    friend class StageLease;
    friend std::expected<StageLease, std::string> admit_transfer(const std::shared_ptr<StageAdmission>&);

    mutable std::mutex mutex_;
    bool accepting_ = true;
    std::size_t active_ = 0;
    std::atomic<bool> cancelled_{false};
    util::WakeAll released_;
};

// One admitted transfer; released exactly once, when destroyed.
class StageLease {
public:
    StageLease() = default;
    StageLease(StageLease&& other) noexcept = default;
    StageLease& operator=(StageLease&& other) noexcept;
    StageLease(const StageLease&) = delete;
    StageLease& operator=(const StageLease&) = delete;
    ~StageLease();

    [[nodiscard]] bool cancelled() const { return stage_ && stage_->cancelled(); }

private:
    friend std::expected<StageLease, std::string> admit_transfer(const std::shared_ptr<StageAdmission>&);
    explicit StageLease(std::shared_ptr<StageAdmission> stage) : stage_(std::move(stage)) {}
    void release();

    std::shared_ptr<StageAdmission> stage_;
};

// Called with 0 before the file is opened and before every read, and with the
// byte count after every block; an error ends the hashing with it.
using HashBlockCallback = std::function<std::expected<void, cache::WeightsError>(std::uint64_t)>;

// The file's SHA-256 as 64 lower-case hex digits. Errors: `Io` "open {path}",
// "read {path}", or the callback's.
[[nodiscard]] std::expected<std::string, cache::WeightsError> sha256_file(const std::filesystem::path& path,
                                                                   const HashBlockCallback& callback);
// The same of the file open at `fd` (read from its current offset); `name`
// names it in errors ("read {name}").
[[nodiscard]] std::expected<std::string, cache::WeightsError> sha256_open_file(int fd, std::string_view name,
                                                                        const HashBlockCallback& callback);

struct WeightsVerificationJob {
    std::filesystem::path marker_dir;
    std::filesystem::path files_dir;
    // The repository held whose folder `files` (below it) holds the files:
    // then each file is opened beneath it, a link leaving it refused, and the
    // marker beside it is read and written from its hub; `files_dir` and
    // `marker_dir` are not used. None: the files are the ones below
    // `files_dir` (a folder of the caller's own), the marker beside `marker_dir`.
    const cache::Repository* repository = nullptr;
    std::string files;
    protocol::WeightsManifest manifest;
    std::string node_id;
    // Trust no marker: hash every file.
    bool force = false;
    // Its stage operation's cancelled flag ends the hashing.
    const StageLease* lease = nullptr;
    std::optional<ActivityProgress> tracker;
    std::uint64_t expected_bytes = 0;
    // Where files beyond the first are hashed; none: one file at a time on the calling thread.
    boost::asio::thread_pool* helpers = nullptr;
    // How many files are hashed at once.
    std::size_t parallel_files = 1;
    // SHA-256 digests this staging computed of the files it wrote: a file
    // whose digest is still valid and equals the manifest's is not read again,
    // also when forced. Any other file is hashed.
    const VerifiedContents* known = nullptr;
};

// The blocking verification (see the file comment); writes a fresh marker
// after hashing everything successfully.
[[nodiscard]] std::expected<void, cache::WeightsError> run_weights_verification(const WeightsVerificationJob& job);

// Files hashed at once by `verify_model_weights`: one per processor.
[[nodiscard]] std::size_t default_parallel_files();

struct ModelWeights {
    // The controller's "hfRepo".
    std::string repo_id;
    std::optional<protocol::WeightsManifest> manifest;
};

// Verifies the model in `repo_dir` (its resolved snapshot, else the directory
// itself) against its manifest, each file opened beneath the repository: a
// link that leaves it is refused, never hashed or vouched for. A public model without a manifest passes
// untouched; a private one ("tmbr/…") without one is refused. `known`: the
// digests the caller's staging computed (see `WeightsVerificationJob::known`).
[[nodiscard]] boost::asio::awaitable<std::expected<void, cache::WeightsError>> verify_model_weights(
    const router::ModuleContext& context, ModelWeights model, std::filesystem::path repo_dir,
    std::optional<std::string> operation_id, std::shared_ptr<StageAdmission> stage, bool force,
    std::shared_ptr<const VerifiedContents> known = {});

}  // namespace tamber_worker::transfer
