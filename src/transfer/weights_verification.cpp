#include "transfer/weights_verification.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include <fcntl.h>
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

// The presence and size check of one manifest file, before any byte is read.
std::expected<std::filesystem::path, cache::WeightsError> check_present(const std::filesystem::path& files_dir,
                                                                 const protocol::ManifestFile& file) {
    auto path = cache::join_manifest_path(files_dir, file.path);
    if (!path) return path;
    const auto stamp = cache::stat_regular_file(*path);
    if (!stamp) return std::unexpected(mismatch("missing file \"" + file.path + "\""));
    if (stamp->size != file.size) {
        return std::unexpected(mismatch("file \"" + file.path + "\" has " + std::to_string(stamp->size) +
                                        " bytes, the manifest declares " + std::to_string(file.size)));
    }
    return path;
}

std::expected<void, cache::WeightsError> hash_and_compare(const std::filesystem::path& path, const protocol::ManifestFile& file,
                                                   const HashBlockCallback& callback) {
    auto digest = sha256_file(path, callback);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (*digest != file.sha256) return std::unexpected(mismatch("file \"" + file.path + "\" content does not match its sha256"));
    return {};
}

// Hashes files [0, count) of `paths`, several at a time, the largest first so
// that the longest file does not start last. Once a file fails, files after it
// in manifest order are dropped (or abandoned mid-way) while files before it
// still finish, so the first failure in manifest order is the one a
// sequential run would report.
class ParallelHashing {
public:
    ParallelHashing(const WeightsVerificationJob& job, const std::vector<std::filesystem::path>& paths,
                    std::size_t count, HashBlockCallback block)
        : job_(job), paths_(paths), count_(count), block_(std::move(block)), order_(count), failures_(count) {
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
        if (job_.known != nullptr) {
            if (auto checked = callback(0); !checked) return checked;
            const auto digest = job_.known->digest_if_unchanged(file.path, DigestAlgorithm::Sha256, paths_[index]);
            if (digest && *digest == file.sha256) return callback(file.size);
        }
        return hash_and_compare(paths_[index], file, callback);
    }

    const WeightsVerificationJob& job_;
    const std::vector<std::filesystem::path>& paths_;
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
    std::optional<cache::Repository> repository;
    std::filesystem::path files_dir;
};

// The resolved snapshot of the worker's own repository at `repo_dir`, reached
// through the folder held, else the repository folder itself; a name that
// holds no repository leaves the path (nothing is found there). Another
// user's entry or a link at the name is refused: never read as the model.
std::expected<HeldFiles, cache::WeightsError> files_dir_of(const std::filesystem::path& repo_dir) {
    auto opened = cache::Repository::open_dir(repo_dir);
    if (!opened) return std::unexpected(cache::repository_refused(opened.error()));
    if (!*opened) return HeldFiles{std::nullopt, repo_dir};
    HeldFiles held{std::move(**opened), {}};
    const std::optional<std::string> revision = held.repository->revision();
    const auto snapshot = revision ? held.repository->status_beneath("snapshots/" + *revision) : std::nullopt;
    held.files_dir = snapshot && S_ISDIR(snapshot->st_mode) ? held.repository->held_path() / "snapshots" / *revision
                                                            : held.repository->held_path();
    return held;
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
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(cache::with_io_context("open " + path.string(), std::error_code(errno, std::system_category())));
    }
    return sha256_open_file(fd.get(), path.native(), callback);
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
    if (!job.force && cache::verification_marker_is_current(job.marker_dir, job.files_dir, job.manifest)) return {};

    const auto started = std::chrono::steady_clock::now();
    // Presence and sizes first, in manifest order, up to the first bad file:
    // only the files before it need hashing to tell which failure comes first.
    std::vector<std::filesystem::path> paths;
    paths.reserve(job.manifest.files.size());
    std::optional<cache::WeightsError> first_absent;
    for (const protocol::ManifestFile& file : job.manifest.files) {
        auto path = check_present(job.files_dir, file);
        if (!path) {
            first_absent = std::move(path.error());
            break;
        }
        paths.push_back(std::move(*path));
    }

    const HashBlockCallback block = [&job](std::uint64_t bytes) -> std::expected<void, cache::WeightsError> {
        if (job.lease && job.lease->cancelled()) return std::unexpected(cancelled_error());
        if (job.tracker) job.tracker->advance(kVerifyingWeightsDetail, bytes, job.expected_bytes);
        return {};
    };
    auto hashing = std::make_shared<ParallelHashing>(job, paths, paths.size(), block);
    hashing->self_ = hashing;
    std::optional<cache::WeightsError> failure = hashing->run();
    hashing->self_.reset();
    if (failure) return std::unexpected(std::move(*failure));
    if (first_absent) return std::unexpected(std::move(*first_absent));

    weights_verification_logger.info(fmt::format("verified {} files ({} bytes) against manifest {} in {}", job.manifest.files.size(),
                            job.manifest.total_size, job.manifest.root_sha256.substr(0, 12),
                            elapsed_text(std::chrono::steady_clock::now() - started)));
    cache::record_weights_verified(job.marker_dir, job.manifest, job.files_dir, job.node_id);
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
        auto held = files_dir_of(job.marker_dir);
        if (!held) {
            shared_lease->reset();
            return std::unexpected(std::move(held.error()));
        }
        job.files_dir = held->files_dir;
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
