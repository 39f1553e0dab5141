/*
 * Remembers which client addresses were let in, in two parts chosen by the credential used, so
 * that a later lookup can tell whether an address came in recently. Each part groups addresses by
 * network and caps both the networks and the addresses in one network, which bounds the memory
 * however many clients arrive. New entries pass through remember_in, which finds or makes the
 * network and asks make_room_in for a slot; a newcomer may be dropped without notice when the
 * entries there are too fresh to evict. Lookups don't prune: they compare an entry's time with the
 * clock. The same entries go to JSON text and back, and loading replays them through remember_in,
 * so the caps hold for a file too.
 */
#include "gateway/let_in_memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "node/trusted_file.hpp"
#include "util/json_record.hpp"

namespace tamber_worker::gateway {

namespace {

// One remembered address as the file keeps it: the time in Unix seconds.
struct RememberedAddress {
    // to_text fills the three members by position, so their order matters.
    std::string address;
    std::int64_t let_in_at = 0;
    std::string holder;
};

// The version initializer is what to_text writes, and from_text refuses any other number, so a new
// layout needs both sides changed.
struct RememberedLetIns {
    // Only version 1 exists.
    std::uint32_t version = 1;
    std::vector<RememberedAddress> data_token;
    std::vector<RememberedAddress> other;
};

}  // namespace

}  // namespace tamber_worker::gateway

namespace tamber_worker::json {

// The table ties each JSON key to a member: a changed key is a changed file format, and because
// unknown keys are rejected, files already written with the old key would no longer load.
template <>
struct Codec<gateway::RememberedAddress> : RecordCodec<gateway::RememberedAddress> {
    static constexpr std::string_view name = "struct RememberedAddress";
    static constexpr auto fields = std::tuple{
        required("address", &gateway::RememberedAddress::address),
        required("letInAt", &gateway::RememberedAddress::let_in_at),
        defaulted("holder", &gateway::RememberedAddress::holder),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject};
};

template <>
struct Codec<gateway::RememberedLetIns> : RecordCodec<gateway::RememberedLetIns> {
    static constexpr std::string_view name = "struct RememberedLetIns";
    static constexpr auto fields = std::tuple{
        required("version", &gateway::RememberedLetIns::version),
        defaulted("dataToken", &gateway::RememberedLetIns::data_token),
        defaulted("other", &gateway::RememberedLetIns::other),
    };
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject};
};

}  // namespace tamber_worker::json

namespace tamber_worker::gateway {

namespace {

using MemoryClock = LetInMemory::WallClock;

// The limit itself is already too old, while a time ahead of `now` gives a negative age and counts
// as recent.
bool remembered_recently(MemoryClock::time_point at, MemoryClock::time_point now) { return now - at < LetInMemory::kRememberFor; }

// Guards fresh entries from eviction: a full part or network turns a newcomer away rather than
// drop one this young, except where a holder gives up an address of its own or holds more than an
// even share.
bool refreshed_lately(MemoryClock::time_point at, MemoryClock::time_point now) {
    return now - at < LetInMemory::kKeptWhileRefreshed;
}

std::int64_t unix_seconds_of(MemoryClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// Ties go to the first entry in map order. An empty map gives end(), so the caller must know there
// is an entry before using the result.
template <class Map>
typename Map::iterator least_recent_entry(Map& entries, auto time_of) {
    return std::min_element(entries.begin(), entries.end(),
                            [&](const auto& a, const auto& b) { return time_of(a.second) < time_of(b.second); });
}

}  // namespace

// The grouping key: the first 24 bits of an IPv4 address or the first 64 of an IPv6 one, so
// x.y.z.77 and x.y.z.5 share a key. An IPv4-mapped IPv6 address is unwrapped first; otherwise all
// mapped clients would fall into one network, since their first 64 bits are all zero.
boost::asio::ip::address network_of(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return network_of(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
    }
    if (address.is_v4()) return boost::asio::ip::address_v4(address.to_v4().to_uint() & 0xffffff00u);
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
}

void LetInMemory::remember(const boost::asio::ip::address& address, LetInCredential credential,
                           WallClock::time_point now, std::string_view holder) {
    // The cut comes before anything is compared or stored, so a long holder matches its own
    // earlier entries; from_text cuts the same way.
    holder = holder.substr(0, kHolderLength);
    if (credential == LetInCredential::data_token) {
        // Data-token entries carry no holder, so the per-holder limit never applies to them.
        remember_in(data_token_, kDataTokenNetworks, address, now, now, {});
    } else {
        remember_in(other_, kNetworks, address, now, now, holder);
    }
    // Counted even if the address was turned away; that costs most_of_one_holder one needless
    // recount, whereas a missed count would leave it stale.
    ++changes_;
}

// Frees a slot for an address not yet in the network, or returns false to refuse it. At most one
// entry is erased per call, and the caller inserts one at most, so a network never grows past
// kAddressesPerNetwork.
bool LetInMemory::make_room_in(Network& network, std::string_view holder, WallClock::time_point now) {
    auto& addresses = network.addresses;
    // The keys are views into the holder strings of the entries themselves, so `held` must not be
    // read once an entry is erased.
    std::map<std::string_view, std::size_t> held;
    for (const auto& [address, remembered] : addresses) ++held[remembered.holder];
    const auto least_recent_of = [&](auto chosen) {
        auto least = addresses.end();
        for (auto entry = addresses.begin(); entry != addresses.end(); ++entry) {
            if (chosen(entry->second) && (least == addresses.end() || entry->second.at < least->second.at)) {
                least = entry;
            }
        }
        return least;
    };
    // Within its own part: its least recent address, whatever its age.
    if (!holder.empty() && held[holder] >= kAddressesPerHolder) {
        addresses.erase(least_recent_of([&](const Remembered& r) { return r.holder == holder; }));
        return true;
    }
    if (addresses.size() < kAddressesPerNetwork) return true;
    // The least recent of all, unless refreshed lately: then the least
    // recent of the holder keeping the most, when it keeps more than an
    // even share (among the holders there and the newcomer's).
    const auto least_recent = least_recent_of([](const Remembered&) { return true; });
    if (!refreshed_lately(least_recent->second.at, now)) {
        addresses.erase(least_recent);
        return true;
    }
    const auto most = std::ranges::max_element(held, {}, [](const auto& entry) { return entry.second; });
    // For a named holder the lookup held[holder] above has already added it with a count of 0, so
    // the extra 1 is only for a newcomer without a holder.
    const std::size_t sharing = held.size() + (held.contains(holder) ? 0 : 1);
    // With room for 64 and three holders the share is 64 / 3 = 21: a holder with 22 gives one up,
    // one with 21 does not. Where all entries lack a holder, as remember leaves the data-token
    // part, the share is the whole network, so the newcomer is refused.
    if (most->second <= kAddressesPerNetwork / sharing) return false;
    const std::string greedy(most->first);
    addresses.erase(least_recent_of([&](const Remembered& r) { return r.holder == greedy; }));
    return true;
}

// `at` is when the address was let in and `now` is what ages are judged by; they differ only when
// a file is restored. It leaves `changes_` alone, so a caller working on a memory already in use
// must count the change itself.
void LetInMemory::remember_in(Part& part, std::size_t networks, const boost::asio::ip::address& address,
                              WallClock::time_point at, WallClock::time_point now, std::string_view holder) {
    const boost::asio::ip::address key = network_of(address);
    auto found = part.find(key);
    if (found == part.end()) {
        if (part.size() >= networks) {
            // Whatever is older than the hour goes first; else the least recent.
            std::erase_if(part, [now](const auto& entry) { return !remembered_recently(entry.second.latest, now); });
            if (part.size() >= networks) {
                const auto least_recent = least_recent_entry(part, [](const Network& n) { return n.latest; });
                // Even the least recent network is fresh, so all are, and the new one is not
                // recorded.
                if (refreshed_lately(least_recent->second.latest, now)) return;
                part.erase(least_recent);
            }
        }
        // A new network doesn't stay behind empty: with no addresses in it, make_room_in has
        // nothing to refuse.
        found = part.emplace(key, Network{}).first;
    }
    Network& network = found->second;
    auto& addresses = network.addresses;
    const auto known = addresses.find(address);
    if (known != addresses.end() && known->second.holder == holder) {
        // Restored entries may come in any order and the wall clock may step back, so an older
        // time must not replace a newer one.
        known->second.at = std::max(known->second.at, at);
    } else {
        // Another holder's address now: it counts in the new holder's part.
        if (known != addresses.end()) addresses.erase(known);
        // Refusal can only meet an address that is new here: one just taken from another holder
        // has left a free slot behind.
        if (!make_room_in(network, holder, now)) return;
        addresses.insert_or_assign(address, Remembered{.at = at, .holder = std::string(holder)});
    }
    // Kept at or above the time of each address inside, which is why dropping a network by
    // `latest` alone loses no address that is still recent.
    network.latest = std::max(network.latest, at);
}

// The largest number of addresses one named holder has within a single network, not summed over
// networks. Expired entries still count, so the result doesn't depend on the clock and can be
// cached by change count.
std::size_t LetInMemory::most_of_one_holder() const {
    // Only a change counted in `changes_` changes it.
    if (most_of_one_holder_ && most_of_one_holder_->first == changes_) return most_of_one_holder_->second;
    std::size_t most = 0;
    for (const Part* part : {&data_token_, &other_}) {
        for (const auto& [key, network] : *part) {
            std::map<std::string_view, std::size_t> held;
            for (const auto& [address, remembered] : network.addresses) {
                if (!remembered.holder.empty()) most = std::max(most, ++held[remembered.holder]);
            }
        }
    }
    most_of_one_holder_.emplace(changes_, most);
    return most;
}

// The network narrows the search, but the exact address must match: a neighbour in the same
// network is not known.
bool LetInMemory::knows_in(const Part& part, const boost::asio::ip::address& address, WallClock::time_point now) {
    const auto network = part.find(network_of(address));
    if (network == part.end()) return false;
    const auto found = network->second.addresses.find(address);
    return found != network->second.addresses.end() && remembered_recently(found->second.at, now);
}

bool LetInMemory::knows(const boost::asio::ip::address& address, WallClock::time_point now) const {
    return knows_in(data_token_, address, now) || knows_in(other_, address, now);
}

// An address found in both parts is reported as data_token.
LetInMemory::Known LetInMemory::known_as(const boost::asio::ip::address& address, WallClock::time_point now) const {
    if (knows_in(data_token_, address, now)) return Known::data_token;
    return knows_in(other_, address, now) ? Known::other : Known::none;
}

// Expired entries are left out. Times are cut to whole seconds, so a restored entry may look up to
// a second older than it was.
std::string LetInMemory::to_text(WallClock::time_point now) const {
    const auto listed = [now](const Part& part) {
        std::vector<RememberedAddress> entries;
        for (const auto& [key, network] : part) {
            for (const auto& [address, remembered] : network.addresses) {
                if (remembered_recently(remembered.at, now)) {
                    entries.push_back({address.to_string(), unix_seconds_of(remembered.at), remembered.holder});
                }
            }
        }
        return entries;
    };
    const RememberedLetIns remembered{.data_token = listed(data_token_), .other = listed(other_)};
    return json::dump(json::write(remembered)) + "\n";
}

// All or nothing: one unreadable address fails the whole text, even if its entry has long expired.
// Entries beyond the caps are not an error; remember_in evicts or skips.
std::expected<LetInMemory, std::string> LetInMemory::from_text(std::string_view text, WallClock::time_point now) {
    auto read = json::read_text<RememberedLetIns>(text);
    if (!read) return std::unexpected(read.error().text());
    if (read->version != 1) return std::unexpected("unsupported version " + std::to_string(read->version));
    LetInMemory memory;
    const auto restore = [&](const std::vector<RememberedAddress>& entries, Part& part,
                             std::size_t networks) -> std::expected<void, std::string> {
        for (const RememberedAddress& entry : entries) {
            boost::system::error_code error;
            const auto address = boost::asio::ip::make_address(entry.address, error);
            if (error) return std::unexpected("invalid address \"" + entry.address + "\"");
            // A time ahead of the clock (the clock was set back) counts as now.
            const std::int64_t seconds = std::min(entry.let_in_at, unix_seconds_of(now));
            // The lower bound keeps a time far in the past from overflowing when converted to the
            // clock's own unit. An entry 10000 seconds old is treated as 7200 seconds old, which
            // the next check still drops as long as kRememberFor is no longer than that.
            const WallClock::time_point at{std::chrono::seconds(std::max(seconds, unix_seconds_of(now) - 7200))};
            if (remembered_recently(at, now)) {
                remember_in(part, networks, address, at, now,
                            std::string_view(entry.holder).substr(0, kHolderLength));
            }
        }
        return {};
    };
    if (auto restored = restore(read->data_token, memory.data_token_, kDataTokenNetworks); !restored) {
        return std::unexpected(restored.error());
    }
    if (auto restored = restore(read->other, memory.other_, kNetworks); !restored) {
        return std::unexpected(restored.error());
    }
    return memory;
}

// Three outcomes: the bytes, nullopt when there is no file yet, as on a first start, or an error
// text. The content is not parsed here; that is left to from_text.
std::expected<std::optional<std::string>, std::string> read_let_in_memory_file(const std::filesystem::path& path) {
    // A FIFO in the file's place must not hang the start, nor another user choose what is let in.
    auto read = node::read_trusted_file(path, LetInMemory::kFileSizeLimit, node::Links::Never);
    if (!read) {
        if (read.error().not_found()) return std::nullopt;
        return std::unexpected(read.error().text());
    }
    // Only the worker writes it (mode 0600): a group that may write it could choose what is let in.
    if ((read->status.st_mode & S_IWGRP) != 0) {
        // The mask drops the file type bits, so a mode of 0100664 is shown as 664.
        return std::unexpected(fmt::format("writable by group or others (mode {:o})", read->status.st_mode & 07777));
    }
    return std::optional<std::string>(std::move(read->bytes));
}

// A listener "plain" gives "plain-let-in.json", so each listener has its own file. The name must
// not begin with a slash, since joining an absolute path discards the folder.
std::filesystem::path let_in_memory_path(const std::filesystem::path& state_folder, std::string_view listener) {
    return state_folder / (std::string(listener) + "-let-in.json");
}

}  // namespace tamber_worker::gateway
