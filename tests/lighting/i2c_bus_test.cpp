// The i2c-dev bus: the kernel messages each operation builds, the errors of a
// refused transfer and of a missing device node, and the descriptor's life.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "lighting/i2c_bus.hpp"

namespace tamber_worker::lighting {
namespace {

struct SeenMessage {
    std::uint16_t address;
    std::uint16_t flags;
    std::uint16_t length;
    Bytes written;
};

// What the fake transfer saw, per call; reads are answered with 0x40, 0x41, ...
std::vector<std::vector<SeenMessage>> bus_test_calls;
int bus_test_errno = 0;

int bus_test_transfer(int /*descriptor*/, i2c_dev::RdwrData* data) {
    std::vector<SeenMessage> call;
    for (std::uint32_t i = 0; i < data->count; ++i) {
        i2c_dev::Message& message = data->messages[i];
        SeenMessage seen{message.address, message.flags, message.length, {}};
        if (message.flags & i2c_dev::kMessageRead) {
            for (std::uint16_t b = 0; b < message.length; ++b) message.buffer[b] = static_cast<std::uint8_t>(0x40 + b);
        } else {
            seen.written.assign(message.buffer, message.buffer + message.length);
        }
        call.push_back(seen);
    }
    bus_test_calls.push_back(std::move(call));
    if (bus_test_errno != 0) {
        errno = bus_test_errno;
        return -1;
    }
    return static_cast<int>(data->count);
}

int open_null() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

TEST(I2cDevBus, EachOperationIsOneTransferWithTheKernelsMessages) {
    bus_test_calls.clear();
    bus_test_errno = 0;
    I2cDevBus bus(open_null(), &bus_test_transfer);
    const Bytes data{0x00, 0x80, 0x20};
    ASSERT_TRUE(bus.write(0x67, data));
    const auto read = bus.read(0x29, 3);
    const auto register_read = bus.write_read(0x67, Bytes{0x81}, 1);
    const auto empty = bus.read(0x23, 0);

    ASSERT_EQ(bus_test_calls.size(), 4u);
    ASSERT_EQ(bus_test_calls[0].size(), 1u);
    EXPECT_EQ(bus_test_calls[0][0].address, 0x67);  // 7-bit, not shifted
    EXPECT_EQ(bus_test_calls[0][0].flags, 0);
    EXPECT_EQ(bus_test_calls[0][0].written, data);
    ASSERT_EQ(bus_test_calls[1].size(), 1u);
    EXPECT_EQ(bus_test_calls[1][0].flags, i2c_dev::kMessageRead);
    EXPECT_EQ(bus_test_calls[1][0].length, 3);
    EXPECT_EQ(read, (Bytes{0x40, 0x41, 0x42}));
    ASSERT_EQ(bus_test_calls[2].size(), 2u);  // one combined transaction
    EXPECT_EQ(bus_test_calls[2][0].written, Bytes{0x81});
    EXPECT_EQ(bus_test_calls[2][1].flags, i2c_dev::kMessageRead);
    EXPECT_EQ(bus_test_calls[2][1].address, 0x67);
    EXPECT_EQ(register_read, Bytes{0x40});
    EXPECT_EQ(bus_test_calls[3][0].length, 0);
    EXPECT_EQ(empty, Bytes{});
}

TEST(I2cDevBus, RefusedTransferIsAnI2cErrorWithTheSystemsText) {
    bus_test_calls.clear();
    bus_test_errno = ENXIO;
    I2cDevBus bus(open_null(), &bus_test_transfer);
    const auto read = bus.write_read(0x51, Bytes{0x00}, 1);
    bus_test_errno = 0;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "i2c error: I2C_RDWR ioctl failed: No such device or address");
    EXPECT_EQ(bus_test_calls.size(), 1u);  // not retried
}

TEST(I2cDevBus, ClosesItsDescriptorOnceWhenDestroyed) {
    const int descriptor = open_null();
    ASSERT_GE(descriptor, 0);
    { I2cDevBus bus(descriptor, &bus_test_transfer); }
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(I2cDevBus, MissingDeviceNodeNamesThePath) {
    // No i2c adapters exist on the machines that run these tests; a high number is safe anyway.
    const auto bus = open_i2c_bus(4000000007U);
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().display(), "i2c error: open /dev/i2c-4000000007: No such file or directory");
}

}  // namespace
}  // namespace tamber_worker::lighting
