/*
 * Turns register access on one device address into bus transactions: a write sends the register
 * number and the value together, and a read sends the number and fetches one byte in the same
 * transaction. The list forms go register by register, in the given order, and stop at the first
 * error.
 */
#include <thread>

#include "lighting/controllers/families.hpp"

namespace tamber_worker::lighting {

Sleeper real_sleeper() {
    return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

std::expected<void, RgbError> RegisterChip::write(std::uint8_t reg, std::uint8_t value) {
    const std::array<std::uint8_t, 2> bytes{reg, value};
    return bus_->write(address_, bytes);
}

std::expected<void, RgbError> RegisterChip::write(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> values) {
    for (const auto& [reg, value] : values) {
        if (auto done = write(reg, value); !done) return done;
    }
    return {};
}

std::expected<std::uint8_t, RgbError> RegisterChip::read(std::uint8_t reg) {
    const std::array<std::uint8_t, 1> command{reg};
    auto value = bus_->write_read(address_, command, 1);
    if (!value) return std::unexpected(std::move(value.error()));
    // An empty answer is reported as 0, the same as a register that holds 0.
    return value->empty() ? 0 : value->front();
}

std::expected<Bytes, RgbError> RegisterChip::read(std::span<const std::uint8_t> registers) {
    Bytes values;
    for (std::uint8_t reg : registers) {
        auto value = read(reg);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(*value);
    }
    // Values stand in the order of the requested registers; after a failed read the caller gets
    // the error alone.
    return values;
}

std::expected<void, RgbError> RegisterChip::send(std::span<const std::uint8_t> bytes) { return bus_->write(address_, bytes); }

}  // namespace tamber_worker::lighting
