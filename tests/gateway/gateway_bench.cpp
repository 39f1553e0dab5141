/*
 * Runs a data gateway against a small HTTP engine of its own so that tests can send real TLS
 * requests through it. The engine accepts connections on a loopback port with blocking calls,
 * gives each connection a thread, notes every request it reads in full and picks its answer by
 * target. The bench writes credentials and a manifest into a temporary directory, registers the
 * engine's port as a route, and on start spawns the gateway with short timings. Settings must be
 * made before start. Teardown runs the other way: the gateway ends first, then the route goes,
 * then the engine's threads are joined.
 */
#include "gateway/gateway_bench.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/read_until.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "engine/routes.hpp"
#include "node/identity.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/ports.hpp"

namespace tamber_worker::gateway_test {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWorkload = "gateway-test-engine";

// Searches a lower-cased copy but cuts the value from the original, which works because lowering
// keeps every offset. `name` must therefore be given in lower case. The leading line break and the
// colon keep "host" from matching the request line or "x-host". The first match wins, and an
// absent field gives the same empty string as an empty one.
std::string header_value(const std::string& head, std::string_view name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return "";
    // Skips the line break (2), the name and the colon (1): for "host" that is 7 characters past
    // `at`.
    const auto start = at + 3 + name.size();
    const auto end = lower.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    return value;
}

}  // namespace

// Port 0 lets the system choose a free one, which is read back before the accept thread starts.
// `io_` is never run, since all its sockets are used with blocking calls.
StandInEngine::StandInEngine() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
        for (;;) {
            asio::ip::tcp::socket socket(io_);
            boost::system::error_code error;
            acceptor_.accept(socket, error);
            // The destructor wakes this accept with a connection of its own, so a successful
            // accept may still mean the end.
            if (error || stopping_) return;
            handlers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    });
}

// The order matters: the flag is set before the wake-up connection, and held answers are released
// before any join. The accept thread is joined first because it alone adds to `handlers_`. A
// handler returns once its read or write fails, so clients must have closed their connections or
// this waits for them.
StandInEngine::~StandInEngine() {
    stopping_ = true;
    release_second_event();
    boost::system::error_code ignored;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (auto& handler : handlers_) handler.join();
}

void StandInEngine::release_second_event() {
    {
        // Changing the flag under the mutex keeps a waiter from missing the notice between its
        // check and its sleep. The flag is never reset, so later "/sse" and "/silent" requests no
        // longer wait.
        const std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_cv_.notify_all();
}

std::vector<std::string> StandInEngine::take_requests() {
    const std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
}

// Answers requests one after another on a kept connection. `buffer` outlives each round because a
// read may bring in bytes beyond the head, which belong to the body or the next request.
void StandInEngine::serve(asio::ip::tcp::socket socket) {
    boost::system::error_code error;
    asio::streambuf buffer;
    for (;;) {
        const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n", error);
        if (error) return;
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
        buffer.consume(head_size);
        const std::string length_text = header_value(head, "content-length");
        const std::size_t length = length_text.empty() ? 0 : std::stoull(length_text);
        // Reads only what is still lacking: with a length of 10 and 4 bytes buffered, 6 more.
        if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), error);
        if (error) return;
        buffer.consume(length);
        // Takes what stands between the first two spaces: in "GET /sse HTTP/1.1" they are at 3 and
        // 8, so 4 characters from 4 on, "/sse".
        const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
        {
            // Noted before the answer, so a test can see a request whose answer is still held
            // back.
            const std::lock_guard lock(mutex_);
            requests_.push_back(head.substr(0, head.find(' ')) + " " + target);
        }

        if (target == "/sse") {
            std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Engine: yes\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n";
            const std::string one = "data: one\n\n";
            // Each event is one chunk with its size in hex: "data: one" and two line ends make 11
            // bytes, so "b".
            start += fmt::format("{:x}\r\n{}\r\n", one.size(), one);
            asio::write(socket, asio::buffer(start), error);
            std::unique_lock lock(mutex_);
            // The wait gives up the mutex while it sleeps. After 15 seconds without a release it
            // records the timeout and answers anyway, so a failing test does not hang here.
            if (!released_cv_.wait_for(lock, std::chrono::seconds(15), [this] { return released_; })) timed_out_ = true;
            lock.unlock();
            const std::string two = "data: two\n\n";
            // The zero-sized chunk ends the body, which leaves the connection usable for another
            // request.
            asio::write(socket, asio::buffer(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", two.size(), two)), error);
            if (error) return;
            continue;
        }
        if (target.starts_with("/sized/metrics?bytes=")) {
            // Sent chunked, in pieces of 64 KiB, as an exporter streams its figures.
            const std::size_t size = std::stoull(target.substr(target.find('=') + 1));
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
            // For 100000 bytes this makes chunks of 65536 ("10000") and 34464 ("86a0"). A size of
            // 0 leaves just the closing chunk.
            for (std::size_t sent = 0; sent < size;) {
                const std::size_t piece = std::min<std::size_t>(size - sent, 64 * 1024);
                reply += fmt::format("{:x}\r\n", piece);
                reply.append(piece, 'm');
                reply += "\r\n";
                sent += piece;
            }
            reply += "0\r\n\r\n";
            asio::write(socket, asio::buffer(reply), error);
            if (error) return;
            continue;
        }
        // Only delays: once released or timed out, it goes on to the ordinary JSON answer below.
        if (target == "/silent" || target == "/silent/metrics") {
            std::unique_lock lock(mutex_);
            if (!released_cv_.wait_for(lock, std::chrono::seconds(15), [this] { return released_; })) timed_out_ = true;
        }
        std::string body;
        if (target.starts_with("/echo")) {
            // "contentLength" repeats the field's text and "bytes" the number read from it, so a
            // request without the field shows "" and 0.
            body = fmt::format(R"({{"target":"{}","host":"{}","authorization":"{}","contentLength":"{}","expect":"{}","custom":"{}","bytes":{}}})",
                               target, header_value(head, "host"), header_value(head, "authorization"), length_text,
                               header_value(head, "expect"), header_value(head, "x-custom"), length);
        } else {
            body = R"({"object":"list","data":[]})";
        }
        const std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nKeep-Alive: timeout=5\r\n\r\n{}",
            body.size(), body);
        asio::write(socket, asio::buffer(reply), error);
        if (error) return;
    }
}

GatewayBench::GatewayBench()
    : worker_ca_(testing::TestCa::create("worker CA")),
      controller_ca_(testing::TestCa::create("controller CA")),
      port_(test_support::unused_loopback_port()) {
    write_worker_identity(worker_ca_);
    write_gateway_files(controller_ca_, kDataToken);
    test_support::write_text_file(identity_dir() / "metrics_scrape_token", std::string(kScrapeToken));
    test_support::write_text_file(root_ / "manifest.json", R"({"image":"x","dataRoot":"/tmp"})");
    // `engine_` is a member, so it already listens and knows its port when this body runs.
    engine::lock_engine_routes().insert(engine_.port(), {std::string(kWorkload), "127.0.0.1"});
}

// The gateway must have ended before `engine_` is destroyed, since the engine's handlers wait for
// their connections to close.
GatewayBench::~GatewayBench() {
    stop();
    engine::unregister_engine_routes(kWorkload);
    ::unsetenv("TMBR_DATA_PORT");
}

void GatewayBench::write_worker_identity(const testing::TestCa& ca) const {
    const auto leaf = ca.issue("node-src");
    node::IdentityFiles files;
    files.key_pem = leaf.key_pem;
    files.cert_pem = leaf.cert_pem;
    files.ca_pem = ca.cert_pem();
    files.meta = {std::string(kSourceNode), "org", "worker", "2099-01-01T00:00:00Z", ca.spki_pin(),
                  "wss://127.0.0.1:1/ws/worker"};
    // A failed assertion returns from this function only; the constructor would carry on.
    ASSERT_TRUE(node::write_identity_files(identity_dir(), files));
}

void GatewayBench::write_gateway_files(const testing::TestCa& server_ca, std::string_view token) const {
    const auto server = server_ca.issue_server("localhost");
    test_support::write_text_file(identity_dir() / "data_gateway_key.pem", server.key_pem);
    test_support::write_text_file(identity_dir() / "data_gateway_cert.pem", server.chain_pem);
    // The line end makes the file differ from the bare token by one byte.
    test_support::write_text_file(identity_dir() / "data_token", std::string(token) + "\n");
}

// The handle is emptied at the end, so the destructor can call this again after a test did, or
// when the gateway was never started.
void GatewayBench::stop() {
    gateway_.abort();
    if (gateway_.valid()) runtime_.run(gateway_.wait());
    gateway_ = core::TaskHandle();
}

std::string GatewayBench::url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

std::string GatewayBench::engine_url(std::string_view tail) const {
    return url(fmt::format("/engine/{}{}", engine_.port(), tail));
}

std::vector<std::string> GatewayBench::tls_args(const testing::IssuedCert* client, const testing::TestCa* server_ca) const {
    // Named by the CA's address, so arguments made for different CAs do not overwrite each other's
    // trust file.
    const auto ca_file = root_ / fmt::format("trust-{}.pem", reinterpret_cast<std::uintptr_t>(server_ca));
    test_support::write_text_file(ca_file, (server_ca != nullptr ? server_ca : &controller_ca_)->cert_pem());
    std::vector<std::string> args = {"--cacert", ca_file.string()};
    if (client != nullptr) {
        // Shared by all calls, so each client certificate gets files of its own and earlier
        // arguments stay valid.
        static std::atomic<int> serial{0};
        const auto files = client->write_to(root_.path(), fmt::format("client-{}", serial++));
        for (std::string arg : {std::string("--cert"), files.cert.string(), std::string("--key"), files.key.string()}) args.push_back(std::move(arg));
    }
    return args;
}

testing::IssuedCert GatewayBench::client_cert(std::vector<std::string> uris, const testing::TestCa* ca) const {
    testing::LeafOptions options;
    options.server_auth = false;
    options.client_auth = true;
    options.uris = std::move(uris);
    return (ca != nullptr ? ca : &worker_ca_)->issue("client", options);
}

// The port travels in the process-wide environment, so it is set before the gateway is spawned.
void GatewayBench::start(std::shared_ptr<gateway::RegistryHandler> registry) {
    ::setenv("TMBR_DATA_PORT", std::to_string(port_).c_str(), 1);
    gateway::DataGatewayOptions options;
    options.blocking = &runtime_.blocking();
    options.registry = std::move(registry);
    // Both functions hold their own copy of the path and do not refer back to the bench.
    options.identity_dir = [dir = identity_dir()] { return dir; };
    options.manifest_path = [path = root_ / "manifest.json"] { return path; };
    options.credential_poll = std::chrono::milliseconds(100);
    options.restart_pause = std::chrono::milliseconds(200);
    options.reload_period = std::chrono::milliseconds(200);
    options.handshake_timeout = std::chrono::seconds(1);
    options.connection_threads = connection_threads_;
    if (body_total_timeout_) options.body_total_timeout = *body_total_timeout_;
    if (scrape_answer_time_) options.scrape_answer_time = *scrape_answer_time_;
    // Comes after the defaults above because the limits' handshake time must replace the one
    // second set there.
    if (limits_) {
        options.limits = limits_;
        options.handshake_timeout = limits_->handshake_timeout;
        options.header_timeout = limits_->header_timeout;
    }
    gateway_ = core::spawn_task(runtime_.executor(), "test data gateway", gateway::run_data_gateway(std::move(options)));
}

}  // namespace tamber_worker::gateway_test
