// What the transfer of one model's files shares: the `FetchContext` handed to
// every per-file fetch, the stage operation's connection slots
// (`ConnectionBudget`), the refreshable state of a peer transfer grant
// (`PeerGrantState`) and the per-file progress reporter (`DownloadProgress`)
// through which downloads report to the operation's activity.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cache/copy_progress.hpp"
#include "cache/staging_tree.hpp"
#include "node/manifest.hpp"
#include "protocol/source_plan.hpp"
#include "router/module.hpp"
#include "transfer/http_client.hpp"
#include "transfer/verified_contents.hpp"
#include "util/bandwidth_limiter.hpp"
#include "util/wake_all.hpp"

namespace tamber_worker::transfer {

// The byte updates and the lease of the model cache's copies serve every transfer.
using cache::ProgressUpdate;
using cache::TransferLease;

// The answer of a stage operation's admission gate.
struct Admission {
    enum class Kind { NoOperation, Admitted, Refused };
    Kind kind = Kind::NoOperation;
    TransferLease lease;    // when admitted
    std::string refusal;    // when refused
};

// The progress picture of one staging operation as transfers see it. Every
// operation is thread-safe: parts report from threads of their own.
class TransferActivity {
public:
    virtual ~TransferActivity() = default;
    virtual void add_bytes(std::string_view rel_path, std::string_view label, ProgressUpdate kind,
                           std::uint64_t bytes) = 0;
    virtual void file_finished(std::string_view rel_path, bool force) = 0;
    virtual void file_hashing(std::string_view rel_path) = 0;
    // The file is now served by the source `label`; by default not shown.
    virtual void source_switched(std::string_view /*rel_path*/, std::string_view /*label*/) {}
    // The file is verified and done, delivered by `label`; by default not shown.
    virtual void source_chosen(std::string_view /*rel_path*/, std::string_view /*label*/) {}
    // The stage operation's cancellation flag; false when the activity belongs to none.
    [[nodiscard]] virtual bool operation_cancelled() const = 0;
    // The operation's admission gate; NoOperation when the activity belongs to none.
    [[nodiscard]] virtual Admission admit_transfer() = 0;
};

// The per-file progress reporter a download hands its updates to.
class DownloadProgress {
public:
    DownloadProgress(std::shared_ptr<TransferActivity> activity, std::string rel_path, std::string label);

    void received(std::uint64_t bytes) const;
    void baseline(std::uint64_t bytes) const;
    void finished() const;
    void hashing() const;
    [[nodiscard]] bool is_cancelled() const;
    [[nodiscard]] Admission admit() const;

    [[nodiscard]] const std::string& rel_path() const { return rel_path_; }

private:
    std::shared_ptr<TransferActivity> activity_;
    std::string rel_path_;
    std::string label_;
};

// The connection slots of one stage operation, shared by all files it
// fetches. `used` may exceed `max` after `max` was lowered; nothing is then free.
class ConnectionBudget {
public:
    static constexpr std::uint64_t kDefaultMax = 8;

    // `max_connections`: the operation's maxConnections; none or 0 gives 8.
    explicit ConnectionBudget(std::optional<std::uint64_t> max_connections);

    // A held reservation: its slots go back to the budget when it is dropped.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(std::shared_ptr<ConnectionBudget> budget, std::uint64_t count);
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        [[nodiscard]] std::uint64_t count() const { return count_; }
        // Reserves `more` slots at once, or none of them.
        [[nodiscard]] bool try_add(std::uint64_t more);

    private:
        void release();
        std::shared_ptr<ConnectionBudget> budget_;
        std::uint64_t count_ = 0;
    };

    // Takes one slot, waiting as long as needed.
    [[nodiscard]] static boost::asio::awaitable<Reservation> take_slot(std::shared_ptr<ConnectionBudget> budget);

    void set_max(std::optional<std::uint64_t> max_connections);
    [[nodiscard]] std::uint64_t max() const;
    [[nodiscard]] std::uint64_t used() const;
    [[nodiscard]] std::uint64_t free_slots() const;

private:
    [[nodiscard]] bool try_take(std::uint64_t count);
    void give_back(std::uint64_t count);

    mutable std::mutex mutex_;
    std::uint64_t max_;
    std::uint64_t used_ = 0;
    util::WakeAll wake_;
};

// The refreshable state of one peer transfer grant, shared by all fetches of a model.
class PeerGrantState {
public:
    PeerGrantState(std::string source_node_id, std::string kind, std::optional<std::string> hf_repo,
                   std::optional<std::string> revision, std::string grant);

    const std::string source_node_id;
    const std::string kind;  // "models" or "registry"
    const std::optional<std::string> hf_repo;
    const std::optional<std::string> revision;

    [[nodiscard]] std::string current_grant() const;
    void set_current_grant(std::string grant);

    // Held while a refresh of this grant runs; at most one refresh at a time.
    class RefreshGuard {
    public:
        explicit RefreshGuard(PeerGrantState* state) : state_(state) {}
        RefreshGuard(RefreshGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        RefreshGuard& operator=(RefreshGuard&&) = delete;
        ~RefreshGuard();

    private:
        PeerGrantState* state_;
    };
    [[nodiscard]] boost::asio::awaitable<RefreshGuard> lock_refresh();

private:
    mutable std::shared_mutex current_mutex_;
    std::string current_;
    std::atomic<bool> refreshing_{false};
    util::WakeAll refresh_done_;
};

// What the plan executor gives every fetch of one model; read only while the
// fetches run, its shared members carry their own locks.
struct FetchContext {
    // The plan's staging folder (<repo dir>/<revision> in the cache's private
    // staging area), held open: every staged file is reached from it.
    std::shared_ptr<const cache::StagingFolder> staging;
    std::string hf_repo;
    // The node's shared origin, when it holds a snapshot of the repository.
    std::optional<node::SharedOrigin> origin;
    // The revision of the origin's snapshot; origin reads use it. Set exactly when `origin` is.
    std::optional<std::string> origin_revision;
    std::optional<std::string> hf_token;
    std::shared_ptr<TransferActivity> activity;
    std::shared_ptr<util::BandwidthLimiter> limiter;
    std::map<std::string, std::shared_ptr<PeerGrantState>> peer_grants;
    std::shared_ptr<const router::ModuleContext> module_context;
    // Sources the controller adds while the operation runs.
    struct ExtraSources {
        std::mutex mutex;
        std::vector<protocol::ModelSourceRef> sources;
        // When set, the current list is read through this instead (an
        // operation that keeps the list itself); called without the mutex.
        std::function<std::vector<protocol::ModelSourceRef>()> live;
    };
    std::shared_ptr<ExtraSources> extra_sources;
    std::shared_ptr<HttpClient> http_client;
    std::shared_ptr<ConnectionBudget> connection_budget;
    // The pool that takes file-system work and hashing off the runtime's threads.
    boost::asio::thread_pool* blocking = nullptr;
    // Where the digests of files that passed their check are kept, when the
    // caller checks the model again afterwards.
    std::shared_ptr<VerifiedContents> verified;
};

}  // namespace tamber_worker::transfer
