// The keys the admission pool counts addresses and their networks by.
#include "gateway/admission_pool.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace tamber_worker::gateway {

AddressKey address_key(const boost::asio::ip::address& address) {
    if (address.is_v4()) return (AddressKey{0xffff} << 32) | address.to_v4().to_uint();
    AddressKey key = 0;
    for (const unsigned char byte : address.to_v6().to_bytes()) key = key << 8 | byte;
    return key;
}

// The inverse of address_key, except that a mapped IPv6 address comes back as plain IPv4 and an
// IPv6 scope is not kept.
boost::asio::ip::address address_of_key(AddressKey key) {
    if (key >> 32 == 0xffff) return boost::asio::ip::address_v4(static_cast<std::uint32_t>(key));
    boost::asio::ip::address_v6::bytes_type bytes{};
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte, key >>= 8) *byte = static_cast<unsigned char>(key);
    return boost::asio::ip::address_v6(bytes);
}

namespace {

// A bijective mix of 64 bits (the finaliser of the splitmix64 generator).
std::uint64_t mix_bits(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9u;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebu;
    value ^= value >> 31;
    return value;
}

std::uint64_t process_hash_key() {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

}  // namespace

// The secret is drawn once per process, so hashes differ from run to run and must not be stored.
std::size_t AddressKeyHash::operator()(AddressKey key) const {
    static const std::uint64_t secret = process_hash_key();
    const auto low = static_cast<std::uint64_t>(key);
    const auto high = static_cast<std::uint64_t>(key >> 64);
    return static_cast<std::size_t>(mix_bits(mix_bits(high ^ secret) ^ low));
}

AddressKey group_key(AddressKey address, std::size_t level) {
    if (address >> 32 == 0xffff) {
        static constexpr std::array<std::uint32_t, 3> masks{0xffffff00u, 0xffff0000u, 0xff000000u};
        return (address & ~AddressKey{0xffffffffu}) | (address & masks.at(level));
    }
    static constexpr std::array<unsigned, 3> dropped{64, 80, 96};
    return address >> dropped.at(level) << dropped.at(level);
}

}  // namespace tamber_worker::gateway
