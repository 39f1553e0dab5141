// The writer against a recording stand-in for the sending half: order of
// messages and pings, and how a failed or stalled send ends it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "connection/fixture.hpp"
#include "connection/writer.hpp"
#include "router/events.hpp"

#include <fmt/format.h>

namespace tamber_worker::connection::session_fixture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::lines_with_message;
using test_support::wait_until;

// Records every send; a send can be made to fail or to hang until cancelled.
class RecordingSender final : public FrameSender {
public:
    enum class Mode { Deliver, Fail, Hang, Slow };

    struct Shared {
        std::mutex mutex;
        std::vector<std::string> sent;  // frame texts, and "<ping>"
        Mode mode = Mode::Deliver;
        bool cancelled = false;
    };

    explicit RecordingSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    asio::awaitable<boost::system::error_code> send_text(std::string text) override {
        co_return co_await record(std::move(text));
    }
    asio::awaitable<boost::system::error_code> send_ping() override {
        std::string ping = "<ping>";
        co_return co_await record(std::move(ping));
    }
    asio::awaitable<boost::system::error_code> send_close(std::uint16_t code) override {
        std::string close = fmt::format("<close {}>", code);
        co_return co_await record(std::move(close));
    }

private:
    asio::awaitable<boost::system::error_code> record(std::string what) {
        Mode mode;
        {
            std::lock_guard lock(shared_->mutex);
            mode = shared_->mode;
            if (mode == Mode::Deliver || mode == Mode::Slow) shared_->sent.push_back(std::move(what));
        }
        if (mode == Mode::Slow) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(3));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (mode == Mode::Fail) co_return asio::error::broken_pipe;
        if (mode == Mode::Hang) {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            auto [error] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            std::lock_guard lock(shared_->mutex);
            shared_->cancelled = error == asio::error::operation_aborted;
            co_return error;
        }
        co_return boost::system::error_code{};
    }

    std::shared_ptr<Shared> shared_;
};

class Writer : public ::testing::Test {
protected:
    core::TaskHandle start(std::chrono::milliseconds keepalive, SupervisorStop* stop = nullptr) {
        auto channel = router::make_outbound_queue(runtime_.executor());
        sender_ = channel.sender;
        receiver_ = std::move(channel.receiver);
        for (const auto& type : queued_before_start_) router::send_event(sender_, type, json::Value::object());
        std::unique_ptr<FrameSender> sender = std::make_unique<RecordingSender>(shared_);
        return core::spawn_task(runtime_.executor(), "writer under test",
                          run_ws_writer(std::move(sender), std::move(receiver_), keepalive, stop));
    }

    std::vector<std::string> sent() {
        std::lock_guard lock(shared_->mutex);
        return shared_->sent;
    }

    void set_mode(RecordingSender::Mode mode) {
        std::lock_guard lock(shared_->mutex);
        shared_->mode = mode;
    }

    RunningRuntime runtime_;
    std::shared_ptr<RecordingSender::Shared> shared_ = std::make_shared<RecordingSender::Shared>();
    std::vector<std::string> queued_before_start_;
    router::OutboundSender sender_;
    router::OutboundReceiver receiver_;
};

TEST_F(Writer, WaitingMessagesGoBeforeADuePingAndPingsFollowIdleTime) {
    queued_before_start_ = {"worker:one", "worker:two", "worker:three"};
    // An interval long enough that the three sends never leave a ping due for
    // a whole one, which would go first, even on a loaded machine.
    const core::TaskHandle writer = start(150ms);
    wait_until([&] { return sent().size() >= 6; });
    const auto frames = sent();
    ASSERT_GE(frames.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto message = protocol::parse_envelope(frames[i]);
        ASSERT_TRUE(message) << frames[i];
        EXPECT_EQ(message->type, queued_before_start_[i]);
    }
    for (std::size_t i = 3; i < frames.size(); ++i) EXPECT_EQ(frames[i], "<ping>");
    writer.abort();
    runtime_.run(writer.wait());
    // The writer took the queue with it: producers now see it closed.
    EXPECT_EQ(sender_.try_send(protocol::outbound_message("worker:late", nullptr)), router::SendOutcome::Closed);
}

// A queue that never runs empty (sends slower than the messages come) must
// not silence the pings: the controller answers nothing else, and a session
// without answers for three intervals is ended as dead.
TEST_F(Writer, APingDueForAWholeIntervalGoesBeforeWaitingMessages) {
    set_mode(RecordingSender::Mode::Slow);
    for (int i = 0; i < 150; ++i) queued_before_start_.push_back(fmt::format("worker:m{}", i));
    const core::TaskHandle writer = start(30ms);
    wait_until([&] { return sent().size() >= 150; });
    writer.abort();
    runtime_.run(writer.wait());
    const auto frames = sent();
    std::vector<std::string> messages;
    std::size_t pings = 0;
    std::size_t longest_run = 0;
    std::size_t run = 0;
    for (const std::string& frame : frames) {
        if (frame == "<ping>") {
            ++pings;
            run = 0;
            continue;
        }
        longest_run = std::max(longest_run, ++run);
        const auto message = protocol::parse_envelope(frame);
        ASSERT_TRUE(message) << frame;
        messages.push_back(message->type);
    }
    // Pings come between the messages (each send takes 3 ms or more, 150 of
    // them half a second or more), and the messages keep their order.
    EXPECT_GE(pings, 2u);
    EXPECT_LT(longest_run, messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], queued_before_start_[i]);
}

// A stopping worker says goodbye: the messages already queued, then one close
// frame with "going away", and the writer ends; a close that the controller
// never completes does not hold the writer.
TEST_F(Writer, AStopRequestSendsOneCloseFrameAndEnds) {
    for (const RecordingSender::Mode mode : {RecordingSender::Mode::Deliver, RecordingSender::Mode::Hang}) {
        SCOPED_TRACE(mode == RecordingSender::Mode::Deliver ? "answered" : "never answered");
        shared_ = std::make_shared<RecordingSender::Shared>();
        SupervisorStop stop;
        queued_before_start_ = {"worker:one"};
        const core::TaskHandle writer = start(1h, &stop);
        wait_until([&] { return sent().size() >= 1; });
        set_mode(mode);
        stop.request();
        const auto started = std::chrono::steady_clock::now();
        runtime_.run(writer.wait());
        EXPECT_LE(std::chrono::steady_clock::now() - started, kCloseHandshakeLimit + 5s);
        if (mode == RecordingSender::Mode::Deliver) {
            EXPECT_EQ(sent(), (std::vector<std::string>{sent().front(), "<close 1001>"}));
        } else {
            std::lock_guard lock(shared_->mutex);
            EXPECT_TRUE(shared_->cancelled) << "the unanswered close was not abandoned";
        }
    }
}

struct FailureCase {
    std::string name;
    RecordingSender::Mode mode;
};

class WriterFailures : public Writer, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriterFailures, EndTheWriterWithOneWarning) {
    set_mode(GetParam().mode);
    queued_before_start_ = {"worker:one", "worker:two"};
    LogCapture capture;
    const core::TaskHandle writer = start(30ms);
    runtime_.run(writer.wait());
    EXPECT_EQ(lines_with_message(capture.finish(), kWriteFailedWarning).size(), 1u);
    EXPECT_EQ(sender_.try_send(protocol::outbound_message("worker:late", nullptr)), router::SendOutcome::Closed);
    if (GetParam().mode == RecordingSender::Mode::Hang) {
        std::lock_guard lock(shared_->mutex);
        EXPECT_TRUE(shared_->cancelled) << "the stalled send was not abandoned";
    }
}

INSTANTIATE_TEST_SUITE_P(Sends, WriterFailures,
                         ::testing::Values(FailureCase{"Failed", RecordingSender::Mode::Fail},
                                           FailureCase{"Stalled", RecordingSender::Mode::Hang}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamber_worker::connection::session_fixture
