// A stand-in for the controller session's side of the module framework: a real
// multi-threaded io_context with a pool for blocking jobs, the real outbound
// queue drained through the real frame text (as the session's writer does),
// scripted modules that record what the router asks of them, and a capture of
// the worker's log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "router/module.hpp"
#include "router/outbound_queue.hpp"
#include "protocol/envelope.hpp"
#include "core/task.hpp"

namespace tamber_worker::test_support {

// An io_context served by several threads, and a blocking pool; both stop
// when the object goes.
class RunningRuntime {
public:
    explicit RunningRuntime(std::size_t io_threads = 4, std::size_t blocking_threads = 4);
    ~RunningRuntime();
    RunningRuntime(const RunningRuntime&) = delete;
    RunningRuntime& operator=(const RunningRuntime&) = delete;

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::thread_pool& blocking() { return blocking_; }
    // How many threads serve the io_context.
    [[nodiscard]] std::size_t io_thread_count() const { return threads_.size(); }
    // Whether the calling thread is one of the io_context's threads.
    [[nodiscard]] bool on_io_thread() const;

    // Runs a coroutine on the io_context and waits for its result here.
    template <class T>
    T run(boost::asio::awaitable<T> body) {
        return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(body), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool blocking_;
    mutable std::mutex mutex_;
    std::set<std::thread::id> io_thread_ids_;
    std::vector<std::thread> threads_;
};

// The session's writer, played: takes every message off the queue, turns it
// into its frame text and reads that back as an envelope.
class FrameDrain {
public:
    FrameDrain(RunningRuntime& runtime, router::OutboundReceiver receiver);
    ~FrameDrain();

    // Blocks until `count` frames have arrived (fails the test after a long
    // safety limit) and returns them all, parsed.
    std::vector<protocol::WsMessage> wait_for(std::size_t count);
    // Blocks until `done` holds for the frames that have arrived.
    std::vector<protocol::WsMessage> wait_until(
        const std::function<bool(const std::vector<protocol::WsMessage>&)>& done);
    [[nodiscard]] std::vector<std::string> frames() const;
    [[nodiscard]] std::vector<protocol::WsMessage> messages() const;

private:
    boost::asio::awaitable<void> drain(std::shared_ptr<router::OutboundReceiver> receiver);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> frames_;
    std::vector<protocol::WsMessage> messages_;
    core::TaskHandle task_;
};

// Waits (polling) until `condition` holds; fails the test after the safety limit.
void wait_until(const std::function<bool()>& condition);

// Waits (polling) up to `limit` for `condition`; whether it came.
[[nodiscard]] bool comes_within(std::chrono::milliseconds limit, const std::function<bool()>& condition);

// A context for one test session.
[[nodiscard]] std::shared_ptr<const router::ModuleContext> make_context(
    RunningRuntime& runtime, router::OutboundSender outbound,
    std::shared_ptr<router::ModelInventory> inventory = nullptr);

// An ordered, thread-safe record of what happened, for checking sequences.
class Journal {
public:
    void note(std::string entry);
    [[nodiscard]] std::vector<std::string> entries() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A module whose every operation is scripted by the test.
class ScriptedModule : public router::Module {
public:
    using Handler = std::function<boost::asio::awaitable<router::CommandResult>(std::string, json::Value,
                                                                        const router::ModuleContext&)>;

    struct Call {
        std::string type;
        json::Value payload;
    };

    ScriptedModule(std::string name, std::vector<std::string_view> commands, Handler handler = {});

    bool available = true;
    std::string detail = "ready";
    std::optional<json::Value> extra_status;
    std::function<boost::asio::awaitable<void>()> on_shutdown;
    std::function<std::vector<core::TaskHandle>(std::shared_ptr<const router::ModuleContext>)> on_spawn;

    [[nodiscard]] std::vector<Call> calls() const;

    std::string_view name() const override { return name_; }
    std::span<const std::string_view> commands() const override { return commands_; }
    boost::asio::awaitable<router::CommandResult> handle(std::string type, json::Value payload,
                                                 const router::ModuleContext& context) override;
    std::vector<core::TaskHandle> spawn_tasks(std::shared_ptr<const router::ModuleContext> context) override;
    router::Capability describe(const router::ModuleContext& context) const override;
    boost::asio::awaitable<void> shutdown() override;
    std::optional<json::Value> status(const router::ModuleContext& context) const override;

private:
    std::string name_;
    std::vector<std::string_view> commands_;
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// A handler that answers every command with `data`.
[[nodiscard]] ScriptedModule::Handler answer_with(json::Value data);

// The worker's log lines (JSON form) written while the capture is open.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Ends the capture and returns the lines, parsed.
    std::vector<json::Value> finish();

private:
    bool open_ = false;
};

// Lines whose message is `message`.
[[nodiscard]] std::vector<json::Value> lines_with_message(const std::vector<json::Value>& lines,
                                                          std::string_view message);

// A gate that blocking jobs wait on until the test opens it.
class Gate {
public:
    void open();
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool is_open_ = false;
};

}  // namespace tamber_worker::test_support
