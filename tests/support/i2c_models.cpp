/*
 * Lets lighting code run against simulated i2c devices held in memory. The host's opener hands out
 * a ModelBus for a known adapter number, and the bus turns each read, write or combined call into
 * an I2cTransfer that it passes back to the host. The host records the transfer, applies the
 * configured faults, then calls the device model registered at that address. One host mutex guards
 * adapters, faults, transcript and counters and stays held while a model runs, so a model must not
 * call back into the host.
 */
#include "support/i2c_models.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace tamber_worker::test_support {

RgbError no_ack() { return RgbError::i2c("I2C_RDWR ioctl failed: No such device or address"); }

std::expected<void, RgbError> I2cDeviceModel::on_write(const Bytes&) { return std::unexpected(no_ack()); }
std::expected<Bytes, RgbError> I2cDeviceModel::on_read(std::size_t) { return std::unexpected(no_ack()); }
std::expected<Bytes, RgbError> I2cDeviceModel::on_write_read(const Bytes& bytes, std::size_t length) {
    // A refused write ends the operation, so the read never runs on a pointer that was not set.
    if (auto written = on_write(bytes); !written) return std::unexpected(written.error());
    return on_read(length);
}

// The first byte selects the register and the rest fill consecutive ones: {0x10, 0xAA, 0xBB} sets
// 0x10 to 0xAA and 0x11 to 0xBB. The pointer stays at 0x10, so a following read of three bytes
// gives AA BB and, if 0x12 is unset, 00.
std::expected<void, RgbError> RegisterFile::on_write(const Bytes& bytes) {
    if (bytes.empty()) return {};
    pointer = bytes[0];
    // The cast wraps the register number at 8 bits: a second value written from 0xFF lands in
    // 0x00.
    for (std::size_t i = 1; i < bytes.size(); ++i) registers[static_cast<std::uint8_t>(bytes[0] + i - 1)] = bytes[i];
    return {};
}

// Reading does not move the pointer, so repeated reads return the same registers.
std::expected<Bytes, RgbError> RegisterFile::on_read(std::size_t length) {
    Bytes out;
    for (std::size_t i = 0; i < length; ++i) {
        const auto found = registers.find(static_cast<std::uint8_t>(pointer + i));
        out.push_back(found == registers.end() ? 0 : found->second);
    }
    return out;
}

std::expected<void, RgbError> FixedReply::on_write(const Bytes&) { return {}; }
std::expected<Bytes, RgbError> FixedReply::on_read(std::size_t length) {
    Bytes out = reply;
    out.resize(length, 0);
    return out;
}

EneChipModel::EneChipModel(std::string version, std::uint8_t config_byte2, std::uint8_t config_byte3) {
    for (std::size_t i = 0; i < 16; ++i) {
        // The version fills exactly 16 registers: shorter text is padded with 0, longer text is
        // cut.
        registers[static_cast<std::uint16_t>(0x1000 + i)] = i < version.size() ? static_cast<std::uint8_t>(version[i]) : 0;
    }
    for (std::uint16_t i = 0; i < 64; ++i) registers[static_cast<std::uint16_t>(0x1C00 + i)] = 0;
    registers[0x1C02] = config_byte2;
    registers[0x1C03] = config_byte3;
}

std::expected<void, RgbError> EneChipModel::on_write(const Bytes& bytes) {
    if (bytes.size() == 3 && bytes[0] == 0x00) {
        // The register address comes high byte first: {0x00, 0x1C, 0x02} points at 0x1C02.
        pointer = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    } else if (bytes.size() == 2 && bytes[0] == 0x01) {
        registers[pointer] = bytes[1];
    } else if (bytes.size() == 5 && bytes[0] == 0x03 && bytes[1] == 0x03) {
        // A block write stores exactly three bytes from the pointer on and leaves the pointer in
        // place; the next block needs a new pointer write first.
        for (std::uint16_t i = 0; i < 3; ++i) registers[static_cast<std::uint16_t>(pointer + i)] = bytes[2 + i];
    } else {
        return std::unexpected(no_ack());
    }
    return {};
}

// Only one-byte commands with a one-byte reply are answered. Plain reads are not overridden here,
// so they fail with the base class's missing acknowledge.
std::expected<Bytes, RgbError> EneChipModel::on_write_read(const Bytes& bytes, std::size_t length) {
    if (bytes.size() != 1 || length != 1) return std::unexpected(no_ack());
    const std::uint8_t command = bytes[0];
    if (command == 0x81) return Bytes{registers[pointer]};
    if (command >= 0xA0 && command <= 0xAF) {
        const auto value = static_cast<std::uint8_t>(command - 0xA0);
        // Signature register 0xA5 normally reads 0x05; when it is the one marked bad, it reads
        // 0x06.
        return Bytes{bad_signature_register == command ? static_cast<std::uint8_t>(value + 1) : value};
    }
    return std::unexpected(no_ack());
}

std::expected<void, RgbError> EepromModel::on_write(const Bytes& bytes) {
    if (bytes.size() == 1) {
        offset = bytes[0];
        return {};
    }
    // Anything but a single offset byte is counted yet still acknowledged, and contents stay
    // unchanged, so the caller sees no error.
    ++data_writes;
    return {};
}

std::expected<Bytes, RgbError> EepromModel::on_read(std::size_t length) {
    Bytes out;
    // Reads wrap at the end of the contents: with 128 bytes and offset 126, four bytes come from
    // 126, 127, 0 and 1. The offset itself keeps growing and is reduced only here.
    for (std::size_t i = 0; i < length; ++i) out.push_back(contents.empty() ? 0 : contents[(offset + i) % contents.size()]);
    offset += length;
    return out;
}

std::expected<Bytes, RgbError> EepromModel::on_write_read(const Bytes& bytes, std::size_t length) {
    // A combined transfer with more than an offset byte counts as a data write, but its first byte
    // still sets the offset and the read goes ahead.
    if (bytes.size() != 1) ++data_writes;
    if (!bytes.empty()) offset = bytes[0];
    return on_read(length);
}

Bytes edid_block() {
    Bytes block{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    block.resize(128, 0x80);  // the rest of the block, whatever it holds
    return block;
}

namespace {

// Holds only a reference to the host, which must outlive it because the destructor reports the
// close there.
class ModelBus final : public lighting::I2cBus {
public:
    ModelBus(I2cModelHost& host, std::uint32_t number) : host_(host), number_(number) {}
    ~ModelBus() override { host_.note_closed(); }

    std::expected<void, RgbError> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
        auto done = host_.transfer({number_, I2cTransfer::Kind::Write, address, Bytes(bytes.begin(), bytes.end()), 0});
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    }
    std::expected<Bytes, RgbError> read(std::uint8_t address, std::size_t length) override {
        return host_.transfer({number_, I2cTransfer::Kind::Read, address, {}, length});
    }
    std::expected<Bytes, RgbError> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                              std::size_t length) override {
        return host_.transfer({number_, I2cTransfer::Kind::WriteRead, address, Bytes(bytes.begin(), bytes.end()), length});
    }

private:
    I2cModelHost& host_;
    std::uint32_t number_;
};

}  // namespace

void I2cModelHost::add(std::uint32_t bus, std::uint8_t address, std::shared_ptr<I2cDeviceModel> device) {
    const std::lock_guard lock(mutex_);
    // Adding a device is also what makes the adapter exist for the opener; a second device at the
    // same address replaces the first.
    buses_[bus][address] = std::move(device);
}

void I2cModelHost::make_unopenable(std::uint32_t bus) {
    const std::lock_guard lock(mutex_);
    unopenable_.insert(bus);
}

void I2cModelHost::fail_transfers(std::uint32_t bus, bool fail) {
    const std::lock_guard lock(mutex_);
    if (fail) {
        failing_.insert(bus);
    } else {
        failing_.erase(bus);
    }
}

void I2cModelHost::throw_on_transfers(std::uint32_t bus, bool fail) {
    const std::lock_guard lock(mutex_);
    if (fail) {
        throwing_.insert(bus);
    } else {
        throwing_.erase(bus);
    }
}

void I2cModelHost::throw_on_writes(std::uint32_t bus) {
    const std::lock_guard lock(mutex_);
    throwing_writes_.insert(bus);
}

// The returned function captures the host by pointer, so the host must outlive it. Opening one
// adapter twice gives two buses that share the same device models.
lighting::I2cBusOpener I2cModelHost::opener() {
    return [this](std::uint32_t bus) -> std::expected<lighting::I2cBusPtr, RgbError> {
        const std::lock_guard lock(mutex_);
        const std::string path = fmt::format("/dev/i2c-{}", bus);
        // Checked before existence, so an adapter marked unopenable reports a permission error
        // even if it has no devices.
        if (unopenable_.contains(bus)) return std::unexpected(RgbError::i2c(fmt::format("open {}: Permission denied", path)));
        if (!buses_.contains(bus)) {
            return std::unexpected(RgbError::i2c(fmt::format("open {}: No such file or directory", path)));
        }
        ++opened_;
        return std::make_unique<ModelBus>(*this, bus);
    };
}

std::expected<Bytes, RgbError> I2cModelHost::transfer(I2cTransfer transfer) {
    const std::lock_guard lock(mutex_);
    // Recorded before any fault or lookup, so failed and throwing transfers appear in the
    // transcript too.
    transcript_.push_back(transfer);
    if (throwing_.contains(transfer.bus) ||
        (transfer.kind == I2cTransfer::Kind::Write && throwing_writes_.contains(transfer.bus))) {
        throw std::runtime_error("device model fault");
    }
    // Throwing takes precedence over this error, and this error applies even to addresses without
    // a device.
    if (failing_.contains(transfer.bus)) return std::unexpected(RgbError::i2c("I2C_RDWR ioctl failed: Input/output error"));
    auto& devices = buses_[transfer.bus];
    const auto found = devices.find(transfer.address);
    if (found == devices.end()) return std::unexpected(no_ack());
    I2cDeviceModel& device = *found->second;
    switch (transfer.kind) {
        case I2cTransfer::Kind::Write: {
            auto done = device.on_write(transfer.written);
            if (!done) return std::unexpected(std::move(done.error()));
            return Bytes{};
        }
        case I2cTransfer::Kind::Read: return device.on_read(transfer.read_length);
        case I2cTransfer::Kind::WriteRead: return device.on_write_read(transfer.written, transfer.read_length);
    }
    return std::unexpected(no_ack());
}

void I2cModelHost::note_closed() {
    const std::lock_guard lock(mutex_);
    ++closed_;
}

std::vector<I2cTransfer> I2cModelHost::transcript() const {
    const std::lock_guard lock(mutex_);
    return transcript_;
}

std::vector<Bytes> I2cModelHost::writes(std::optional<std::uint32_t> bus) const {
    const std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const I2cTransfer& transfer : transcript_) {
        // Combined transfers are left out, even though they carry written bytes too.
        if (transfer.kind != I2cTransfer::Kind::Write || (bus && transfer.bus != *bus)) continue;
        out.push_back(write_of(transfer.address, transfer.written));
    }
    return out;
}

void I2cModelHost::clear_transcript() {
    const std::lock_guard lock(mutex_);
    // Open and close counts, faults and device state survive the clearing.
    transcript_.clear();
}

unsigned I2cModelHost::opened() const {
    const std::lock_guard lock(mutex_);
    return opened_;
}

unsigned I2cModelHost::closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace tamber_worker::test_support
