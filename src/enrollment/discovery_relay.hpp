// The discovery relay: while its controller session lasts, a connected worker
// answers LAN discovery queries on the controller's behalf, since the
// controller usually cannot hear broadcasts on the workers' networks. The
// controller switches the responder on and off, and supplies everything the
// announce says, with "cmd:lan_discovery_config"; a fresh module (relay off)
// is built for every session, so the controller sends it again after each
// reconnect.
//
// The command handlers and the relay task share two latest-value cells (the
// configuration and the relay's status) and a generation counter: a handler
// writes a numbered configuration and waits until the relay reports a status
// of that number or later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "enrollment/discovery.hpp"
#include "router/module.hpp"

namespace tamber_worker::enrollment {

// Answers per source address, so that the relay cannot be turned into a
// reflector: a query is small, an announce is several times larger, and a
// sender can put any victim's address on a query.
struct AnswerLimits {
    // Answers a source may get at once after a quiet spell.
    double burst = 5;
    // Answers a source earns per second.
    double per_second = 2;
    // Sources remembered at once; when the table is full and no entry has
    // recovered its whole burst, queries from new sources go unanswered.
    std::size_t max_sources = 4096;
};

// A token bucket per source address. Not thread-safe: the relay task alone uses it.
class AnswerRateLimiter {
public:
    explicit AnswerRateLimiter(AnswerLimits limits = {}) : limits_(limits) {}

    // Whether `source` may be answered at `now`; takes one answer from its budget when it may.
    [[nodiscard]] bool allow(const boost::asio::ip::address& source, std::chrono::steady_clock::time_point now);
    [[nodiscard]] std::size_t tracked_sources() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point updated;
    };
    // The bucket's budget at `now`, stored back into it.
    double refill(Bucket& bucket, std::chrono::steady_clock::time_point now) const;
    // Drops the sources whose budget is whole again: they carry nothing a new entry would not.
    void forget_recovered(std::chrono::steady_clock::time_point now);

    AnswerLimits limits_;
    std::unordered_map<boost::asio::ip::address, Bucket> buckets_;
    std::optional<std::chrono::steady_clock::time_point> last_sweep_;
};

// What the relay reports after applying a configuration.
struct RelayStatus {
    // The text of the last bind or receive error under this configuration.
    std::optional<std::string> error;
    // Generation of the configuration this status belongs to.
    std::uint64_t generation = 0;
    // The responder socket is bound and answering.
    bool active = false;

    bool operator==(const RelayStatus&) const = default;
};

struct DiscoveryRelayOptions {
    // The responder's local address; tests keep it on loopback.
    std::string bind_address = "0.0.0.0";
    // How long a command waits for the relay to report on its configuration.
    std::chrono::steady_clock::duration activation_timeout = std::chrono::seconds(2);
    AnswerLimits answer_limits{};
    // The build the announces name; by default the running executable's
    // (computed once per relay task, on the pool for blocking jobs).
    std::function<AnnounceSender()> announce_sender;
};

class DiscoveryRelayModule final : public router::Module {
public:
    explicit DiscoveryRelayModule(DiscoveryRelayOptions options = {});
    ~DiscoveryRelayModule() override;

    [[nodiscard]] std::string_view name() const override { return "discovery_relay"; }
    [[nodiscard]] std::span<const std::string_view> commands() const override;
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                              const router::ModuleContext& context) override;
    // One task: the relay, for as long as this module lives (or until aborted).
    [[nodiscard]] std::vector<core::TaskHandle> spawn_tasks(std::shared_ptr<const router::ModuleContext> context) override;
    [[nodiscard]] router::Capability describe(const router::ModuleContext& context) const override;

    // The command's body: checks the payload, hands the relay a numbered
    // configuration and replies with the relay's status for it.
    [[nodiscard]] boost::asio::awaitable<router::CommandResult> apply_lan_discovery_config(std::string type,
                                                                                  json::Value payload);
    // The configuration the relay is to run with (latest written).
    [[nodiscard]] RelayConfig current_config() const;
    // The relay's latest status.
    [[nodiscard]] RelayStatus current_status() const;

private:
    // The cells, the counter and the settings; shared with running handlers.
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// A new module for a controller session, with the process's settings.
[[nodiscard]] std::unique_ptr<router::Module> make_discovery_relay_module();

}  // namespace tamber_worker::enrollment
