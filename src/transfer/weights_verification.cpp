#include "transfer/weights_verification.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "cache/hub_layout.hpp"
#include "cache/repository.hpp"
#include "core/runtime.hpp"
#include "util/log.hpp"
#include "router/events.hpp"
#include "router/module.hpp"
#include "util/blocking.hpp"
#include "util/hashing.hpp"
#include "util/read_ahead.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::transfer {

namespace {

const log::Target weights_verification_logger{"tamber_worker::transfer::weights"};

constexpr std::string_view kPrivateRepoPrefix = "tmbr/";

cache::WeightsError mismatch(std::string message) { return {cache::WeightsError::Kind::Mismatch, std::move(message), {}}; }

cache::WeightsError cancelled_error() { return {cache::WeightsError::Kind::Cancelled, std::string(cache::kCancelledByOperator), {}}; }

using FileDescriptor = util::UniqueFd;

// Opens `path` with `flags` (links followed): a folder of the caller's own.
std::expected<FileDescriptor, cache::WeightsError> open_path(const std::filesystem::path& path, int flags) {
    FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(cache::with_io_context("open " + path.string(), std::error_code(errno, std::system_category())));
    }
    return fd;
}

// Where a job's files are opened: beneath the repository held, or below the
// caller's own folder.
class FileReach {
public:
    explicit FileReach(const WeightsVerificationJob& job) : job_(job) {}

    std::expected<FileDescriptor, cache::WeightsError> open(const protocol::ManifestFile& file, int flags) const {
        if (job_.repository != nullptr) return cache::open_file_beneath(*job_.repository, job_.files, file.path, flags);
        auto path = cache::join_manifest_path(job_.files_dir, file.path);
        if (!path) return std::unexpected(std::move(path.error()));
        return open_path(*path, flags);
    }

    // The file in messages.
    std::string name(const protocol::ManifestFile& file) const {
        if (job_.repository == nullptr) return (job_.files_dir / file.path).string();
        return (job_.repository->path() / job_.files / file.path).lexically_normal().string();
    }

private:
    const WeightsVerificationJob& job_;
};

// The presence and size check of one manifest file, before any byte is read.
// A path the manifest rule refuses and a link leaving the repository are
// refused as such; anything else that is no regular file is missing.
std::expected<void, cache::WeightsError> check_present(const FileReach& reach, const protocol::ManifestFile& file) {
    const auto opened = reach.open(file, O_PATH);
    struct stat status {};
    if (!opened && opened.error().kind == cache::WeightsError::Kind::InvalidManifest) {
        return std::unexpected(opened.error());
    }
    if (!opened || ::fstat(opened->get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::unexpected(mismatch("missing file \"" + file.path + "\""));
    }
    if (static_cast<std::uint64_t>(status.st_size) != file.size) {
        return std::unexpected(mismatch("file \"" + file.path + "\" has " + std::to_string(status.st_size) +
                                        " bytes, the manifest declares " + std::to_string(file.size)));
    }
    return {};
}

// Hashes files [0, count) of the manifest, several at a time, the largest
// first so that the longest file does not start last. Once a file fails,
// files after it in manifest order are dropped (or abandoned mid-way) while
// files before it still finish, so the first failure in manifest order is the
// one a sequential run would report.
class ParallelHashing {
public:
    ParallelHashing(const WeightsVerificationJob& job, std::size_t count, HashBlockCallback block)
        : job_(job), reach_(job), count_(count), block_(std::move(block)), order_(count), failures_(count) {
        for (std::size_t index = 0; index < count; ++index) order_[index] = index;
        std::ranges::stable_sort(order_, std::greater<>{},
                                 [&](std::size_t index) { return job.manifest.files[index].size; });
    }

    std::optional<cache::WeightsError> run() {
        const std::size_t workers = std::clamp<std::size_t>(job_.parallel_files, 1, std::max<std::size_t>(count_, 1));
        if (job_.helpers != nullptr) {
            for (std::size_t helper = 1; helper < workers; ++helper) {
                boost::asio::post(*job_.helpers, [self = self_] { self->work(); });
            }
        }
        work();
        {
            std::unique_lock lock(mutex_);
            finished_.wait(lock, [&] { return in_flight_ == 0; });
            // Helpers that start late find nothing left and never touch the job.
            next_ = count_;
        }
        for (auto& failure : failures_) {
            if (failure) return std::move(*failure);
        }
        return std::nullopt;
    }

    // The shared handle that helpers hold; set by `start`.
    std::shared_ptr<ParallelHashing> self_;

private:
    void work() {
        while (true) {
            std::size_t index = 0;
            {
                const std::lock_guard lock(mutex_);
                // Files after a failure in manifest order are not needed.
                while (next_ < count_ && order_[next_] > first_failure_) ++next_;
                if (next_ >= count_) return;
                index = order_[next_++];
                ++in_flight_;
            }
            auto hashed = hash_one(index);
            {
                const std::lock_guard lock(mutex_);
                if (!hashed && index < first_failure_) {
                    failures_[index] = std::move(hashed.error());
                    first_failure_ = index;
                }
                --in_flight_;
            }
            finished_.notify_all();
        }
    }

    std::expected<void, cache::WeightsError> hash_one(std::size_t index) {
        const HashBlockCallback callback = [this, index](std::uint64_t bytes) -> std::expected<void, cache::WeightsError> {
            if (first_failure_.load(std::memory_order_relaxed) < index) return std::unexpected(cancelled_error());
            return block_(bytes);
        };
        const protocol::ManifestFile& file = job_.manifest.files[index];
        if (auto checked = callback(0); !checked) return checked;
        if (job_.known != nullptr) {
            // Looked at only: a file whose digest stands in is not opened for reading.
            const auto looked = reach_.open(file, O_PATH);
            struct stat status {};
            if (looked && ::fstat(looked->get(), &status) == 0) {
                const auto digest = job_.known->digest_if_unchanged(file.path, DigestAlgorithm::Sha256, status);
                if (digest && *digest == file.sha256) return callback(file.size);
            }
        }
        const auto opened = reach_.open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!opened) return std::unexpected(opened.error());
        auto digest = sha256_open_file(opened->get(), reach_.name(file), callback);
        if (!digest) return std::unexpected(std::move(digest.error()));
        if (*digest != file.sha256) return std::unexpected(mismatch("file \"" + file.path + "\" content does not match its sha256"));
        return {};
    }

    const WeightsVerificationJob& job_;
    const FileReach reach_;
    const std::size_t count_;
    const HashBlockCallback block_;

    std::mutex mutex_;
    std::condition_variable finished_;
    // Positions in `order_`.
    std::vector<std::size_t> order_;
    std::size_t next_ = 0;
    std::size_t in_flight_ = 0;
    std::atomic<std::size_t> first_failure_{SIZE_MAX};
    std::vector<std::optional<cache::WeightsError>> failures_;
};

std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
    return fmt::format("{:.3f}s", std::chrono::duration<double>(elapsed).count());
}

// The record a staging progress report of the phase "staging_model" carries.
void report_verifying(const router::ModuleContext& context, const std::string& repo_id) {
    protocol::Activity activity;
    activity.kind = "model";
    activity.name = repo_id;
    activity.detail = std::string(kVerifyingWeightsDetail);
    activity.updated_at = protocol::unix_now_ms();
    router::emit_activity_event(context.outbound, protocol::ActivityEvent{context.node_id, std::nullopt, activity});
}

// The repository a verification reads, held while it runs.
struct HeldFiles {
    // None when the name holds no repository.
    std::optional<cache::Repository> repository;
    // The folder below it whose files are verified.
    std::string files;
};

// The worker's own repository at `repo_dir` opened and judged, its files the
// resolved snapshot (else the repository folder itself); a name that holds
// no repository leaves the path (nothing is found there). Another user's
// entry or a link at the name is refused: never read as the model.
std::expected<HeldFiles, cache::WeightsError> files_of(const std::filesystem::path& repo_dir) {
    auto opened = cache::Repository::open_dir(repo_dir);
    if (!opened) return std::unexpected(cache::repository_refused(opened.error()));
    if (!*opened) return HeldFiles{};
    HeldFiles held{std::move(**opened), {}};
    held.files = cache::verified_files_of(*held.repository);
    return held;
}

// The marker vouches for the job's manifest and files.
bool marker_is_current(const WeightsVerificationJob& job) {
    if (job.repository == nullptr) return cache::verification_marker_is_current(job.marker_dir, job.files_dir, job.manifest);
    const auto vouched = cache::vouched_manifest(*job.repository, job.files);
    return vouched && *vouched == job.manifest;
}

}  // namespace

void StageAdmission::cancel() {
    {
        const std::lock_guard lock(mutex_);
        accepting_ = false;
    }
    cancelled_.store(true);
}

std::size_t StageAdmission::active_transfers() const {
    const std::lock_guard lock(mutex_);
    return active_;
}

boost::asio::awaitable<void> StageAdmission::wait_until_idle() {
    co_await released_.wait_until([this] { return active_transfers() == 0; });
}

std::expected<StageLease, std::string> admit_transfer(const std::shared_ptr<StageAdmission>& stage) {
    const std::lock_guard lock(stage->mutex_);
    if (!stage->accepting_) return std::unexpected(std::string(cache::kCancelledByOperator));
    ++stage->active_;
    return StageLease(stage);
}

StageLease& StageLease::operator=(StageLease&& other) noexcept {
    if (this != &other) {
        release();
        stage_ = std::move(other.stage_);
    }
    return *this;
}

StageLease::~StageLease() { release(); }

void StageLease::release() {
    const std::shared_ptr<StageAdmission> stage = std::move(stage_);
    stage_.reset();
    if (!stage) return;
    {
        const std::lock_guard lock(stage->mutex_);
        if (stage->active_ > 0) --stage->active_;
    }
    stage->released_.notify_all();
}

std::expected<std::string, cache::WeightsError> sha256_file(const std::filesystem::path& path,
                                                     const HashBlockCallback& callback) {
    if (auto checked = callback(0); !checked) return std::unexpected(std::move(checked.error()));
    const auto fd = open_path(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    return sha256_open_file(fd->get(), path.native(), callback);
}

std::expected<std::string, cache::WeightsError> sha256_open_file(int fd, std::string_view name,
                                                          const HashBlockCallback& callback) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The next block is read while this one is hashed.
    util::ReadAhead blocks(fd, kHashBlockBytes);
    util::Sha256 hasher;
    while (true) {
        if (auto checked = callback(0); !checked) return std::unexpected(std::move(checked.error()));
        const auto block = blocks.next();
        if (!block) {
            return std::unexpected(
                cache::with_io_context(fmt::format("read {}", name), std::error_code(block.error(), std::system_category())));
        }
        if (block->empty()) return util::to_hex(hasher.finish());
        hasher.update(*block);
        if (auto checked = callback(block->size()); !checked) return std::unexpected(std::move(checked.error()));
    }
}

std::size_t default_parallel_files() { return core::usable_processors(); }

std::expected<void, cache::WeightsError> run_weights_verification(const WeightsVerificationJob& job) {
    if (auto checked = cache::check_manifest_paths(job.manifest); !checked) return checked;
    if (!job.manifest.is_consistent()) {
        return std::unexpected(cache::WeightsError{
            cache::WeightsError::Kind::InvalidManifest,
            "the weights manifest is inconsistent (root hash mismatch) — re-import the model through Models -> Import",
            {}});
    }
    if (!job.force && marker_is_current(job)) return {};

    const auto started = std::chrono::steady_clock::now();
    // Presence and sizes first, in manifest order, up to the first bad file:
    // only the files before it need hashing to tell which failure comes first.
    const FileReach reach(job);
    std::size_t present = 0;
    std::optional<cache::WeightsError> first_absent;
    for (const protocol::ManifestFile& file : job.manifest.files) {
        if (auto checked = check_present(reach, file); !checked) {
            first_absent = std::move(checked.error());
            break;
        }
        ++present;
    }

    const HashBlockCallback block = [&job](std::uint64_t bytes) -> std::expected<void, cache::WeightsError> {
        if (job.lease && job.lease->cancelled()) return std::unexpected(cancelled_error());
        if (job.tracker) job.tracker->advance(kVerifyingWeightsDetail, bytes, job.expected_bytes);
        return {};
    };
    auto hashing = std::make_shared<ParallelHashing>(job, present, block);
    hashing->self_ = hashing;
    std::optional<cache::WeightsError> failure = hashing->run();
    hashing->self_.reset();
    if (failure) return std::unexpected(std::move(*failure));
    if (first_absent) return std::unexpected(std::move(*first_absent));

    weights_verification_logger.info(fmt::format("verified {} files ({} bytes) against manifest {} in {}", job.manifest.files.size(),
                            job.manifest.total_size, job.manifest.root_sha256.substr(0, 12),
                            elapsed_text(std::chrono::steady_clock::now() - started)));
    if (job.repository != nullptr) {
        cache::record_weights_verified(*job.repository, job.files, job.manifest, job.node_id);
    } else {
        cache::record_weights_verified(job.marker_dir, job.manifest, job.files_dir, job.node_id);
    }
    return {};
}

boost::asio::awaitable<std::expected<void, cache::WeightsError>> verify_model_weights(
    const router::ModuleContext& context, ModelWeights model, std::filesystem::path repo_dir,
    std::optional<std::string> operation_id, std::shared_ptr<StageAdmission> stage, bool force,
    std::shared_ptr<const VerifiedContents> known) {
    if (!model.manifest) {
        if (model.repo_id.starts_with(kPrivateRepoPrefix)) {
            co_return std::unexpected(cache::WeightsError{cache::WeightsError::Kind::InvalidManifest,
                                                   "Private model \"" + model.repo_id +
                                                       "\" is missing its controller manifest; refusing to use "
                                                       "unverified private weights",
                                                   {}});
        }
        co_return std::expected<void, cache::WeightsError>{};
    }

    WeightsVerificationJob job;
    if (operation_id) {
        job.tracker = ActivityProgress::new_model(context, *operation_id, model.repo_id);
        job.tracker->emit_detail(kVerifyingWeightsDetail);
    } else {
        report_verifying(context, model.repo_id);
    }
    job.marker_dir = repo_dir;
    job.expected_bytes = model.manifest->total_size;
    job.manifest = std::move(*model.manifest);
    job.node_id = context.node_id;
    job.force = force;
    job.helpers = &context.blocking.get();
    job.parallel_files = default_parallel_files();

    std::optional<StageLease> lease;
    if (stage) {
        auto admitted = admit_transfer(stage);
        if (!admitted) co_return std::unexpected(cache::WeightsError{cache::WeightsError::Kind::Refused, std::move(admitted.error()), {}});
        lease.emplace(std::move(*admitted));
    }

    // The job owns the lease: a job that has started runs to its end and
    // releases it then, even when this coroutine is abandoned.
    auto shared_lease = std::make_shared<std::optional<StageLease>>(std::move(lease));
    auto run = [job = std::move(job), shared_lease, known = std::move(known)]() mutable
        -> std::expected<void, cache::WeightsError> {
        job.lease = *shared_lease ? &**shared_lease : nullptr;
        job.known = known.get();
        auto held = files_of(job.marker_dir);
        if (!held) {
            shared_lease->reset();
            return std::unexpected(std::move(held.error()));
        }
        job.files_dir = job.marker_dir;
        job.repository = held->repository ? &*held->repository : nullptr;
        job.files = held->files;
        auto result = run_weights_verification(job);
        shared_lease->reset();
        return result;
    };
    try {
        co_return co_await util::run_blocking(context.blocking.get(), std::move(run));
    } catch (const std::exception& error) {
        co_return std::unexpected(cache::WeightsError{cache::WeightsError::Kind::TaskPanicked, error.what(), {}});
    } catch (...) {
        co_return std::unexpected(cache::WeightsError{cache::WeightsError::Kind::TaskPanicked, "unknown failure", {}});
    }
}

}  // namespace tamber_worker::transfer
