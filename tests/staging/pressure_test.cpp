// Inference pressure: the effective setting the controller is told, what the
// transfers read, and that a transfer paused by pressure wakes when it ends.
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "staging/pressure.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker {
namespace {

// An absent floor (std::nullopt) and a floor of 0 are different inputs, so the parameter stays
// optional and the cases can try both.
protocol::InferencePressure pressure(bool active, std::string mode, std::optional<std::uint64_t> floor) {
    return protocol::InferencePressure{.active = active, .mode = std::move(mode), .floor_bytes_per_second = floor};
}

// Throttling takes effect only with the exact lowercase mode and a floor above zero. Anything else
// is told as strict with a null floor and stored as 0: "Throttled" with 1000 gives strict, null
// and 0, while "throttled" with 1000 keeps all three.
TEST(InferencePressure, RepliesWithTheEffectiveSettingAndStoresItsFloor) {
    const struct {
        protocol::InferencePressure input;
        std::string reply;
        std::uint64_t stored_floor;
    } cases[] = {
        {pressure(true, "strict", std::nullopt), R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0},
        {pressure(true, "throttled", 0), R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0},
        {pressure(true, "throttled", std::nullopt), R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0},
        {pressure(true, "Throttled", 1000), R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0},
        {pressure(true, "throttled", 1000), R"({"active":true,"mode":"throttled","floorBytesPerSecond":1000})", 1000},
        // Told as given; the floor waits for a relayed inference stream to matter.
        {pressure(false, "throttled", 1000), R"({"active":false,"mode":"throttled","floorBytesPerSecond":1000})", 1000},
    };
    // One state serves all rows, so each store has to overwrite what the row before left; the last
    // row must turn active from true back to false.
    core::InferencePressureState state;
    util::WakeAll changed;
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(staging::inference_pressure_reply(c.input)), c.reply);
        staging::store_inference_pressure(state, changed, c.input);
        EXPECT_EQ(state.floor_bytes_per_second.load(), c.stored_floor) << c.reply;
        EXPECT_EQ(state.active.load(), c.input.active);
        EXPECT_TRUE(state.set.load());
    }
}

TEST(InferencePressure, APausedTransferResumesWhenPressureEnds) {
    test_support::RunningRuntime runtime;
    core::InferencePressureState state;
    util::WakeAll changed;
    staging::store_inference_pressure(state, changed, pressure(true, "strict", std::nullopt));

    // Strict pressure pauses until the state no longer asks for it.
    std::atomic<int> checks = 0;
    // The predicate runs on the runtime while this thread reads the counter, hence the atomic. It
    // holds references to locals, so the coroutine has to finish before the test returns.
    auto paused = boost::asio::co_spawn(runtime.io(),
                                        changed.wait_until([&] {
                                            ++checks;
                                            return !state.active.load() || state.floor_bytes_per_second.load() > 0;
                                        }),
                                        boost::asio::use_future);
    // Without this wait the timeout below could pass merely because the coroutine had not started
    // yet.
    test_support::wait_until([&] { return checks.load() >= 1; });
    EXPECT_EQ(paused.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    // The floor is 0 before and after, so only the cleared active flag can satisfy the predicate,
    // and the store itself has to wake the waiter.
    staging::store_inference_pressure(state, changed, pressure(false, "strict", std::nullopt));
    test_support::wait_until([&] { return paused.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // Rethrows anything the coroutine threw, which a ready future alone would hide.
    paused.get();
}

TEST(InferencePressure, TheCommandWritesTheProcessState) {
    // This state is shared by the whole process, so set is cleared first: an earlier store could
    // otherwise make the check below pass by itself.
    auto& state = core::inference_pressure_state();
    state.set.store(false);
    EXPECT_EQ(json::dump(staging::update_inference_pressure(pressure(true, "throttled", 4096))),
              R"({"active":true,"mode":"throttled","floorBytesPerSecond":4096})");
    EXPECT_TRUE(state.active.load());
    EXPECT_TRUE(state.set.load());
    EXPECT_EQ(state.floor_bytes_per_second.load(), 4096u);
    (void)staging::update_inference_pressure(pressure(false, "strict", std::nullopt));
    EXPECT_FALSE(state.active.load());
}

}  // namespace
}  // namespace tamber_worker
