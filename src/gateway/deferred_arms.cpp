/*
 * Gives each thread a list of put-off arms and, on a tick, arms them in the order they were
 * queued.
 */
#include "gateway/deferred_arms.hpp"

namespace tamber_worker::gateway {

namespace {

thread_local DeferredArms* this_thread_arms = nullptr;

}  // namespace

DeferredArms* DeferredArms::of_this_thread() { return this_thread_arms; }

void DeferredArms::install_for_this_thread(DeferredArms* arms) { this_thread_arms = arms; }

void DeferredArms::defer(DeferredArm& arm) {
    if (arm.is_linked()) arm.unlink();
    queued_.push_back(arm);
}

void DeferredArms::tick() {
    // What arming puts off again waits for the next tick.
    decltype(queued_) due;
    due.splice(due.end(), queued_);
    while (!due.empty()) {
        DeferredArm& arm = due.front();
        // Taken off before arming, since arming may queue it again or destroy it.
        due.pop_front();
        arm.arm_deferred();
    }
}

}  // namespace tamber_worker::gateway
