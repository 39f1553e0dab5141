// Work a connection thread puts off until its next tick (at most a second
// away): watching a client for the end of its connection while an engine is
// waited for. Arming such a watch costs a system call, and nearly every
// engine answers long before the watch could see anything; put off, a watch
// is armed only for the rare wait that outlasts a tick. A thread without
// ticks (no list installed) arms at once.
#pragma once

#include <boost/intrusive/list.hpp>

namespace tamber_worker::gateway {

// Something to arm at the next tick; leaves the list by itself when it is
// destroyed or armed, so a put-off arm never outlives what it belongs to.
class DeferredArm
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
public:
    DeferredArm() = default;
    DeferredArm(const DeferredArm&) = delete;
    DeferredArm& operator=(const DeferredArm&) = delete;
    // Called on the thread that put it off.
    virtual void arm_deferred() = 0;

protected:
    ~DeferredArm() = default;
};

class DeferredArms {
public:
    DeferredArms() = default;
    DeferredArms(const DeferredArms&) = delete;
    DeferredArms& operator=(const DeferredArms&) = delete;

    // The list of the calling thread; null on a thread without ticks.
    [[nodiscard]] static DeferredArms* of_this_thread();
    // Makes `arms` the calling thread's list (null: none).
    static void install_for_this_thread(DeferredArms* arms);

    // Puts `arm` off until the next tick (moved to the back when it was queued already).
    void defer(DeferredArm& arm);
    // Arms everything put off before this call.
    void tick();
    [[nodiscard]] bool empty() const { return queued_.empty(); }

private:
    boost::intrusive::list<DeferredArm, boost::intrusive::constant_time_size<false>> queued_;
};

}  // namespace tamber_worker::gateway
