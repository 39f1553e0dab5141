// Arms put off until a connection thread's tick: armed once, in order, only
// while they still exist, and never looping on arms that put themselves off
// again; the connection threads tick on their own.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "gateway/connection_threads.hpp"
#include "gateway/deferred_arms.hpp"

namespace tamber_worker::deferred_arms_test {
namespace {

using gateway::DeferredArm;
using gateway::DeferredArms;

class RecordingArm final : public DeferredArm {
public:
    RecordingArm(std::string name, std::vector<std::string>& armed) : name_(std::move(name)), armed_(armed) {}
    ~RecordingArm() = default;
    void arm_deferred() override {
        armed_.push_back(name_);
        if (again != nullptr) again->defer(*this);
    }
    // Puts itself off again when armed.
    DeferredArms* again = nullptr;

private:
    std::string name_;
    std::vector<std::string>& armed_;
};

TEST(DeferredArms, ArmsWhatIsStillThereOnceInOrder) {
    std::vector<std::string> armed;
    DeferredArms arms;
    auto first = std::make_unique<RecordingArm>("first", armed);
    auto gone = std::make_unique<RecordingArm>("gone", armed);
    RecordingArm last("last", armed);
    arms.defer(*first);
    arms.defer(*gone);
    arms.defer(last);
    // Put off again: it moves behind the others rather than being armed twice.
    arms.defer(*first);
    gone.reset();
    arms.tick();
    EXPECT_EQ(armed, (std::vector<std::string>{"last", "first"}));
    EXPECT_TRUE(arms.empty());
    armed.clear();
    arms.tick();
    EXPECT_TRUE(armed.empty());

    // One that puts itself off while armed waits for the following tick.
    last.again = &arms;
    arms.defer(last);
    arms.tick();
    EXPECT_EQ(armed, (std::vector<std::string>{"last"}));
    EXPECT_FALSE(arms.empty());
    last.again = nullptr;
    arms.tick();
    EXPECT_EQ(armed, (std::vector<std::string>{"last", "last"}));
    EXPECT_TRUE(arms.empty());
    EXPECT_EQ(DeferredArms::of_this_thread(), nullptr);
}

class SignallingArm final : public DeferredArm {
public:
    ~SignallingArm() = default;
    void arm_deferred() override { done.set_value(); }
    std::promise<void> done;
};

TEST(DeferredArms, ConnectionThreadsArmWhatTheirConnectionsPutOff) {
    SignallingArm arm;
    auto armed = arm.done.get_future();
    std::promise<bool> installed;
    auto deferring = installed.get_future();
    {
        gateway::ConnectionThreads threads(1);
        boost::asio::post(threads.next(), [&arm, &installed] {
            DeferredArms* arms = DeferredArms::of_this_thread();
            if (arms != nullptr) arms->defer(arm);
            installed.set_value(arms != nullptr);
        });
        ASSERT_TRUE(deferring.get());
        EXPECT_EQ(armed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    EXPECT_FALSE(arm.is_linked());
}

}  // namespace
}  // namespace tamber_worker::deferred_arms_test
