/*
 * Runs router code on real threads and lets a test watch what comes out. RunningRuntime supplies
 * the io threads and the blocking pool; make_context hands both, with the sending end of an
 * outbound queue, to the modules, while FrameDrain empties the receiving end on the same runtime
 * and keeps the frames for the waiting test. What the io threads and the test thread share sits
 * behind a mutex in each class. A FrameDrain must be destroyed before its runtime, because its
 * destructor waits for a task that runs on those io threads.
 */
#include "support/session_harness.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "util/log.hpp"
#include "router/model_inventory.hpp"

namespace tamber_worker::test_support {

namespace asio = boost::asio;

// Long enough never to trip on a loaded machine; only there so that a broken
// build fails instead of hanging.
constexpr auto kSafetyLimit = std::chrono::seconds(120);

RunningRuntime::RunningRuntime(std::size_t io_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(io_threads)), work_(io_.get_executor()), blocking_(blocking_threads) {
    for (std::size_t i = 0; i < io_threads; ++i) {
        threads_.emplace_back([this] {
            {
                // The id is stored before run() starts, so a handler running on this thread
                // already gets true from on_io_thread().
                std::lock_guard lock(mutex_);
                io_thread_ids_.insert(std::this_thread::get_id());
            }
            // The work guard keeps run() from returning while nothing is queued, so the threads
            // last until the destructor.
            io_.run();
        });
    }
}

RunningRuntime::~RunningRuntime() {
    work_.reset();
    // stop() makes run() return without working off queued handlers, whereas the join of the
    // blocking pool waits for its jobs.
    io_.stop();
    for (auto& thread : threads_) thread.join();
    blocking_.join();
}

bool RunningRuntime::on_io_thread() const {
    std::lock_guard lock(mutex_);
    return io_thread_ids_.contains(std::this_thread::get_id());
}

FrameDrain::FrameDrain(RunningRuntime& runtime, router::OutboundReceiver receiver) {
    auto owned = std::make_shared<router::OutboundReceiver>(std::move(receiver));
    task_ = core::spawn_task(runtime.executor(), "frame drain", drain(std::move(owned)));
}

FrameDrain::~FrameDrain() {
    // The drain writes to this object's members, so the destructor may not return before the task
    // has finished.
    task_.abort();
    while (!task_.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

asio::awaitable<void> FrameDrain::drain(std::shared_ptr<router::OutboundReceiver> receiver) {
    for (;;) {
        std::optional<protocol::WsMessage> message = co_await receiver->receive();
        if (!message) co_return;
        std::string frame = protocol::to_frame(*message);
        std::optional<protocol::WsMessage> parsed = protocol::parse_envelope(frame);
        // Locked only after the co_await: a coroutine can resume on another thread, and a mutex
        // must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
        // The placeholder keeps messages_ and frames_ equal in length, so the same index means the
        // same frame in both.
        messages_.push_back(parsed.value_or(protocol::WsMessage{.type = "<frame did not read back>"}));
        arrived_.notify_all();
    }
}

std::vector<protocol::WsMessage> FrameDrain::wait_for(std::size_t count) {
    auto messages = wait_until([count](const auto& arrived) { return arrived.size() >= count; });
    EXPECT_GE(messages.size(), count);
    return messages;
}

std::vector<protocol::WsMessage> FrameDrain::wait_until(
    const std::function<bool(const std::vector<protocol::WsMessage>&)>& done) {
    std::unique_lock lock(mutex_);
    // `done` runs with mutex_ held, so it must not call frames() or messages(). After a time-out
    // the test is marked failed, yet the shorter list is still returned.
    const bool arrived = arrived_.wait_for(lock, kSafetyLimit, [&] { return done(messages_); });
    EXPECT_TRUE(arrived) << "the expected frames did not arrive; " << messages_.size() << " did";
    return messages_;
}

void wait_until(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + kSafetyLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "condition not reached";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Running out of time is an answer here, not a test failure. The condition is tested before the
// clock, so a limit of 0 still tests it once; with a limit of 12 ms the tests come at about 0, 5,
// 10 and 15 ms.
bool comes_within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> FrameDrain::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<protocol::WsMessage> FrameDrain::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::shared_ptr<const router::ModuleContext> make_context(RunningRuntime& runtime, router::OutboundSender outbound,
                                                  std::shared_ptr<router::ModelInventory> inventory) {
    return std::make_shared<const router::ModuleContext>(router::ModuleContext{
        .node_id = "node-7",
        .config = core::WorkerConfig{},
        .manifest_path = "/nonexistent/tamber/manifest.json",
        .runtime_dir = "/nonexistent/tamber/run",
        .gpu = nullptr,
        .outbound = std::move(outbound),
        .executor = runtime.executor(),
        .blocking = runtime.blocking(),
        .inventory = inventory ? std::move(inventory) : router::process_model_inventory(),
    });
}

void Journal::note(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<std::string> Journal::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

ScriptedModule::ScriptedModule(std::string name, std::vector<std::string_view> commands, Handler handler)
    : name_(std::move(name)), commands_(std::move(commands)), handler_(std::move(handler)) {}

std::vector<ScriptedModule::Call> ScriptedModule::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

asio::awaitable<router::CommandResult> ScriptedModule::handle(std::string type, json::Value payload,
                                                      const router::ModuleContext& context) {
    {
        // Recorded before the handler starts, so calls() lists a command whose handler is still
        // suspended. The lock is gone before the co_await.
        std::lock_guard lock(mutex_);
        calls_.push_back({type, payload});
    }
    if (!handler_) co_return json::Value(nullptr);
    co_return co_await handler_(std::move(type), std::move(payload), context);
}

std::vector<core::TaskHandle> ScriptedModule::spawn_tasks(std::shared_ptr<const router::ModuleContext> context) {
    if (!on_spawn) return router::Module::spawn_tasks(std::move(context));
    return on_spawn(std::move(context));
}

router::Capability ScriptedModule::describe(const router::ModuleContext&) const { return {name_, available, detail}; }

asio::awaitable<void> ScriptedModule::shutdown() {
    if (!on_shutdown) co_return;
    co_await on_shutdown();
}

std::optional<json::Value> ScriptedModule::status(const router::ModuleContext&) const { return extra_status; }

ScriptedModule::Handler answer_with(json::Value data) {
    // `data` lives in the closure, not in the coroutine frame, so the handler object must outlive
    // the coroutines it starts.
    return [data](std::string, json::Value, const router::ModuleContext&) -> asio::awaitable<router::CommandResult> {
        co_return data;
    };
}

LogCapture::LogCapture() {
    static std::once_flag json_logging;
    // The variable has to be set before init_logging(), and both happen once per process however
    // many captures follow.
    std::call_once(json_logging, [] {
        ::setenv("TMBR_LOG_FORMAT", "json", 1);
        log::init_logging();
    });
    ::testing::internal::CaptureStderr();
    open_ = true;
}

LogCapture::~LogCapture() {
    // GoogleTest allows one stderr capture at a time, so one left open would break the next
    // LogCapture.
    if (open_) (void)finish();
}

std::vector<json::Value> LogCapture::finish() {
    open_ = false;
    std::istringstream text(::testing::internal::GetCapturedStderr());
    std::vector<json::Value> lines;
    for (std::string line; std::getline(text, line);) {
        auto value = json::parse(line);
        // Anything on stderr that is not a JSON object is skipped.
        if (value && value->is_object()) lines.push_back(std::move(*value));
    }
    return lines;
}

std::vector<json::Value> lines_with_message(const std::vector<json::Value>& lines, std::string_view message) {
    std::vector<json::Value> found;
    for (const json::Value& line : lines) {
        const auto fields = line.find("fields");
        if (fields == line.end() || !fields->is_object()) continue;
        const auto text = fields->find("message");
        if (text != fields->end() && text->is_string() && text->get_ref<const std::string&>() == message) {
            found.push_back(line);
        }
    }
    return found;
}

void Gate::open() {
    std::lock_guard lock(mutex_);
    is_open_ = true;
    opened_.notify_all();
}

void Gate::wait() {
    std::unique_lock lock(mutex_);
    // The flag makes a wait() that comes after open() return at once; the gate does not close
    // again.
    opened_.wait(lock, [this] { return is_open_; });
}

}  // namespace tamber_worker::test_support
