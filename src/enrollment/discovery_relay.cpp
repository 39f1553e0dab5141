/*
 * Runs a UDP responder that a controller command switches on, off or over to new settings. The
 * command handler and the long-lived relay task share no socket; they talk through two
 * latest-value cells, one carrying configurations to the task and one carrying statuses back. Each
 * accepted command gets a generation number, the task repeats it in the status it publishes, and
 * the handler waits for that number before it replies. The task ends when the last configuration
 * writer is gone.
 */
#include "enrollment/discovery_relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/awaitable_tuple.hpp"
#include "util/log.hpp"
#include "core/task.hpp"
#include "util/blocking.hpp"

// GCC 12 misreads the coroutine frame's own operator new/delete pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tamber_worker::enrollment {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

const log::Target discovery_relay_logger{"tamber_worker::modules::discovery_relay"};

using util::kTuple;
// Static storage, since commands() hands out a span over it; the command handler compares against
// the same entry.
constexpr std::array<std::string_view, 1> kCommands{"cmd:lan_discovery_config"};
constexpr std::string_view kDetail = "host-network UDP responder controlled by the controller";

// A latest-value cell: keeps only the newest value, wakes every open reader
// when it changes, and lets readers learn that no writer is left.
template <class T>
struct Cell {
    // Guards all the members below. It is held only for short copies and never across a co_await.
    std::mutex mutex;
    T value{};
    // Counts writes, not differences: writing an equal value still counts as a change, so
    // repeating a configuration makes the relay bind again.
    std::uint64_t version = 0;
    std::size_t writers = 0;
    std::vector<std::shared_ptr<core::Doorbell>> bells;

    // Rings outside the lock: a bell wakes a coroutine that takes it again.
    void ring_all(std::unique_lock<std::mutex> lock) {
        // The copied pointers keep each bell alive even if its reader goes away between the unlock
        // and the ring.
        std::vector<std::shared_ptr<core::Doorbell>> to_ring = bells;
        lock.unlock();
        for (const auto& bell : to_ring) bell->ring();
    }
};

// Counts itself in the cell for as long as it lives, which is how readers learn that no more
// values can come. Moving hands the count on with the pointer, so it is neither raised nor
// lowered.
template <class T>
class CellWriter {
public:
    explicit CellWriter(std::shared_ptr<Cell<T>> cell) : cell_(std::move(cell)) {
        std::lock_guard lock(cell_->mutex);
        ++cell_->writers;
    }
    CellWriter(CellWriter&& other) noexcept = default;
    CellWriter& operator=(CellWriter&&) = delete;
    ~CellWriter() {
        // A moved-from writer holds no cell and must not lower the count a second time.
        if (!cell_) return;
        std::unique_lock lock(cell_->mutex);
        --cell_->writers;
        // Readers are woken here too; otherwise one waiting for a value would never notice that
        // the last writer has left.
        cell_->ring_all(std::move(lock));
    }

    void write(T value) {
        std::unique_lock lock(cell_->mutex);
        cell_->value = std::move(value);
        ++cell_->version;
        cell_->ring_all(std::move(lock));
    }

    [[nodiscard]] T read() const {
        std::lock_guard lock(cell_->mutex);
        return cell_->value;
    }

private:
    std::shared_ptr<Cell<T>> cell_;
};

// A reader's bell is in the cell's list from construction to destruction, so it is rung for each
// write in between. The executor is the one its waits are resumed on.
template <class T>
class CellReader {
public:
    CellReader(std::shared_ptr<Cell<T>> cell, const asio::any_io_executor& executor)
        : cell_(std::move(cell)), bell_(std::make_shared<core::Doorbell>(executor)) {
        std::lock_guard lock(cell_->mutex);
        cell_->bells.push_back(bell_);
    }
    CellReader(CellReader&& other) noexcept = default;
    CellReader& operator=(CellReader&&) = delete;
    ~CellReader() {
        if (!cell_) return;
        std::lock_guard lock(cell_->mutex);
        std::erase(cell_->bells, bell_);
    }

    // The current value, which counts as seen from now on.
    [[nodiscard]] T take() {
        std::lock_guard lock(cell_->mutex);
        // Version and value are read under one lock, so a write that comes later is sure to show
        // up in changed().
        seen_ = cell_->version;
        return cell_->value;
    }

    // Completes when the value changes after the last `take` (true) or when
    // no writer is left (false).
    asio::awaitable<bool> changed() {
        // The state is checked again after every wake, because a ring says only that something
        // happened. The writer count comes first: once no writer is left, even a value not yet
        // taken is given up and the answer is false.
        for (;;) {
            {
                std::lock_guard lock(cell_->mutex);
                if (cell_->writers == 0) co_return false;
                if (cell_->version != seen_) co_return true;
            }
            co_await bell_->wait();
        }
    }

    // The first value (the current one included) that satisfies `wanted`;
    // none when no writer is left before one does.
    asio::awaitable<std::optional<T>> wait_for(std::function<bool(const T&)> wanted) {
        for (;;) {
            {
                std::lock_guard lock(cell_->mutex);
                // Here the value is checked before the writer count, so a fitting last value is
                // still delivered after its writer has gone. `wanted` runs under the cell's lock
                // and must not use the cell itself.
                if (wanted(cell_->value)) co_return cell_->value;
                if (cell_->writers == 0) co_return std::nullopt;
            }
            co_await bell_->wait();
        }
    }

private:
    std::shared_ptr<Cell<T>> cell_;
    std::shared_ptr<core::Doorbell> bell_;
    std::uint64_t seen_ = 0;
};

using ConfigReader = CellReader<RelayConfig>;
using StatusWriter = CellWriter<RelayStatus>;

// The receive reports cancellation as an error code. Without this check serve would publish a
// cancelled task as a socket failure.
asio::awaitable<void> stop_relay_if_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// What the relay task needs besides its cells.
struct RelaySettings {
    std::string bind_address;
    AnswerLimits answer_limits;
    std::function<AnnounceSender()> announce_sender;
    // Not owned; the pool has to outlive the relay task.
    asio::thread_pool* blocking = nullptr;
};

// Answers queries under `config` until its configuration changes (true) or
// no configuration writer is left (false). A receive error silences the
// responder until the next configuration.
asio::awaitable<bool> serve(udp::socket& socket, const RelayConfig& config, ConfigReader& configs,
                            StatusWriter& statuses, AnswerRateLimiter& limiter, const AnnounceSender& sender) {
    std::vector<char> buffer(kDiscoveryDatagramLimit, 0);
    for (;;) {
        udp::endpoint source;
        // Whichever side finishes first cancels the other. Restarting changed() for every datagram
        // loses no update, because it compares versions instead of waiting for a single event.
        auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), source, kTuple) || configs.changed());
        if (outcome.index() == 1) co_return std::get<1>(outcome);
        const auto [error, size] = std::get<0>(outcome);
        if (error) {
            co_await stop_relay_if_cancelled();
            statuses.write(RelayStatus{error.message(), config.generation, false});
            // The socket stays open but unread from here; the caller closes it once a new
            // configuration arrives.
            co_return co_await configs.changed();
        }
        // Refused queries cost their sender nothing; only answers are counted.
        if (!accept_query(std::string_view(buffer.data(), size), config)) continue;
        if (!limiter.allow(source.address(), Clock::now())) continue;
        // Built only after the limiter has agreed, and anew for each answer because the announce
        // carries the current time.
        const std::optional<std::string> announce = build_announce(config, sender);
        if (!announce) continue;
        co_await socket.async_send_to(asio::buffer(*announce), source, kTuple);
    }
}

// The relay: applies each configuration in turn (every change closes the
// socket and binds anew) and publishes a status for it. Ends when no
// configuration writer is left.
asio::awaitable<void> run_discovery_relay(ConfigReader configs, StatusWriter statuses, RelaySettings settings) {
    const auto executor = co_await asio::this_coro::executor;
    // Lives outside the loop, so a new configuration does not give sources their used-up answers
    // back.
    AnswerRateLimiter limiter(settings.answer_limits);
    std::optional<AnnounceSender> sender;
    for (;;) {
        // Only the newest configuration is seen: if generations 3 and 4 are written while the task
        // is busy, it goes straight to 4. The first pass normally finds the default, disabled one
        // with generation 0.
        const RelayConfig config = configs.take();
        if (!config.enabled) {
            statuses.write(RelayStatus{std::nullopt, config.generation, false});
            if (!co_await configs.changed()) co_return;
            continue;
        }
        // Belongs to this pass of the loop, so the port is released before the next pass binds,
        // even when the port number has not changed.
        udp::socket socket(executor);
        boost::system::error_code error;
        const asio::ip::address address = asio::ip::make_address(settings.bind_address, error);
        if (!error) socket.open(address.is_v4() ? udp::v4() : udp::v6(), error);
        if (!error) socket.bind(udp::endpoint(address, config.discovery_port), error);
        if (error) {
            discovery_relay_logger.warn("LAN discovery relay bind failed",
                        {{"port", config.discovery_port}, {"error", error.message()}});
            statuses.write(RelayStatus{error.message(), config.generation, false});
            // A failed bind is not tried again by itself; the next configuration written, even an
            // identical one, starts a new attempt.
            if (!co_await configs.changed()) co_return;
            continue;
        }
        // Published before the build record is fetched, so that the waiting command handler is not
        // held up by that blocking job. Queries arriving meanwhile wait in the socket's buffer.
        statuses.write(RelayStatus{std::nullopt, config.generation, true});
        discovery_relay_logger.info("LAN discovery relay active",
                    {{"port", config.discovery_port}, {"cluster", config.cluster}, {"host", config.host}});
        // Fetched on the first successful bind and kept for the life of the task, so a relay that
        // is never enabled does not pay for it.
        if (!sender) {
            const auto& build = settings.announce_sender;
            sender = co_await util::run_blocking(*settings.blocking, [&build] { return build(); });
        }
        if (!co_await serve(socket, config, configs, statuses, limiter, *sender)) co_return;
    }
}

}  // namespace

// A token bucket for each source address. With a burst of 5 and 1 token per second, five queries
// at once are answered; a sixth 0.4 s later finds 0.4 tokens and is refused. The refusal takes
// nothing away, so 0.6 s after that the source has a whole token again.
bool AnswerRateLimiter::allow(const asio::ip::address& source, Clock::time_point now) {
    auto entry = buckets_.find(source);
    if (entry == buckets_.end()) {
        // A full table turns away new sources while known ones keep their buckets. This bounds the
        // memory that queries from many addresses can take.
        if (buckets_.size() >= limits_.max_sources) {
            forget_recovered(now);
            if (buckets_.size() >= limits_.max_sources) return false;
        }
        entry = buckets_.emplace(source, Bucket{limits_.burst, now}).first;
    }
    Bucket& bucket = entry->second;
    if (refill(bucket, now) < 1) return false;
    bucket.tokens -= 1;
    return true;
}

double AnswerRateLimiter::refill(Bucket& bucket, Clock::time_point now) const {
    // A time that is not later than the last update changes nothing, so tokens never shrink here.
    // Fractions are kept, and the total is capped at the burst however long the source was quiet.
    if (now > bucket.updated) {
        const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
        bucket.tokens = std::min(limits_.burst, bucket.tokens + seconds * limits_.per_second);
        bucket.updated = now;
    }
    return bucket.tokens;
}

void AnswerRateLimiter::forget_recovered(Clock::time_point now) {
    // A flood from ever new addresses would otherwise rescan the table for every query.
    if (last_sweep_ && now - *last_sweep_ < std::chrono::seconds(1)) return;
    last_sweep_ = now;
    for (auto entry = buckets_.begin(); entry != buckets_.end();) {
        // A bucket that is full again equals the one a new source would get, so erasing it changes
        // no later decision.
        entry = refill(entry->second, now) >= limits_.burst ? buckets_.erase(entry) : std::next(entry);
    }
}

// Held through a shared pointer so that a command still waiting for its status keeps the cells
// alive when the module is destroyed.
struct DiscoveryRelayModule::Shared {
    explicit Shared(DiscoveryRelayOptions relay_options)
        : options(std::move(relay_options)),
          config_cell(std::make_shared<Cell<RelayConfig>>()),
          status_cell(std::make_shared<Cell<RelayStatus>>()),
          config_writer(config_cell),
          status_writer(status_cell) {
        if (!options.announce_sender) options.announce_sender = &AnnounceSender::current;
    }

    // Members are initialized in this order: the cells have to stand before the writers, which are
    // built from them.
    DiscoveryRelayOptions options;
    std::shared_ptr<Cell<RelayConfig>> config_cell;
    std::shared_ptr<Cell<RelayStatus>> status_cell;
    // The module's own writers: the relay task ends when the configuration
    // writer goes with the module, and handlers can always open a status reader.
    CellWriter<RelayConfig> config_writer;
    StatusWriter status_writer;
    // Starts above the default configuration's generation 0, so the status for that one cannot be
    // taken as the answer to the first command.
    std::atomic<std::uint64_t> next_generation{1};
};

DiscoveryRelayModule::DiscoveryRelayModule(DiscoveryRelayOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

DiscoveryRelayModule::~DiscoveryRelayModule() = default;

std::span<const std::string_view> DiscoveryRelayModule::commands() const { return kCommands; }

asio::awaitable<router::CommandResult> DiscoveryRelayModule::handle(std::string type, json::Value payload,
                                                            const router::ModuleContext& /*context*/) {
    return apply_lan_discovery_config(std::move(type), std::move(payload));
}

std::vector<core::TaskHandle> DiscoveryRelayModule::spawn_tasks(std::shared_ptr<const router::ModuleContext> context) {
    RelaySettings settings{
        .bind_address = shared_->options.bind_address,
        .answer_limits = shared_->options.answer_limits,
        .announce_sender = shared_->options.announce_sender,
        .blocking = &context->blocking.get(),
    };
    // A command handled before the task first runs is not lost, since the task starts by taking
    // whatever value the cell then holds.
    ConfigReader configs(shared_->config_cell, context->executor);
    StatusWriter statuses(shared_->status_cell);
    return {core::spawn_task(context->executor, "discovery_relay",
                       run_discovery_relay(std::move(configs), std::move(statuses), std::move(settings)))};
}

router::Capability DiscoveryRelayModule::describe(const router::ModuleContext& /*context*/) const {
    // Reports the module as available whether or not the relay is enabled or bound; the live state
    // is in current_status.
    return router::Capability{.name = "discovery_relay", .available = true, .detail = std::string(kDetail)};
}

asio::awaitable<router::CommandResult> DiscoveryRelayModule::apply_lan_discovery_config(std::string type,
                                                                               json::Value payload) {
    // The copy keeps the shared state usable across the suspensions below, without going through
    // the module again.
    const std::shared_ptr<Shared> shared = shared_;
    if (type != kCommands.front()) {
        co_return std::unexpected(router::CommandError::bad_payload(fmt::format("unsupported command: {}", type)));
    }
    // The reader also runs the command's checks, in their order, with their texts.
    auto command = json::read<protocol::LanDiscoveryConfig>(payload);
    // A refused payload returns before a generation is drawn or anything is written, so the relay
    // carries on with its present configuration.
    if (!command) co_return std::unexpected(router::CommandError::bad_payload(command.error().text()));

    RelayConfig config{
        .enabled = command->enabled,
        .cluster = std::move(command->cluster),
        .host = std::move(command->host),
        .mtls_port = command->mtls_port,
        .spki_pin = std::move(command->spki_pin),
        .enrollment_mode = std::move(command->enrollment_mode),
        .enrollment_expires_at = std::move(command->enrollment_expires_at),
        .directed_authorities = std::move(command->directed_authorities),
        .discovery_port = command->discovery_port,
        .generation = shared->next_generation.fetch_add(1),
    };
    const std::uint64_t generation = config.generation;
    const auto executor = co_await asio::this_coro::executor;
    // Opened before the write, so that the relay's answer cannot slip past.
    CellReader<RelayStatus> statuses(shared->status_cell, executor);
    // Writes a copy, because the reply below still needs the enabled flag and the port.
    shared->config_writer.write(config);

    // Accepts a later generation as well: if command 4 overtakes command 3, the relay may never
    // publish 3, and the handler of 3 would otherwise wait until the timeout.
    asio::steady_timer timer(executor, shared->options.activation_timeout);
    auto outcome = co_await (
        statuses.wait_for([generation](const RelayStatus& status) { return status.generation >= generation; }) ||
        timer.async_wait(kTuple));
    // The timeout does not withdraw the configuration; it stays in the cell and the relay can
    // still apply it after this error has been returned.
    if (outcome.index() == 1 || !std::get<0>(outcome)) {
        co_return std::unexpected(router::CommandError::message("discovery relay activation timed out"));
    }
    const RelayStatus& status = *std::get<0>(outcome);
    // A failed bind is still a successful command: the reply then has "active" false and the
    // reason in "error". A disabled relay also gives "active" false, but with a null error.
    co_return json::Value{
        {"enabled", config.enabled},
        {"discoveryPort", config.discovery_port},
        {"active", status.active},
        {"error", status.error ? json::Value(*status.error) : json::Value(nullptr)},
    };
}

// Gives the configuration last written, which the relay may not have applied yet; comparing its
// generation with that of current_status tells.
RelayConfig DiscoveryRelayModule::current_config() const { return shared_->config_writer.read(); }

RelayStatus DiscoveryRelayModule::current_status() const { return shared_->status_writer.read(); }

std::unique_ptr<router::Module> make_discovery_relay_module() { return std::make_unique<DiscoveryRelayModule>(); }

}  // namespace tamber_worker::enrollment
