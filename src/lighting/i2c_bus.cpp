/*
 * Carries bytes to and from i2c devices through the kernel's i2c-dev interface. Write, read and
 * write_read each build one or two message records over local buffers and pass them to a single
 * transfer call, which either succeeds or becomes an RgbError with the system's reason. The bus
 * object owns the descriptor that open_i2c_bus obtained.
 */
#include "lighting/i2c_bus.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tamber_worker::lighting {

std::string RgbError::display() const {
    switch (kind) {
        case Kind::NoController: return fmt::format("no controllable RGB controller for {}", text);
        case Kind::I2c: return fmt::format("i2c error: {}", text);
        case Kind::InvalidColor: return fmt::format("invalid color: {}", text);
        case Kind::Unsupported: return fmt::format("unsupported: {}", text);
    }
    // Covers a kind outside the enumeration, which the switch lets through.
    return text;
}

namespace i2c_dev {

int kernel_transfer(int descriptor, RdwrData* data) { return ::ioctl(descriptor, kI2cRdwr, data); }

}  // namespace i2c_dev

I2cDevBus::~I2cDevBus() {
    // A negative descriptor stands for none and is not closed.
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<void, RgbError> I2cDevBus::transfer(std::span<i2c_dev::Message> messages) {
    i2c_dev::RdwrData data{messages.data(), static_cast<std::uint32_t>(messages.size())};
    // The records point into the caller's buffers, which must stay alive until this call returns.
    // On failure errno is read before any other system call can change it.
    if (transfer_(descriptor_, &data) < 0) {
        return std::unexpected(RgbError::i2c(fmt::format("I2C_RDWR ioctl failed: {}", std::system_category().message(errno))));
    }
    return {};
}

std::expected<void, RgbError> I2cDevBus::write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
    // The message record wants a mutable pointer, so the read-only input is copied. The length
    // field has 16 bits, which limits one message to 65535 bytes.
    Bytes copy(bytes.begin(), bytes.end());
    std::array messages{i2c_dev::Message{address, 0, static_cast<std::uint16_t>(copy.size()), copy.data()}};
    return transfer(messages);
}

std::expected<Bytes, RgbError> I2cDevBus::read(std::uint8_t address, std::size_t length) {
    // Sized before the transfer, because the kernel writes straight into it.
    Bytes buffer(length, 0);
    std::array messages{
        i2c_dev::Message{address, i2c_dev::kMessageRead, static_cast<std::uint16_t>(length), buffer.data()}};
    if (auto done = transfer(messages); !done) return std::unexpected(std::move(done.error()));
    return buffer;
}

std::expected<Bytes, RgbError> I2cDevBus::write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                     std::size_t length) {
    Bytes out(bytes.begin(), bytes.end());
    Bytes buffer(length, 0);
    // Both records travel in one call, so no other transfer comes between sending the register
    // number and reading its value.
    std::array messages{
        i2c_dev::Message{address, 0, static_cast<std::uint16_t>(out.size()), out.data()},
        i2c_dev::Message{address, i2c_dev::kMessageRead, static_cast<std::uint16_t>(length), buffer.data()}};
    if (auto done = transfer(messages); !done) return std::unexpected(std::move(done.error()));
    return buffer;
}

std::expected<I2cBusPtr, RgbError> open_i2c_bus(std::uint32_t bus) {
    const std::string path = fmt::format("/dev/i2c-{}", bus);
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC, 0666);
    if (descriptor < 0) return std::unexpected(RgbError::i2c(fmt::format("open {}: {}", path, std::system_category().message(errno))));
    // From here on the bus object owns the descriptor and closes it.
    return std::make_unique<I2cDevBus>(descriptor);
}

}  // namespace tamber_worker::lighting
