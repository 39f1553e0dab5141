// Device models behind the lighting code's i2c seam: a bus that routes each
// transfer to the model at its address and keeps a transcript of every
// transfer, and a host of numbered adapters that the lighting code opens
// through its bus opener.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lighting/i2c_bus.hpp"

namespace tamber_worker::test_support {

using lighting::Bytes;
using lighting::RgbError;

struct I2cTransfer {
    enum class Kind { Write, Read, WriteRead };
    std::uint32_t bus = 0;
    Kind kind = Kind::Write;
    std::uint8_t address = 0;
    Bytes written;
    std::size_t read_length = 0;

    bool operator==(const I2cTransfer&) const = default;
};

// One device on an adapter. Unanswered operations fail like a device that
// does not acknowledge.
class I2cDeviceModel {
public:
    virtual ~I2cDeviceModel() = default;
    virtual std::expected<void, RgbError> on_write(const Bytes& bytes);
    virtual std::expected<Bytes, RgbError> on_read(std::size_t length);
    // Default: the write, then the read.
    virtual std::expected<Bytes, RgbError> on_write_read(const Bytes& bytes, std::size_t length);
};

[[nodiscard]] RgbError no_ack();

// 8-bit registers: a write [reg, v...] stores from reg on; a read returns from
// the pointer the last write set. Unset registers read 0.
class RegisterFile : public I2cDeviceModel {
public:
    RegisterFile() = default;
    explicit RegisterFile(std::map<std::uint8_t, std::uint8_t> registers) : registers(std::move(registers)) {}
    std::expected<void, RgbError> on_write(const Bytes& bytes) override;
    std::expected<Bytes, RgbError> on_read(std::size_t length) override;

    std::map<std::uint8_t, std::uint8_t> registers;
    std::uint8_t pointer = 0;
};

// A device that answers every read with fixed bytes (cut or padded with 0) and takes every write.
class FixedReply : public I2cDeviceModel {
public:
    explicit FixedReply(Bytes reply) : reply(std::move(reply)) {}
    std::expected<void, RgbError> on_write(const Bytes& bytes) override;
    std::expected<Bytes, RgbError> on_read(std::size_t length) override;

    Bytes reply;
};

// An ENE lighting chip: 16-bit register space behind a pointer register, its
// signature at 0xA0..0xAF, version text at 0x1000 and configuration at 0x1C00.
class EneChipModel : public I2cDeviceModel {
public:
    EneChipModel(std::string version, std::uint8_t config_byte2, std::uint8_t config_byte3 = 0);
    std::expected<void, RgbError> on_write(const Bytes& bytes) override;
    std::expected<Bytes, RgbError> on_write_read(const Bytes& bytes, std::size_t length) override;

    std::map<std::uint16_t, std::uint8_t> registers;
    std::uint16_t pointer = 0;
    // Register whose signature byte reads wrong (none: a good chip).
    std::optional<std::uint8_t> bad_signature_register;
};

// A display's EEPROM: answers reads from its contents and must never be written.
class EepromModel : public I2cDeviceModel {
public:
    explicit EepromModel(Bytes contents) : contents(std::move(contents)) {}
    std::expected<void, RgbError> on_write(const Bytes& bytes) override;
    std::expected<Bytes, RgbError> on_read(std::size_t length) override;
    std::expected<Bytes, RgbError> on_write_read(const Bytes& bytes, std::size_t length) override;

    Bytes contents;
    std::size_t offset = 0;
    // Data writes (anything but setting the read offset).
    unsigned data_writes = 0;
};

// The first 128 bytes of a monitor's EDID (header 00 FF FF FF FF FF FF 00).
[[nodiscard]] Bytes edid_block();

// The adapters of a host, each with its devices by address. Thread-safe: the
// batch runner drives several adapters at once.
class I2cModelHost {
public:
    void add(std::uint32_t bus, std::uint8_t address, std::shared_ptr<I2cDeviceModel> device);
    // Opening this adapter fails as a node without permission does.
    void make_unopenable(std::uint32_t bus);
    // Every transfer to this adapter fails.
    void fail_transfers(std::uint32_t bus, bool fail = true);
    // Every transfer to this adapter throws, as a fault inside controller code would.
    void throw_on_transfers(std::uint32_t bus, bool fail = true);
    // Only plain writes throw (probing, which reads, still works).
    void throw_on_writes(std::uint32_t bus);

    // The opener for the lighting code.
    [[nodiscard]] lighting::I2cBusOpener opener();

    [[nodiscard]] std::vector<I2cTransfer> transcript() const;
    // Only the plain writes, as byte sequences (address first).
    [[nodiscard]] std::vector<Bytes> writes(std::optional<std::uint32_t> bus = std::nullopt) const;
    void clear_transcript();
    [[nodiscard]] unsigned opened() const;
    [[nodiscard]] unsigned closed() const;
    // How many buses are open right now.
    [[nodiscard]] unsigned open_now() const { return opened() - closed(); }

    // Used by the model buses.
    std::expected<Bytes, RgbError> transfer(I2cTransfer transfer);
    void note_closed();

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::map<std::uint8_t, std::shared_ptr<I2cDeviceModel>>> buses_;
    std::set<std::uint32_t> unopenable_;
    std::set<std::uint32_t> failing_;
    std::set<std::uint32_t> throwing_;
    std::set<std::uint32_t> throwing_writes_;
    std::vector<I2cTransfer> transcript_;
    unsigned opened_ = 0;
    unsigned closed_ = 0;
};

// A plain write as the transcript shows it: the address, then the bytes.
[[nodiscard]] inline Bytes write_of(std::uint8_t address, Bytes bytes) {
    bytes.insert(bytes.begin(), address);
    return bytes;
}

}  // namespace tamber_worker::test_support
