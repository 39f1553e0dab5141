// Container log streams: the batcher and the registry on their own, the
// stream task against a scripted log daemon on a Unix socket (for the timing
// of frames, cut characters and errors on demand) and against a real private
// Docker Engine.
#include "containers/log_streams.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "containers/docker_module.hpp"
#include "docker/log_follow.hpp"
#include "docker/log_stream.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/private_dockerd.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// A log daemon on a Unix socket whose every connection follows a script.

class LogConnection {
public:
    // Borrows the descriptor and does not close it; ScriptedLogDaemon::handle shuts its sending
    // side once the script has returned.
    explicit LogConnection(int fd) : fd_(fd) {}
    // Announces a chunked body, so a script can go on writing for as long as it likes without a
    // known length. What follows has to go through frame(), chunk() or end(), or the client could
    // not parse the body.
    void head(unsigned status = 200, std::string_view type = docker::kMultiplexedStreamType) {
        send(fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n", status, type));
    }
    // One frame of stream 1 (stdout), as one chunk of the reply.
    void frame(std::string_view payload) {
        // The eight-byte header of a multiplexed Docker log: the stream number, three zero bytes,
        // then the payload's length. The list form is needed because a string built from a plain
        // literal would stop at the first NUL.
        std::string bytes = {'\x01', '\0', '\0', '\0'};
        // The length goes out in big-endian order, highest byte first. A payload of 100000 bytes
        // is 0x000186A0, so the loop appends 00 01 86 A0.
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((payload.size() >> shift) & 0xFF);
        bytes += payload;
        chunk(bytes);
    }
    // The chunk size is hexadecimal: the frame for "hello\n" is 8 + 6 = 14 bytes and starts with
    // "e". Empty bytes would write "0\r\n\r\n", which is exactly what end() sends, and so would
    // finish the reply.
    void chunk(std::string_view bytes) { send(fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes)); }
    void end() { send("0\r\n\r\n"); }
    // Blocks until the worker closes its end (or the limit passes); true when it did.
    bool wait_closed(std::chrono::milliseconds limit = 10s) {
        // POLLRDHUP also wakes the poll when the peer has shut its sending side. The poll runs in
        // slices of 50 ms so that the deadline is looked at even when nothing happens on the
        // socket.
        pollfd watch{fd_, POLLIN | POLLRDHUP, 0};
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (::poll(&watch, 1, 50) > 0) {
                char byte;
                // Zero means an orderly close and a negative result a broken connection; both
                // count as closed. A byte that does arrive is thrown away and the wait goes on.
                if (::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0) return true;
            }
        }
        return false;
    }

private:
    // The worker may have closed its end in the middle of a script. Without MSG_NOSIGNAL such a
    // write would raise SIGPIPE and end the whole test program.
    void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    int fd_;
};

class ScriptedLogDaemon {
public:
    using Script = std::function<void(LogConnection&)>;

    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once: until the acceptor thread runs, the connection waits in the backlog.
    explicit ScriptedLogDaemon(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the last byte stays zero from the
        // initialisation and terminates the path.
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    // The order matters. Shutting the listener makes accept4 fail, which ends accept_all; once
    // that thread is joined, neither connections_ nor handlers_ can grow. Shutting the connections
    // then wakes handlers blocked in recv or poll, and the lock is given back before they are
    // joined because handle() takes it too.
    ~ScriptedLogDaemon() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : handlers_) thread.join();
    }

    // The script of the next connection; connections without one stay silent
    // until the worker closes them.
    void next(Script script) {
        // Scripts are handed out in the order of accepted connections, so a test queues one before
        // it issues the start that should meet it.
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(script));
    }
    // Gives a copy taken under the lock, since handler threads may still be adding to the list.
    // The order is that in which request heads were read, which can differ from the order of
    // accepting when connections overlap.
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    docker::DockerClient client() const { return docker::DockerClient(socket_path_); }
    // Connections whose handler has not finished (the silent ones end when
    // the worker closes them).
    int open_connections() const { return open_.load(); }

private:
    // Runs on acceptor_ until the destructor shuts the listener. It is the one place that adds to
    // handlers_, which is why that vector is used without the lock.
    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Stays empty when no script is queued; handle() takes an empty function as the order
            // to keep silent.
            Script script;
            {
                std::lock_guard lock(mutex_);
                connections_.push_back(fd);
                if (!scripts_.empty()) {
                    script = std::move(scripts_.front());
                    scripts_.pop_front();
                }
            }
            // Counted before the thread exists, so an accepted connection shows in
            // open_connections() even while its handler has yet to run.
            ++open_;
            handlers_.emplace_back([this, fd, script = std::move(script)] {
                handle(fd, script);
                --open_;
            });
        }
    }
    void handle(int fd, const Script& script) {
        std::string head;
        char buffer[4096];
        // The request head may arrive in several pieces, so it is gathered until the blank line
        // that ends it. A client that closes early breaks the loop with whatever has come.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        {
            std::lock_guard lock(mutex_);
            // Takes the word between the first two blanks: in "GET /a HTTP/1.1" start is 4 and the
            // result "/a". With an empty head, npos + 1 wraps to 0 and the recorded target is an
            // empty string.
            const auto start = head.find(' ') + 1;
            targets_.push_back(head.substr(start, head.find(' ', start) - start));
        }
        LogConnection connection(fd);
        // Runs without the lock, so a script may sleep or wait for seconds while other connections
        // are accepted and served.
        if (script) {
            script(connection);
        } else {
            (void)connection.wait_closed(60s);
        }
        ::shutdown(fd, SHUT_WR);
    }

    std::filesystem::path socket_path_;
    int listener_ = -1;
    std::thread acceptor_;
    // Guards scripts_, targets_ and connections_, which the test's thread, the acceptor and the
    // handlers share.
    mutable std::mutex mutex_;
    std::deque<Script> scripts_;
    std::vector<std::string> targets_;
    std::vector<int> connections_;
    // Filled by the acceptor thread and read by the destructor after that thread is joined.
    std::vector<std::thread> handlers_;
    std::atomic<int> open_{0};
};

// ---------------------------------------------------------------------------
// The batcher and the registry

TEST(LogChunkBatcher, KeepsACutCharacterForTheNextBatchAndNumbersTheBatches) {
    // The batcher is given its times instead of reading a clock, so the test moves through seconds
    // without sleeping. The default interval is met at exactly 500 ms.
    const auto start = Clock::now();
    LogChunkBatcher batcher(start);
    EXPECT_FALSE(batcher.due(start + 499ms));
    EXPECT_TRUE(batcher.due(start + 500ms));

    batcher.append("caf\xC3");  // "é" cut after its first byte
    // Four bytes went in but three are ready: the lone \xC3 opens a two-byte character and waits
    // for its second half.
    EXPECT_EQ(batcher.ready_bytes(), 3u);
    const auto first = batcher.take(start + 1s, false);
    EXPECT_EQ(first.seq, 0u);
    EXPECT_EQ(first.data, "caf");
    EXPECT_EQ(batcher.last_send(), start + 1s);
    batcher.append("\xA9 \xE2\x82");  // the rest of "é", then "€" cut after two bytes
    // The held \xC3 joins the new \xA9, and the blank follows, which makes three bytes. \xE2\x82
    // is the start of a three-byte character and is held in its turn.
    EXPECT_EQ(batcher.take(start + 2s, false).data, "\xC3\xA9 ");
    // Unlike a cut character, \xFF cannot begin any UTF-8 sequence, so waiting for more would not
    // help: it is replaced in this batch, as \xEF\xBF\xBD, the encoding of U+FFFD.
    batcher.append("\xAC bad \xFF");
    const auto third = batcher.take(start + 3s, false);
    EXPECT_EQ(third.seq, 2u);
    EXPECT_EQ(third.data, "\xE2\x82\xAC bad \xEF\xBF\xBD");
    // The last batch takes all, a cut character as U+FFFD.
    batcher.append("end \xF0\x9F");
    EXPECT_EQ(batcher.take(start + 4s, true).data, "end \xEF\xBF\xBD");
    EXPECT_EQ(batcher.take(start + 5s, true).seq, 4u) << "an empty batch still takes its number";

    // A full batch is due before its interval is over: one millisecond after the start, three
    // bytes are below the threshold of four and the fourth reaches it.
    LogChunkBatcher small(start, {.interval = 500ms, .threshold = 4});
    small.append("abc");
    EXPECT_FALSE(small.due(start + 1ms));
    small.append("d");
    EXPECT_TRUE(small.due(start + 1ms));
}

TEST(LogStreamRegistry, BoundsTheStreamsAndReplacesOnlyItsOwnEntries) {
    test_support::RunningRuntime runtime(2, 1);
    std::vector<core::TaskHandle> tasks;
    // Makes a stream that does nothing for an hour, so within the test it ends by cancellation
    // alone. The handles are also kept in tasks, in order of starting, to watch a task after the
    // registry has let go of it.
    const auto idle = [&](std::uint64_t) {
        // The lambda captures nothing on purpose: its closure is a temporary that is gone after
        // this statement, while the coroutine runs on and would be left with dangling captures.
        core::TaskHandle task = core::spawn_task(runtime.executor(), "idle", []() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }());
        tasks.push_back(task);
        return task;
    };
    LogStreamRegistry registry;
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(registry.start(fmt::format("s{}", i), idle));
    EXPECT_EQ(registry.start("s32", idle).error(), "too many log streams");
    // Starting an id again replaces its stream, even with 32 running: the
    // earlier task is cancelled rather than left running unseen.
    ASSERT_TRUE(registry.start("s0", idle));
    // The replacement of "s0" takes over its entry, so the count stays at the limit. tasks[0] is
    // the first "s0" task and tasks.back() the new one.
    EXPECT_EQ(registry.size(), 32u);
    test_support::wait_until([&] { return tasks[0].finished(); });
    EXPECT_FALSE(tasks.back().finished());

    // The first task's late end leaves the entry of the second alone.
    registry.ended("s0", 1);
    EXPECT_EQ(registry.size(), 32u);
    // The first stop finds the entry, which shows that the late end above did not remove it; the
    // second finds nothing.
    EXPECT_TRUE(registry.stop("s0"));
    EXPECT_FALSE(registry.stop("s0"));
    test_support::wait_until([&] { return tasks.back().finished(); });
    ASSERT_TRUE(registry.start("s32", idle));
    // The numbers count successful starts from 1: the 32 first streams, 33 for the second "s0" and
    // 34 for "s32", the refused start having used none. As the number matches this time, the entry
    // goes and the stop below finds nothing.
    registry.ended("s32", 34);
    EXPECT_FALSE(registry.stop("s32"));
    for (int i = 1; i < 32; ++i) EXPECT_TRUE(registry.stop(fmt::format("s{}", i)));
}

TEST(LogFrameReader, TakesFramesApartAsTheyArrive) {
    std::vector<std::string> frames;
    const auto collect = [&](std::string frame) { frames.push_back(std::move(frame)); };
    // Without a hint, the reader tells from the bytes whether the output is framed: here it finds
    // headers, while the text further down is passed on as it comes.
    docker::LogFrameReader framed(std::nullopt);
    // The explicit length of 8 keeps the NULs of each header. Header and payload are separate
    // literals because a, b, c, d and e are hexadecimal digits: "\x03abc" would be read as one
    // escape.
    const std::string bytes = std::string("\x01\0\0\0\0\0\0\x03", 8) + "abc" + std::string("\x02\0\0\0\0\0\0\x02", 8) + "de";
    // Feeding single bytes cuts both headers and payloads at each possible place, so the reader
    // has to keep its state between calls.
    for (const char byte : bytes) framed.feed(std::string_view(&byte, 1), collect);
    EXPECT_EQ(frames, (std::vector<std::string>{"abc", "de"}));

    // A terminal's output has no frames: each piece is one.
    frames.clear();
    docker::LogFrameReader raw(std::nullopt);
    raw.feed("hello ", collect);
    raw.feed("world", collect);
    EXPECT_EQ(frames, (std::vector<std::string>{"hello ", "world"}));

    // A frame cut short by the end gives what arrived of it.
    frames.clear();
    docker::LogFrameReader cut(true);
    // The header promises nine bytes and four arrive, so nothing is handed over until finish()
    // says that no more will come.
    cut.feed(std::string("\x01\0\0\0\0\0\0\x09", 8) + "part", collect);
    EXPECT_TRUE(frames.empty());
    cut.finish(collect);
    EXPECT_EQ(frames, std::vector<std::string>{"part"});
}

// ---------------------------------------------------------------------------
// Streams through the docker module

class LogStreams : public ::testing::Test {
protected:
    // The module gets a client for the scripted daemon's socket, which is already listening by the
    // time this body runs.
    LogStreams() : daemon(dir.path() / "logd.sock") {
        docker::DockerModuleState state;
        state.client = daemon.client();
        module = std::make_unique<DockerModule>(std::move(state));
    }

    // Waits for the command's reply and no longer: a stream it started goes on in the runtime, and
    // its chunks turn up in drain.
    router::CommandResult command(std::string type, json::Value payload) {
        return runtime.run(module->handle(std::move(type), std::move(payload), *context));
    }
    router::CommandResult start(const std::string& stream_id, std::string container = "engine-1", int tail = -1) {
        return command("cmd:log_stream_start", {{"containerId", container}, {"streamId", stream_id}, {"tail", tail}});
    }
    bool stop(const std::string& stream_id) {
        return command("cmd:log_stream_stop", {{"streamId", stream_id}}).value()["stopped"].get<bool>();
    }
    // A snapshot in order of arrival. Callers poll it again through wait_until, as chunks may
    // still be on their way.
    std::vector<json::Value> chunks(const std::string& stream_id) {
        std::vector<json::Value> found;
        for (const auto& message : drain.messages()) {
            if (message.type == "worker:log_chunk" && message.payload["streamId"] == stream_id) {
                found.push_back(message.payload);
            }
        }
        return found;
    }
    // Looks at the last chunk, because eof belongs to the final one; a stream without chunks has
    // not ended.
    bool ended(const std::string& stream_id) {
        const auto found = chunks(stream_id);
        return !found.empty() && found.back().contains("eof");
    }

    // The order of these members is that of construction, and its reverse that of destruction. The
    // directory has to exist before the daemon's socket, the runtime before the queue and the
    // drain, and the module goes first, while everything its streams use is still there.
    testing::TempDir dir;
    ScriptedLogDaemon daemon;
    test_support::RunningRuntime runtime{2, 1};
    router::OutboundChannel channel = router::make_outbound_queue(runtime.executor());
    std::shared_ptr<const router::ModuleContext> context =
        std::make_shared<const router::ModuleContext>(*test_support::make_context(runtime, channel.sender));
    // Takes the receiving end out of channel, whose sender was used for the context just above.
    test_support::FrameDrain drain{runtime, std::move(channel.receiver)};
    std::unique_ptr<DockerModule> module;
};

TEST_F(LogStreams, BatchesFramesIntoNumberedChunksAndEndsWithEof) {
    daemon.next([](LogConnection& c) {
        c.head();
        c.frame("hello\n");
        // Longer than the batch interval of 500 ms, so what came before is sent on its own and
        // does not mix with the next frames.
        std::this_thread::sleep_for(700ms);
        // Many small frames within one interval travel together.
        for (const char* part : {"a", "b", "c"}) c.frame(part);
        std::this_thread::sleep_for(700ms);
        // A character cut between two frames, far apart in time.
        c.frame("caf\xC3");
        std::this_thread::sleep_for(700ms);
        // Completes the \xC3 sent 700 ms earlier. At least one batch fell due in between, so the
        // byte had to be held over it rather than replaced.
        c.frame("\xA9!");
        c.frame(std::string(100000, 'x'));
        c.end();
    });
    ASSERT_EQ(json::dump(start("s1").value()), R"({"started":true})");
    test_support::wait_until([&] { return ended("s1"); });

    const auto found = chunks("s1");
    std::string text;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Equal to the index for each chunk: the numbers start at 0, have no gaps and arrive in
        // order.
        EXPECT_EQ(found[i]["seq"], i);
        EXPECT_EQ(found[i]["nodeId"], context->node_id);
        EXPECT_EQ(found[i].contains("eof"), i + 1 == found.size());
        EXPECT_FALSE(found[i].contains("error"));
        text += found[i]["data"].get<std::string>();
    }
    EXPECT_EQ(text, "hello\nabccaf\xC3\xA9!" + std::string(100000, 'x'));
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
    // Searches instead of naming a chunk, since where one batch ends depends on timing. "abc" in
    // one piece is enough to show that three frames were joined.
    EXPECT_TRUE(std::ranges::any_of(found, [](const json::Value& chunk) {
        return chunk["data"].get<std::string>().find("abc") != std::string::npos;
    })) << "frames within one interval travel in one chunk";
    // The large frame must not be split: its 100000 bytes have to stand together at the end of
    // some chunk.
    EXPECT_TRUE(std::ranges::any_of(found, [](const json::Value& chunk) {
        return chunk["data"].get<std::string>().ends_with(std::string(100000, 'x'));
    }));
    EXPECT_EQ(daemon.targets().at(0),
              "/containers/engine-1/logs?follow=true&stdout=true&stderr=true&since=0&timestamps=false&tail=-1");
    // The ended stream is gone from the registry.
    test_support::wait_until([&] { return module->log_streams().size() == 0; });
    EXPECT_FALSE(stop("s1"));
}

TEST_F(LogStreams, AnUnknownContainerGivesOneFinalChunkWithTheEnginesError) {
    // The error reply is plain JSON and has no log frames, so the stream has to choose by status
    // how it reads the body.
    daemon.next([](LogConnection& c) {
        c.head(404, "application/json");
        c.chunk(R"({"message":"No such container: ghost"})");
        c.end();
    });
    ASSERT_TRUE(start("ghost-stream", "ghost"));
    test_support::wait_until([&] { return ended("ghost-stream"); });
    const auto found = chunks("ghost-stream");
    ASSERT_EQ(found.size(), 1u);
    // Compared as text, so that the order of the keys and the absence of others are checked as
    // well. The doubled braces are how fmt writes a single one.
    EXPECT_EQ(json::dump(found[0]),
              fmt::format(R"({{"nodeId":"{}","streamId":"ghost-stream","seq":0,"data":"","eof":true,)"
                          R"("error":"Docker responded with status code 404: No such container: ghost"}})",
                          context->node_id));
    test_support::wait_until([&] { return module->log_streams().size() == 0; });
}

TEST_F(LogStreams, TheContainerIdReachesTheRequestLineEscaped) {
    daemon.next([](LogConnection& c) {
        c.head(404, "application/json");
        c.chunk(R"({"message":"No such container"})");
        c.end();
    });
    // A NUL, a blank or a line break would otherwise cut or split the request line.
    ASSERT_TRUE(start("odd-stream", std::string("ghost") + '\0' + " x\r\nH: y"));
    test_support::wait_until([&] { return ended("odd-stream"); });
    // The daemon reads the target up to the next blank, so an id sent unescaped would show here as
    // a shortened path. NUL becomes %00, the line break %0D%0A and the colon %3A.
    EXPECT_EQ(daemon.targets().at(0), "/containers/ghost%00%20x%0D%0AH%3A%20y/logs?follow=true&stdout=true&stderr=true"
                                      "&since=0&timestamps=false&tail=-1");
}

TEST_F(LogStreams, StopCancelsWithoutAFinalChunkAndASecondStartReplacesTheFirst) {
    // Atomic because the daemon's handler threads set them while the test reads them. The scripts
    // refer to these locals, so the body has to wait for both flags before it returns.
    std::atomic<bool> first_closed{false};
    std::atomic<bool> second_closed{false};
    daemon.next([&](LogConnection& c) {
        c.head();
        c.frame("first\n");
        first_closed = c.wait_closed();
    });
    daemon.next([&](LogConnection& c) {
        c.head();
        c.frame("second\n");
        second_closed = c.wait_closed();
    });
    ASSERT_TRUE(start("same"));
    // Besides proving that output flows, this makes sure that the first connection has taken the
    // first script before a second one is opened.
    test_support::wait_until([&] { return !chunks("same").empty(); });
    // Started again under its id: the earlier stream is cancelled.
    ASSERT_TRUE(start("same"));
    // Seen from the daemon's side: the earlier stream really closed its connection and did not
    // merely lose its registry entry.
    test_support::wait_until([&] { return first_closed.load(); });
    test_support::wait_until([&] { return chunks("same").size() == 2; });
    EXPECT_EQ(chunks("same")[1]["seq"], 0) << "a new stream counts from 0";
    EXPECT_EQ(chunks("same")[1]["data"], "second\n");

    EXPECT_TRUE(stop("same"));
    test_support::wait_until([&] { return second_closed.load(); });
    // Longer than one batch interval, so a batch still pending at the stop would have been sent by
    // now.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(chunks("same").size(), 2u) << "no chunk follows a stop";
    EXPECT_FALSE(ended("same"));
    EXPECT_FALSE(stop("same"));
    EXPECT_FALSE(stop("never-started"));
}

TEST_F(LogStreams, AStreamStoppedAsSoonAsItStartedLeavesNoConnectionBehind) {
    // The stop races with the connecting, and twenty rounds let it land at different moments. With
    // no script queued, a connection that got through stays open until the worker closes it, so
    // one left behind would hold the count above 0.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(start("brief"));
        EXPECT_TRUE(stop("brief"));
    }
    test_support::wait_until([&] { return daemon.open_connections() == 0; });
    EXPECT_TRUE(chunks("brief").empty());
}

TEST_F(LogStreams, ThirtyTwoStreamsAtMost) {
    // No scripts are queued, so the daemon stays silent and the streams keep running; none of them
    // ends early and frees a place.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(start(fmt::format("s{}", i))) << i;
    EXPECT_EQ(command("cmd:log_stream_start", {{"containerId", "c"}, {"streamId", "s32"}, {"tail", 0}}).error().display(),
              "too many log streams");
    // The place is free as soon as the stop has answered: the next start succeeds without a wait.
    EXPECT_TRUE(stop("s5"));
    EXPECT_TRUE(start("s32"));
    for (int i = 0; i <= 32; ++i) {
        if (i != 5) {
            EXPECT_TRUE(stop(fmt::format("s{}", i)));
        }
    }
}

TEST_F(LogStreams, PayloadsAndAMissingEngine) {
    EXPECT_EQ(command("cmd:log_stream_start", {{"containerId", "c"}, {"streamId", "s"}}).error().display(),
              "bad payload: missing field `tail`");
    // The field is present but not an integer. The kind alone is compared, not the wording.
    EXPECT_EQ(command("cmd:log_stream_start", {{"containerId", "c"}, {"streamId", "s"}, {"tail", 1.5}}).error().kind(),
              router::CommandError::Kind::BadPayload);
    EXPECT_EQ(command("cmd:log_stream_stop", json::Value::object()).error().display(),
              "bad payload: missing field `streamId`");
    // The array form holds the three values.
    ASSERT_TRUE(command("cmd:log_stream_start", json::Value::array({"c", "arr", 0})));
    EXPECT_TRUE(stop("arr"));

    // A module state without a client. The start is refused for that before its payload is looked
    // at, or "nonsense" would give a bad payload; a stop needs no engine and simply finds nothing.
    module = std::make_unique<DockerModule>(docker::DockerModuleState{});
    EXPECT_EQ(command("cmd:log_stream_start", json::Value("nonsense")).error().display(), "capability unavailable: docker");
    EXPECT_EQ(json::dump(command("cmd:log_stream_stop", {{"streamId", "s"}}).value()), R"({"stopped":false})");
}

TEST_F(LogStreams, AStreamEndsOnceTheSessionsQueueIsClosed) {
    // A queue whose receiver is closed before the stream starts. The new context replaces the
    // fixture's, so the chunks would go to this queue and not to drain.
    router::OutboundChannel closed = router::make_outbound_queue(runtime.executor());
    closed.receiver.close();
    context = std::make_shared<const router::ModuleContext>(*test_support::make_context(runtime, closed.sender));
    std::atomic<bool> closed_by_worker{false};
    // Sends a head and no output, so the stream has to notice the closed queue without a frame to
    // forward.
    daemon.next([&](LogConnection& c) {
        c.head();
        closed_by_worker = c.wait_closed();
    });
    ASSERT_TRUE(start("orphan"));
    EXPECT_EQ(module->log_streams().size(), 1u);
    test_support::wait_until([&] { return module->log_streams().size() == 0; });
    test_support::wait_until([&] { return closed_by_worker.load(); });
}

// ---------------------------------------------------------------------------
// A real Docker Engine

TEST(RealDockerLogStreams, FollowsAContainerToItsEndAndReportsAnUnknownOne) {
    testing::PrivateDockerd dockerd;
    if (!dockerd.skip_reason().empty()) GTEST_SKIP() << dockerd.skip_reason();
    ASSERT_TRUE(dockerd.import_busybox_image("logstream:1", {}, "CMD [\"/bin/busybox\",\"true\"]"));
    // Names the private daemon on each call, so that no command reaches an engine already running
    // on the host.
    const auto docker = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"docker", "-H", dockerd.docker_host()});
        return testing::run_child(arguments, {.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}});
    };
    // Writes one line to each output stream, with a pause between them longer than the batch
    // interval. The last sleep keeps the container alive a little beyond its second line.
    ASSERT_EQ(docker({"create", "--name", "talker", "--network", "none", "logstream:1", "/bin/busybox", "sh", "-c",
                      "echo one; /bin/busybox sleep 0.8; echo two >&2; /bin/busybox sleep 0.3"})
                  .exit_code,
              0);
    ASSERT_EQ(docker({"start", "talker"}).exit_code, 0);

    test_support::RunningRuntime runtime(2, 1);
    auto channel = router::make_outbound_queue(runtime.executor());
    auto context = std::make_shared<const router::ModuleContext>(*test_support::make_context(runtime, channel.sender));
    test_support::FrameDrain drain(runtime, std::move(channel.receiver));
    docker::DockerModuleState state;
    state.client = docker::DockerClient(dockerd.socket());
    DockerModule module(std::move(state));
    const auto run = [&](json::Value payload) {
        return runtime.run(module.handle("cmd:log_stream_start", std::move(payload), *context));
    };
    // A tail of -1 asks for the log from its beginning, so "one" is delivered even if the
    // container printed it before the stream connected.
    ASSERT_TRUE(run({{"containerId", "talker"}, {"streamId", "live"}, {"tail", -1}}));
    // The start itself succeeds for a container that does not exist; the failure is reported
    // later, in the stream's final chunk.
    ASSERT_TRUE(run({{"containerId", "no-such-container"}, {"streamId", "ghost"}, {"tail", 10}}));

    const auto of_stream = [&](std::string_view id) {
        std::vector<json::Value> found;
        for (const auto& message : drain.messages()) {
            if (message.type == "worker:log_chunk" && message.payload["streamId"] == id) found.push_back(message.payload);
        }
        return found;
    };
    const auto finished = [&](std::string_view id) {
        const auto found = of_stream(id);
        return !found.empty() && found.back().contains("eof");
    };
    test_support::wait_until([&] { return finished("live") && finished("ghost"); });
    std::string text;
    for (const auto& chunk : of_stream("live")) {
        EXPECT_FALSE(chunk.contains("error")) << chunk;
        text += chunk["data"].get<std::string>();
    }
    // Standard output and standard error arrive merged in order of time, with the frame headers
    // removed.
    EXPECT_EQ(text, "one\ntwo\n");
    EXPECT_GE(of_stream("live").size(), 2u) << "the two lines are 800 ms apart";
    const auto ghost = of_stream("ghost");
    ASSERT_EQ(ghost.size(), 1u);
    EXPECT_EQ(ghost[0]["data"], "");
    // Only the worker's own prefix is compared, as the rest is the engine's wording.
    EXPECT_TRUE(ghost[0]["error"].get<std::string>().starts_with("Docker responded with status code 404: "))
        << ghost[0];
    test_support::wait_until([&] { return module.log_streams().size() == 0; });
}

}  // namespace
}  // namespace tamber_worker::containers
