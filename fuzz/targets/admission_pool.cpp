// An attack on a listener's admission, as a script played against the real
// admission pool on a virtual clock: arrivals from chosen addresses and
// networks, bursts and floods, addresses shared by many (one address behind a
// NAT is just many arrivals from it), credentials (the data token, the scrape
// token, grants of chosen holders), answers, closes and time passing, under a
// limit from 1 to 4096. The pool is the one a listener makes (its places, its
// grace time, the data token's share on the gateway), and the script admits
// and lets in as the listeners do: each connection on a socket of its own (one
// end of a socket pair, whose other end shows whether admission shut it
// down), the data token through the plain let-in, every other credential
// through the let-in that may wait for a busy place. After every event of
// the pool its rules (gateway/admission_pool.hpp) must hold, and its promises
// (gateway/admission_contract.hpp) must hold against what the script itself
// did, stated in the figures of the README's table of admission (not the
// pool's); a broken one aborts with its text, as does (in the search and the
// mutants' replays) a count the pool keeps that differs from a count afresh.
//
// The script: a limit byte (kLimits; the transfer listener's at most 1024), a
// settings byte (bit 0: the data gateway, else the model transfer listener;
// bit 2, on the gateway: its TLS, see below; the other bits are not read),
// then events, each an operation byte and its arguments. An address is two
// bytes: with the first's top bit clear, IPv4
// 10+(a>>4 & 7) . (a & 15) . (b >> 4) . (b & 15); else IPv6
// fd00:(a & 7)::/32, :(b >> 5)::/48, :(b >> 2 & 7)::/64, host b & 3. The
// controller is 00 05 (10.0.0.5). A connection arrives at the pool when the
// kernel hands it over: with its first bytes behind deferred accepting, or
// without them after the deferral or through a SYN cookie; either way it has
// shown nothing. Bytes and a request head without a credential earn nothing:
// their operations play nothing, and (but with the gateway's TLS, below) the
// two floods are the same. A request of a holder may wait for a place busy
// with another's request in flight, as the listeners' do: its wait ends
// when the pool hands it a place, when the script next plays its connection,
// or when time passes beyond AdmissionPool::kHandOverWaits.
//
// With the gateway's TLS (settings bit 2; the transfer listener has none)
// the script plays what the gateway tells admission of it, and the operation
// byte picks among three operations more: a connection's TLS handshake
// finishes (its grace time runs again: handshake_finished, once a connection,
// before any request of it, as the gateway calls it; a request or an answer
// of a connection whose handshake the script did not finish finishes it
// first), and an arrival or a burst whose ClientHello offers a ticket of
// standing (admitted as having proved the data token's standing, as the
// gateway's accept loop admits it). A handshaking flood's connections then
// finish their handshakes as they come. Without bit 2 the operation byte
// decodes as it always did (kOperationsWithoutTls), so every script kept
// before plays as it did.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "fuzz_support.hpp"
#include "gateway/admission.hpp"
#include "gateway/admission_contract.hpp"
#include "gateway/admission_pool.hpp"

namespace {

using namespace std::chrono_literals;
using tamber_worker::gateway::AdmissionPool;
using tamber_worker::gateway::AdmittedConnection;
using tamber_worker::gateway::LetInAnswer;
using tamber_worker::gateway::LetInCredential;
using tamber_worker::gateway::ListenerCounters;
using Address = boost::asio::ip::address;

constexpr std::array<std::size_t, 16> kLimits{1, 2, 3, 4, 5, 6, 8, 12, 16, 32, 64, 128, 256, 512, 1024, 4096};
constexpr std::size_t kTransferLimitCeiling = 1024;
constexpr std::array<std::chrono::milliseconds, 8> kSteps{1ms, 20ms, 60ms, 150ms, 2000ms, 40000ms, 700000ms, 7200000ms};
// Pool events one script plays at most: fewer in the largest pools, where
// each check costs the most. The search plays shorter scripts, many more of
// them; what it finds breaks at the same event when replayed.
#ifdef TMBR_ADMISSION_SEARCH
constexpr std::size_t kEventsAtMost = 128;
constexpr std::size_t kEventsAtLeast = 8;
constexpr std::size_t kWorkAtMost = std::size_t{1} << 16;
// Connections on their way in up to which the search counts the pool
// afresh after every event (see Attack::recounted).
constexpr std::size_t kRecountSpan = 4;
#else
constexpr std::size_t kEventsAtMost = 3000;
constexpr std::size_t kEventsAtLeast = 200;
constexpr std::size_t kWorkAtMost = std::size_t{1} << 22;
#endif
constexpr std::size_t events_for(std::size_t places) {
    return std::min(kEventsAtMost, std::max(kEventsAtLeast, kWorkAtMost / places));
}

enum class Operation : std::uint8_t {
    arrive,
    burst,
    flood,
    progress,
    request,
    let_in,
    answer,
    close,
    time_step,
    let_in_once,
    handshaking_flood,
    close_oldest,
    // With the gateway's TLS only.
    handshake,
    proven_arrive,
    proven_burst,
    operations,
};
// The operations a script without the gateway's TLS picks among.
constexpr std::uint8_t kOperationsWithoutTls = static_cast<std::uint8_t>(Operation::handshake);

class Script {
public:
    explicit Script(std::string_view bytes) : bytes_(bytes) {}
    [[nodiscard]] bool done() const { return bytes_.empty(); }
    std::uint8_t byte() {
        if (bytes_.empty()) return 0;
        const auto value = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return value;
    }
    Address address() {
        const std::uint8_t a = byte();
        const std::uint8_t b = byte();
        if ((a & 0x80) == 0) {
            return boost::asio::ip::address_v4(std::array<std::uint8_t, 4>{
                static_cast<std::uint8_t>(10 + (a >> 4 & 7)), static_cast<std::uint8_t>(a & 15),
                static_cast<std::uint8_t>(b >> 4), static_cast<std::uint8_t>(b & 15)});
        }
        boost::asio::ip::address_v6::bytes_type v6{};
        v6[0] = 0xfd;
        v6[3] = a & 7;
        v6[5] = b >> 5;
        v6[7] = b >> 2 & 7;
        v6[15] = b & 3;
        return boost::asio::ip::address_v6(v6);
    }

private:
    std::string_view bytes_;
};

// A connection the script holds open, by its own number: the listener's
// end of its socket pair, handed to admission, and the client's.
struct Live {
    std::uint64_t id = 0;
    std::shared_ptr<AdmittedConnection> connection;
    int socket = -1;
    int client = -1;
    // Its TLS handshake finished (with the gateway's TLS).
    bool shaken = false;
};

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "admission fuzz target: %s\n", why.c_str());
    std::abort();
}

// A listener's admission figures as the README's table states them.
struct StatedFigures {
    // Kept for the data token: L / reserve_divisor, at least reserve_least
    // (none when the divisor is 0).
    std::size_t reserve_divisor = 0;
    std::size_t reserve_least = 0;
    // On the way in: places_factor x L, at least places_least.
    std::size_t places_factor = 0;
    std::size_t places_least = 0;
    std::chrono::milliseconds grace{};
};

// The row of `listener` in the README's table of admission figures.
StatedFigures stated_figures(std::string_view listener) {
    std::ifstream file(TMBR_ADMISSION_README);
    if (!file) give_up("cannot read " TMBR_ADMISSION_README);
    const std::string row_start = "| " + std::string(listener) + " |";
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with(row_start)) continue;
        std::vector<std::string> cells;
        std::istringstream parts(line);
        for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(cell);
        // "", the listener, its limit, the data token's, the places on the way in, the grace time.
        if (cells.size() < 6) break;
        StatedFigures figures;
        std::smatch found;
        const std::regex reserve(R"(^\s*L / (\d+), at least (\d+)\s*$)");
        const std::regex places(R"(^\s*(\d+) × L, at least (\d+)\s*$)");
        const std::regex grace(R"(^\s*(\d+) ms\s*$)");
        if (std::regex_match(cells[3], found, reserve)) {
            figures.reserve_divisor = std::stoul(found[1]);
            figures.reserve_least = std::stoul(found[2]);
        } else if (cells[3].find("none") == std::string::npos) {
            break;
        }
        if (!std::regex_match(cells[4], found, places)) break;
        figures.places_factor = std::stoul(found[1]);
        figures.places_least = std::stoul(found[2]);
        if (!std::regex_match(cells[5], found, grace)) break;
        figures.grace = std::chrono::milliseconds(std::stoul(found[1]));
        return figures;
    }
    give_up("the README's table of admission figures has no readable row for the " + std::string(listener));
}

// The witness's settings for a listener at `limit`, from the README alone.
tamber_worker::gateway::AdmissionWitness::Settings stated_settings(std::size_t limit, bool gateway) {
    static const StatedFigures gateway_figures = stated_figures("data gateway");
    static const StatedFigures transfer_figures = stated_figures("model transfer");
    const StatedFigures& figures = gateway ? gateway_figures : transfer_figures;
    return {.let_in_limit = limit,
            .on_the_way_limit = std::max(figures.places_factor * limit, figures.places_least),
            .reserved_for_data_token =
                figures.reserve_divisor == 0 ? 0 : std::max(limit / figures.reserve_divisor, figures.reserve_least),
            .grace = figures.grace};
}

// A socket pair per connection: as many descriptors as the system lets the
// process have, once.
void open_descriptor_limit() {
    static const bool opened = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
        return true;
    }();
    (void)opened;
}

// A request of a live connection waiting for a place, since `since`.
struct Asking {
    std::uint64_t id = 0;
    std::string holder;
    std::chrono::steady_clock::time_point since;
};

class Attack {
public:
    Attack(std::size_t limit, bool gateway, bool tls)
        : tls_(tls),
          settings_(settings_for(limit, gateway, this)),
          pool_(settings_),
          witness_(stated_settings(settings_.let_in_limit, gateway)),
          before_(pool_.snapshot()) {
        open_descriptor_limit();
    }
    Attack(const Attack&) = delete;
    Attack& operator=(const Attack&) = delete;
    ~Attack() {
        for (const Live& live : live_) close_sockets(live);
    }

    [[nodiscard]] bool spent() const { return events_ >= events_for(pool_.on_the_way_limit()); }

    // A connection from `source`, whose ClientHello offers a ticket of
    // standing (`proven`) or not: the connection, or none when refused.
    Live* arrive(const Address& source, bool proven = false) {
        if (spent()) return nullptr;
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) give_up("no socket pair for a connection");
        auto connection = pool_.admit(source, pair[0], counters_, "fuzz",
                                      proven ? tamber_worker::gateway::ProofBeforeRequest::data_token
                                             : tamber_worker::gateway::ProofBeforeRequest::none);
        const std::uint64_t id = next_id_++;
        checked([&] {
            // Those it closed, in the order it closed them.
            std::vector<std::uint64_t> evicted;
            for (const std::uint64_t order : after_.last_admission.evicted) {
                const auto victim = std::ranges::find_if(
                    live_, [&](const Live& live) { return live.connection->order == order; });
                evicted.push_back(victim == live_.end() ? ~std::uint64_t{0} : victim->id);
            }
            return witness_.arrived(id, source, steady_, connection != nullptr, connection ? connection->order : 0,
                                    evicted, proven);
        });
        close_evicted();
        if (!connection) {
            ::close(pair[0]);
            ::close(pair[1]);
            return nullptr;
        }
        return &live_.emplace_back(Live{.id = id, .connection = connection, .socket = pair[0], .client = pair[1]});
    }
    [[nodiscard]] bool tls() const { return tls_; }
    Live* pick(std::uint8_t index) {
        if (live_.empty()) return nullptr;
        return &live_[index % live_.size()];
    }
    Live* newest() { return live_.empty() ? nullptr : &live_.back(); }
    // The TLS handshake of `live` finished: the gateway tells admission
    // once, before any request of it.
    void handshake(Live* live) {
        if (live == nullptr || !tls_ || live->shaken) return;
        live->shaken = true;
        pool_.handshake_finished(*live->connection);
        checked([&]() -> std::optional<std::string> {
            witness_.handshake_finished(live->id, steady_, live->connection->order);
            return std::nullopt;
        });
    }
    // A request that passed the check with the credential `which` names.
    LetInAnswer let_in(Live* live, std::uint8_t which) {
        if (live == nullptr) return LetInAnswer::refused;
        // A connection plays on only once its request's wait is over.
        end_ask(live->id);
        // (A request comes after the handshake.)
        handshake(live);
        const std::size_t kind = which % 10;
        const LetInCredential credential = kind == 0 ? LetInCredential::data_token : LetInCredential::other;
        const std::string holder = kind == 0   ? std::string()
                                   : kind == 1 ? std::string(tamber_worker::gateway::kScrapeTokenHolder)
                                               : "grant " + std::to_string(kind - 2);
        const auto let_in_before = let_in_now(live);
        // As the listeners ask: the data token never waits.
        const LetInAnswer answer =
            credential == LetInCredential::data_token
                ? (pool_.let_in(*live->connection, credential, holder, counters_, "fuzz") ? LetInAnswer::granted
                                                                                           : LetInAnswer::refused)
                : pool_.let_in_or_wait(*live->connection, credential, holder, counters_, "fuzz");
        const bool known = pool_.knows(live->connection->source);
        checked([&]() -> std::optional<std::string> {
            if (auto broken = taken_back(let_in_before, holder)) return broken;
            // A request that waits was not let in, as yet.
            return witness_.let_in(live->id, credential, holder, steady_, answer == LetInAnswer::granted, known,
                                   answer == LetInAnswer::waits);
        });
        if (answer == LetInAnswer::waits) asking_.push_back({live->id, holder, steady_});
        return answer;
    }
    void answer(Live* live) {
        if (live == nullptr) return;
        end_ask(live->id);
        handshake(live);
        // Let in by this request, it stays so; else it goes on its way in.
        const auto let_in_before = let_in_now(live->connection->request_let_in ? nullptr : live);
        pool_.answered(*live->connection);
        checked([&]() -> std::optional<std::string> {
            if (auto broken = witness_.answered(live->id, steady_, live->connection->order)) return broken;
            if (auto broken = handed_over(let_in_before)) return broken;
            return witness_.waiting_served(steady_);
        });
    }
    void close(const Live* live) {
        if (live == nullptr) return;
        const std::uint64_t id = live->id;
        std::erase_if(asking_, [&](const Asking& asking) { return asking.id == id; });
        const auto let_in_before = let_in_now(live);
        pool_.release(*live->connection, counters_);
        // (The listener closes the socket once the connection left admission.)
        close_sockets(*live);
        checked([&]() -> std::optional<std::string> {
            witness_.closed(id);
            if (auto broken = handed_over(let_in_before)) return broken;
            return witness_.waiting_served(steady_);
        });
        std::erase_if(live_, [&](const Live& held) { return held.id == id; });
    }
    void close_oldest(std::size_t count) {
        while (count-- > 0 && !live_.empty()) close(&live_.front());
    }
    void pass(std::chrono::milliseconds step) {
        steady_ += step;
        wall_ += step;
        // Time alone is no event, but the state after it must hold too.
        pool_.snapshot(before_);
        report(tamber_worker::gateway::check_admission_contract(before_, before_));
        report(witness_.agrees(before_));
        recounted(before_.waiting.size());
        // The waits that lasted their longest end.
        std::vector<std::uint64_t> over;
        for (const Asking& asking : asking_) {
            if (steady_ - asking.since >= AdmissionPool::kHandOverWaits) over.push_back(asking.id);
        }
        for (const std::uint64_t id : over) end_ask(id);
    }
    // The script is over: the pool's counts as they end.
    void finish() const {
#ifdef TMBR_ADMISSION_RECOUNT
        report(pool_.recount());
#endif
    }

private:
    // The connections let in now, but `except`.
    std::vector<const Live*> let_in_now(const Live* except) const {
        std::vector<const Live*> let_in;
        for (const Live& other : live_) {
            if (&other != except && other.connection->state == AdmittedConnection::State::let_in) {
                let_in.push_back(&other);
            }
        }
        return let_in;
    }
    // Places the pool took back for `holder`, from connections let in before.
    std::optional<std::string> taken_back(const std::vector<const Live*>& let_in_before, std::string_view holder) {
        for (const Live* other : let_in_before) {
            if (other->connection->state != AdmittedConnection::State::on_its_way_in) continue;
            if (auto broken = witness_.taken_back(other->id, holder, steady_, other->connection->order)) return broken;
        }
        return std::nullopt;
    }
    // The waiting requests the pool let in as the last event freed a place
    // (or left one idle that it took back for them).
    std::optional<std::string> handed_over(const std::vector<const Live*>& let_in_before) {
        std::vector<Asking> ended;
        std::erase_if(asking_, [&](const Asking& asking) {
            const Live& live = *std::ranges::find(live_, asking.id, &Live::id);
            if (live.connection->asking) return false;
            if (live.connection->state == AdmittedConnection::State::let_in) ended.push_back(asking);
            return true;
        });
        // One event may serve several waiting requests, and take back a place
        // for any of them: each place taken back is told once, as taken for
        // the first of them (in the order they waited) it may go to.
        std::vector<const Live*> taken;
        for (const Live* other : let_in_before) {
            if (other->connection->state == AdmittedConnection::State::on_its_way_in) taken.push_back(other);
        }
        std::optional<std::string> first_broken;
        for (const Asking& asking : ended) {
            std::erase_if(taken, [&](const Live* other) {
                auto broken = witness_.taken_back(other->id, asking.holder, steady_, other->connection->order);
                if (broken && !first_broken) first_broken = std::move(broken);
                return !broken;
            });
            const Live& live = *std::ranges::find(live_, asking.id, &Live::id);
            if (auto broken = witness_.let_in(asking.id, LetInCredential::other, asking.holder, steady_, true,
                                              pool_.knows(live.connection->source))) {
                return broken;
            }
        }
        if (!ended.empty() && !taken.empty()) return first_broken;
        return std::nullopt;
    }
    // The wait of `id`'s request ends: it is let in, or refused now.
    void end_ask(std::uint64_t id) {
        const auto asking = std::ranges::find(asking_, id, &Asking::id);
        if (asking == asking_.end()) return;
        const Asking ended = *asking;
        asking_.erase(asking);
        const Live& live = *std::ranges::find(live_, id, &Live::id);
        const auto let_in_before = let_in_now(&live);
        const bool granted = pool_.end_ask(*live.connection, counters_, "fuzz");
        checked([&]() -> std::optional<std::string> {
            if (auto broken = taken_back(let_in_before, ended.holder)) return broken;
            return witness_.let_in(id, LetInCredential::other, ended.holder, steady_, granted,
                                   pool_.knows(live.connection->source));
        });
    }
    static AdmissionPool::Settings settings_for(std::size_t limit, bool gateway, Attack* attack) {
        AdmissionPool::Settings settings = gateway
                                               ? tamber_worker::gateway::data_gateway_pool_settings(limit)
                                               : tamber_worker::gateway::model_transfer_pool_settings(
                                                     std::min(limit, kTransferLimitCeiling));
        settings.clock = [attack] { return attack->wall_; };
        settings.steady_clock = [attack] { return attack->steady_; };
        return settings;
    }
    // After one event of the pool: its rules on its state, and its promises
    // (`promise`, told what happened; the state taken is in after_).
    void checked(const auto& promise) {
        ++events_;
        pool_.snapshot(after_);
        report(promise());
        report(tamber_worker::gateway::check_admission_contract(before_, after_));
        report(witness_.agrees(after_));
        recounted(after_.waiting.size());
        std::swap(before_, after_);
    }
    // What the pool keeps counted as it goes, against a count afresh: in the
    // search and the mutants' replays, whose pool is optimised (the plain
    // replay's, unoptimised, would spend most of its time on it). A count
    // afresh builds every group's count anew, which was half the search's
    // time when done after every event: the search counts afresh after every
    // event while the pool holds at most kRecountSpan on their way in, else
    // after every (held / kRecountSpan)-th event, and at the end of every
    // script (`finish`), so a count gone wrong is still found in the script
    // that made it. The mutants' replays count afresh after every event.
    void recounted(std::size_t held) {
#ifdef TMBR_ADMISSION_RECOUNT
#ifdef TMBR_ADMISSION_SEARCH
        if (++since_recount_ < held / kRecountSpan) return;
        since_recount_ = 0;
#else
        (void)held;
#endif
        report(pool_.recount());
#else
        (void)held;
#endif
    }
    static void report(const std::optional<std::string>& broken) {
        if (!broken) return;
        std::fprintf(stderr, "admission contract broken: %s\n", broken->c_str());
        std::abort();
    }
    // What admission closed, as its listener would see it end: its client
    // sees the end of its socket at once.
    void close_evicted() {
        std::vector<std::uint64_t> evicted;
        for (const Live& live : live_) {
            if (live.connection->state != AdmittedConnection::State::evicted) continue;
            char byte = 0;
            if (::recv(live.client, &byte, 1, MSG_DONTWAIT | MSG_PEEK) != 0) {
                report("G: connection " + std::to_string(live.id) + " of " + live.connection->source.to_string() +
                       " was closed to make room, and its socket was not shut down");
            }
            evicted.push_back(live.id);
        }
        for (const std::uint64_t id : evicted) close(&*std::ranges::find(live_, id, &Live::id));
    }
    static void close_sockets(const Live& live) {
        ::close(live.socket);
        ::close(live.client);
    }

    const bool tls_;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    AdmissionPool::WallClock::time_point wall_{std::chrono::hours(500000)};
    ListenerCounters counters_;
    AdmissionPool::Settings settings_;
    AdmissionPool pool_;
    tamber_worker::gateway::AdmissionWitness witness_;
    tamber_worker::gateway::AdmissionSnapshot before_;
    tamber_worker::gateway::AdmissionSnapshot after_;
    std::vector<Live> live_;
    std::vector<Asking> asking_;
    std::uint64_t next_id_ = 0;
    std::size_t events_ = 0;
#ifdef TMBR_ADMISSION_SEARCH
    std::size_t since_recount_ = 0;
#endif
};

// The `index`-th address of a flood from `base` spread at `level`: over the
// hosts of its /24, the /24s of its /16, the /16s of its /8, or the /8s.
Address flooding(const Address& base, std::size_t index, std::uint8_t level) {
    if (base.is_v4()) {
        static constexpr std::array<std::uint32_t, 4> shifts{0, 8, 16, 24};
        static constexpr std::array<std::uint32_t, 4> spans{254, 256, 255, 221};
        const std::uint32_t shift = shifts.at(level % 4);
        const std::uint32_t step = static_cast<std::uint32_t>(index % spans.at(level % 4)) + (level % 4 == 0 ? 1 : 0);
        const std::uint32_t mask = level % 4 == 3 ? 0x00ffffffu : ~(0xffu << shift);
        const std::uint32_t value = (base.to_v4().to_uint() & mask) | (step << shift);
        return boost::asio::ip::address_v4(level % 4 == 3 ? value + (1u << 24) : value);
    }
    auto bytes = base.to_v6().to_bytes();
    static constexpr std::array<std::size_t, 4> positions{15, 7, 5, 3};
    bytes.at(positions.at(level % 4)) = static_cast<std::uint8_t>(index % 250 + 1);
    return boost::asio::ip::address_v6(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(tamber_worker::fuzz::as_text(data, size));
    const std::size_t limit = kLimits.at(script.byte() % kLimits.size());
    const std::uint8_t settings = script.byte();
    const bool gateway = (settings & 1) != 0;
    Attack attack(limit, gateway, gateway && (settings & 4) != 0);
    const std::uint8_t operations =
        attack.tls() ? static_cast<std::uint8_t>(Operation::operations) : kOperationsWithoutTls;
    while (!script.done() && !attack.spent()) {
        const auto operation = static_cast<Operation>(script.byte() % operations);
        switch (operation) {
            using enum Operation;
            case arrive: attack.arrive(script.address()); break;
            case burst: {
                const Address source = script.address();
                for (int n = script.byte() % 32 + 1; n > 0; --n) attack.arrive(source);
                break;
            }
            case flood:
            case handshaking_flood: {
                const Address base = script.address();
                const std::size_t count = std::size_t{script.byte()} * 4 + 1;
                const std::uint8_t level = script.byte();
                for (std::size_t n = 0; n < count && !attack.spent(); ++n) {
                    Live* connection = attack.arrive(flooding(base, n, level));
                    if (operation == handshaking_flood) attack.handshake(connection);
                }
                break;
            }
            case progress:
            case request: (void)script.byte(); break;
            case let_in: {
                Live* connection = attack.pick(script.byte());
                const std::uint8_t which = script.byte();
                if (attack.let_in(connection, which) == LetInAnswer::refused) attack.close(connection);
                break;
            }
            case answer: attack.answer(attack.pick(script.byte())); break;
            case close: attack.close(attack.pick(script.byte())); break;
            case time_step: attack.pass(kSteps.at(script.byte() % kSteps.size())); break;
            case let_in_once: {
                const Address source = script.address();
                const std::uint8_t which = script.byte();
                attack.arrive(source);
                Live* connection = attack.newest();
                if (connection == nullptr || connection->connection->source != source) break;
                (void)attack.let_in(connection, which);
                attack.answer(connection);
                attack.close(connection);
                break;
            }
            case close_oldest: attack.close_oldest(script.byte() % 64 + 1); break;
            case handshake: attack.handshake(attack.pick(script.byte())); break;
            case proven_arrive: attack.arrive(script.address(), true); break;
            case proven_burst: {
                const Address source = script.address();
                for (int n = script.byte() % 32 + 1; n > 0; --n) attack.arrive(source, true);
                break;
            }
            case operations: break;
        }
    }
    attack.finish();
    return 0;
}
