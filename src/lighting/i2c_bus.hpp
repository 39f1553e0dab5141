// Byte exchange with the devices on one i2c adapter. Every operation is one
// I2C_RDWR transfer of the kernel's i2c-dev interface, so a register read
// (write the register number, read the value) is one combined transaction with
// a repeated start. Addresses are 7-bit and passed unshifted.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "lighting/rgb_error.hpp"

namespace tamber_worker::lighting {

using Bytes = std::vector<std::uint8_t>;

class I2cBus {
public:
    virtual ~I2cBus() = default;

    [[nodiscard]] virtual std::expected<void, RgbError> write(std::uint8_t address, std::span<const std::uint8_t> bytes) = 0;
    // Exactly `length` bytes.
    [[nodiscard]] virtual std::expected<Bytes, RgbError> read(std::uint8_t address, std::size_t length) = 0;
    // The write, then a read of `length` bytes, in one transaction.
    [[nodiscard]] virtual std::expected<Bytes, RgbError> write_read(std::uint8_t address,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    std::size_t length) = 0;
};

using I2cBusPtr = std::unique_ptr<I2cBus>;

// The kernel's message records for I2C_RDWR (linux/i2c.h, linux/i2c-dev.h).
namespace i2c_dev {

inline constexpr unsigned long kI2cRdwr = 0x0707;
inline constexpr std::uint16_t kMessageRead = 0x0001;

struct Message {
    std::uint16_t address;
    std::uint16_t flags;
    std::uint16_t length;
    std::uint8_t* buffer;
};

struct RdwrData {
    Message* messages;
    std::uint32_t count;
};

// The one call the bus makes on its descriptor; tests put a function of their
// own here to see the messages.
using Transfer = int (*)(int descriptor, RdwrData* data);

// ioctl(descriptor, I2C_RDWR, data).
int kernel_transfer(int descriptor, RdwrData* data);

}  // namespace i2c_dev

// An open i2c-dev adapter; closes its descriptor when destroyed.
class I2cDevBus final : public I2cBus {
public:
    explicit I2cDevBus(int descriptor, i2c_dev::Transfer transfer = &i2c_dev::kernel_transfer)
        : descriptor_(descriptor), transfer_(transfer) {}
    ~I2cDevBus() override;
    I2cDevBus(const I2cDevBus&) = delete;
    I2cDevBus& operator=(const I2cDevBus&) = delete;

    [[nodiscard]] std::expected<void, RgbError> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override;
    [[nodiscard]] std::expected<Bytes, RgbError> read(std::uint8_t address, std::size_t length) override;
    [[nodiscard]] std::expected<Bytes, RgbError> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                            std::size_t length) override;

private:
    [[nodiscard]] std::expected<void, RgbError> transfer(std::span<i2c_dev::Message> messages);

    int descriptor_;
    i2c_dev::Transfer transfer_;
};

// Opens "/dev/i2c-{bus}" read-write (close-on-exec); fails with I2c "open {path}: {reason}".
[[nodiscard]] std::expected<I2cBusPtr, RgbError> open_i2c_bus(std::uint32_t bus);

// How the lighting code opens an adapter; tests put device models here.
using I2cBusOpener = std::function<std::expected<I2cBusPtr, RgbError>(std::uint32_t bus)>;

}  // namespace tamber_worker::lighting
