// How busy the calling connection thread is: the requests of its
// connections that were read and not yet answered. A read that would most
// likely find nothing yet (the peer was only just sent what it answers) is
// better tried after the thread's other ready work when there is some: the
// bytes have then often come, and the read takes them in one system call
// instead of first finding the socket empty. On a thread with little else to
// do the read goes at once, so that a lone request waits for nothing.
#pragma once

#include <cstdint>

namespace tamber_worker::gateway::detail {

class RequestAtWork {
public:
    RequestAtWork() { ++at_work_; }
    // On whatever thread ends it (a connection destroyed with its I/O context
    // may end elsewhere): the count is a hint, never a pointer into another
    // thread's storage.
    ~RequestAtWork() { --at_work_; }
    RequestAtWork(const RequestAtWork&) = delete;
    RequestAtWork& operator=(const RequestAtWork&) = delete;

    // At least `others` requests of this thread other than the caller's
    // (`own`: whether the caller's request is counted) are at work.
    [[nodiscard]] static bool others_at_work(std::int64_t others, bool own) {
        return at_work_ >= others + (own ? 1 : 0);
    }

private:
    static inline thread_local std::int64_t at_work_ = 0;
};

// Other requests enough to go first.
inline constexpr std::int64_t kOthersBeforeEmptyRead = 2;

}  // namespace tamber_worker::gateway::detail
