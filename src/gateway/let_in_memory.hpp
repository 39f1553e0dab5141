// What a listener's admission remembers of the addresses it let in: for an
// hour after their last request that passed the credential check, their
// connections on their way in are protected (see admission_pool.hpp).
//
// The memory is bounded by network (IPv4 /24, IPv6 /64), not by address: one
// holder of a grant with a thousand addresses in a network fills that
// network's few places and no other's. Within a network one holder keeps at
// most a quarter of the places (its least recent address goes for its next
// one). An address refreshed in the last few minutes is never pushed out for
// another holder's while its holder keeps no more than an even share of the
// network, so one holder cannot flush the memory of the clients in use, nor
// keep every new peer of its network from being remembered. The addresses the
// controller's data token let in are kept in a part of their own, which
// other credentials cannot push out. It survives restarts in a small file
// the worker owns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "gateway/http_message.hpp"

namespace tamber_worker::gateway {

// The network an address belongs to: its IPv4 /24 or IPv6 /64 (an IPv4
// address mapped into IPv6 counts as IPv4).
[[nodiscard]] boost::asio::ip::address network_of(const boost::asio::ip::address& address);

class LetInMemory {
public:
    using WallClock = std::chrono::system_clock;
    // How long an address counts as let in after its last request did.
    static constexpr auto kRememberFor = std::chrono::hours(1);
    // Networks remembered at most in each part (the least recent go first).
    static constexpr std::size_t kNetworks = 256;
    static constexpr std::size_t kDataTokenNetworks = 64;
    // Addresses remembered at most in one network (the least recent go first).
    static constexpr std::size_t kAddressesPerNetwork = 64;
    // Addresses of one holder remembered at most in one network.
    static constexpr std::size_t kAddressesPerHolder = kAddressesPerNetwork / 4;
    // The longest holder name kept (longer ones are cut).
    static constexpr std::size_t kHolderLength = 256;
    // An address (a network) refreshed within this is never pushed out.
    static constexpr auto kKeptWhileRefreshed = std::chrono::minutes(10);
    // The largest memory file read.
    static constexpr std::size_t kFileSizeLimit = std::size_t{4} << 20;

    enum class Known { none, data_token, other };

    // `holder`: whose credential it was (empty: none named).
    void remember(const boost::asio::ip::address& address, LetInCredential credential, WallClock::time_point now,
                  std::string_view holder = {});
    // Let in within the hour before `now`.
    [[nodiscard]] bool knows(const boost::asio::ip::address& address, WallClock::time_point now) const;
    // Which credential let it in within the hour (the data token first).
    [[nodiscard]] Known known_as(const boost::asio::ip::address& address, WallClock::time_point now) const;
    // How many times something was remembered (to tell whether a save is due).
    [[nodiscard]] std::uint64_t changes() const { return changes_; }
    // The most addresses one holder has in one network.
    [[nodiscard]] std::size_t most_of_one_holder() const;

    // The JSON text of what is remembered within the hour before `now`.
    [[nodiscard]] std::string to_text(WallClock::time_point now) const;
    // The memory written by `to_text`, without what is older than the hour
    // before `now`; the error's text says what is wrong with it.
    [[nodiscard]] static std::expected<LetInMemory, std::string> from_text(std::string_view text,
                                                                          WallClock::time_point now);

private:
    struct Remembered {
        WallClock::time_point at{};
        std::string holder;
    };
    struct Network {
        std::map<boost::asio::ip::address, Remembered> addresses;
        WallClock::time_point latest{};
    };
    using Part = std::map<boost::asio::ip::address, Network>;

    static void remember_in(Part& part, std::size_t networks, const boost::asio::ip::address& address,
                            WallClock::time_point at, WallClock::time_point now, std::string_view holder);
    // Makes room in a full network (or in the holder's part of it) for an
    // address of `holder`; false when nothing may go.
    static bool make_room_in(Network& network, std::string_view holder, WallClock::time_point now);
    [[nodiscard]] static bool knows_in(const Part& part, const boost::asio::ip::address& address,
                                       WallClock::time_point now);

    Part data_token_;
    Part other_;
    std::uint64_t changes_ = 0;
    // most_of_one_holder as of `changes_` then (none: not asked since it was made).
    mutable std::optional<std::pair<std::uint64_t, std::size_t>> most_of_one_holder_;
};

// The text of the memory file at `path`; none when there is no file. An
// error (its text saying why) when it is not a regular file, is owned by
// another user than root or this process's, is writable by group or others,
// or larger than LetInMemory::kFileSizeLimit, or is a link another user
// could change (node/trusted_file.hpp). Never waits on a FIFO.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_let_in_memory_file(
    const std::filesystem::path& path);

// The file `listener`'s memory is kept in, in the worker's state folder
// (beside the worker state file): "<listener>-let-in.json".
[[nodiscard]] std::filesystem::path let_in_memory_path(const std::filesystem::path& state_folder,
                                                       std::string_view listener);

}  // namespace tamber_worker::gateway
