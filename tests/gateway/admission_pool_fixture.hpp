// The admission pool tests' fixture: a pool on clocks the test moves and
// connections on socket pairs whose far end tells whether admission shut
// them down.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/admission.hpp"

namespace tamber_worker::gateway_test {
namespace {

using namespace std::chrono_literals;
using gateway::AdmissionPool;
using gateway::LetInCredential;
using gateway::LetInMemory;
using WallClock = AdmissionPool::WallClock;

boost::asio::ip::address address(const std::string& text) { return boost::asio::ip::make_address(text); }

// A clock the test moves.
struct TestClock {
    std::shared_ptr<WallClock::time_point> at = std::make_shared<WallClock::time_point>(WallClock::now());
    void advance(WallClock::duration by) const { *at += by; }
    [[nodiscard]] std::function<WallClock::time_point()> reader() const {
        return [at = at] { return *at; };
    }
};

// A pool and the connections the test admitted to it, each on a socket pair
// whose far end tells whether admission shut it down.
class PoolUnderTest {
public:
    explicit PoolUnderTest(AdmissionPool::Settings settings) : limits_(gateway::make_listener_limits(std::move(settings))) {}
    ~PoolUnderTest() {
        for (auto& connection : held_) connection.permit.reset();
        for (auto& connection : held_) {
            ::close(connection.ends[0]);
            ::close(connection.ends[1]);
        }
    }

    // Admits one connection from `source`; its index, or -1 when refused.
    int admit(const std::string& source) {
        Held connection;
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection.ends.data()), 0);
        connection.permit = gateway::admit_connection(limits_, "test", address(source), connection.ends[0]);
        const bool admitted = connection.permit != nullptr;
        held_.push_back(std::move(connection));
        return admitted ? static_cast<int>(held_.size() - 1) : -1;
    }
    [[nodiscard]] bool open(int i) const {
        char byte = 0;
        return i >= 0 && ::recv(held_[i].ends[1], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    gateway::ConnectionPermit& permit(int i) { return *held_[i].permit; }
    // One request of connection `i` passes the check and is answered.
    bool request(int i, LetInCredential credential = LetInCredential::other) {
        const bool let_in = permit(i).let_in(credential);
        permit(i).answered();
        return let_in;
    }
    void end(int i) { held_[i].permit.reset(); }
    AdmissionPool& pool() { return *limits_.pool; }
    const gateway::ListenerLimits& limits() const { return limits_; }

private:
    struct Held {
        std::array<int, 2> ends{};
        std::unique_ptr<gateway::ConnectionPermit> permit;
    };
    gateway::ListenerLimits limits_;
    std::vector<Held> held_;
};

}  // namespace
}  // namespace tamber_worker::gateway_test
