// The enrollment HTTPS client against a TLS server on loopback that answers
// with hand-written responses.
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "enrollment/controller_url.hpp"
#include "enrollment/enroll_http.hpp"
#include "loopback_tls_server.hpp"
#include "support/test_pki.hpp"

namespace tamber_worker {
namespace {

namespace asio = boost::asio;
using testing::LoopbackTlsServer;
using testing::TestCa;
using testing::TlsSocket;
using Result = std::expected<enrollment::HttpResponse, core::WorkerError>;

// Reads one request (head and Content-Length body) and returns it whole.
std::string read_request(TlsSocket& stream) {
    asio::streambuf buffer;
    boost::system::error_code error;
    // read_until may take in bytes past the blank line, so the buffer can already hold part of the
    // body. `head_size` runs up to and including the blank line; consuming that much leaves only
    // body bytes behind.
    const std::size_t head_size = asio::read_until(stream, buffer, "\r\n\r\n", error);
    if (error) {
        return {};
    }
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);
    std::size_t length = 0;
    // Without this header the length stays 0 and nothing more is read. The search is
    // case-sensitive, and 16 is the length of the searched text with its space.
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
    }
    // Only the missing part is read: with 4 bytes of the 11-byte body {"csr":"x"} already
    // buffered, 7 more. Asking for all 11 would wait for bytes the client never sends, and without
    // the check the unsigned subtraction could wrap.
    if (buffer.size() < length) {
        asio::read(stream, buffer, asio::transfer_exactly(length - buffer.size()), error);
    }
    return head + std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
}

// A server that answers every request with `response` and keeps the requests.
struct AnsweringServer {
    explicit AnsweringServer(const TestCa& ca, std::string response)
        : response_(std::move(response)),
          leaf_(ca.issue_server("controller.lan")),
          server_({leaf_.full_chain_pem, leaf_.key_pem, std::nullopt, [this](TlsSocket& stream) {
                       // The request is stored before the response goes out, so a client that
                       // holds its response can count on its request being in the list.
                       std::string request = read_request(stream);
                       {
                           std::lock_guard lock(mutex_);
                           requests_.push_back(std::move(request));
                       }
                       // A client that refuses an oversized response may hang up midway, so errors
                       // of the write and the shutdown are dropped; the tests judge what the
                       // client returns.
                       boost::system::error_code ignored;
                       asio::write(stream, asio::buffer(response_), ignored);
                       stream.shutdown(ignored);
                   }}) {}

    // Call it once the client is done, since it stops the server before it copies the list.
    std::vector<std::string> requests() {
        server_.stop();
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // The order of the members matters, as they are built top down and destroyed bottom up.
    // `server_` comes last because its initializer reads `leaf_` and its handler uses the other
    // three, which must exist before the first connection and outlive the server.
    std::string response_;
    testing::IssuedCert leaf_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    LoopbackTlsServer server_;
};

// Drives one client operation on the calling thread. `io.run()` returns when the context has no
// work left, and by then the completion handler has filled `result`, which is empty until that
// point.
Result run(asio::awaitable<Result> operation) {
    asio::io_context io;
    std::optional<Result> result;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr failure, Result value) {
        // An exception that escapes the coroutine is turned into an ordinary error, so the test
        // fails on its own expectations and shows this text.
        result = failure ? Result(std::unexpected(core::WorkerError::websocket("exception escaped"))) : std::move(value);
    });
    io.run();
    return std::move(*result);
}

// The client is configured from `pin` alone, so a test chooses between a match and a mismatch by
// the CA whose pin it passes.
Result post_to(std::uint16_t port, const std::string& pin, std::string body = R"({"csr":"x"})") {
    auto config = tls::pinned_client_config(pin);
    EXPECT_TRUE(config.has_value());
    return run(enrollment::post_enrollment_json(*config, "127.0.0.1", port, "/enroll", std::move(body)));
}

// The length counts bytes, not characters, so a body with invalid UTF-8 is framed correctly too.
std::string response_with_body(std::string_view status_line, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status_line,
                       body.size(), body);
}

// One CA serves the whole suite, and each server gets its own leaf issued from it. The pointer is
// null outside the suite's set-up and tear-down.
class EnrollmentHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new TestCa(TestCa::create("controller CA")); }
    static void TearDownTestSuite() { delete ca_; }
    static TestCa* ca_;
};
TestCa* EnrollmentHttp::ca_ = nullptr;

TEST_F(EnrollmentHttp, PostsJsonAndReturnsStatusAndBody) {
    // Proxy settings of the environment are never used.
    const char* old_proxy = std::getenv("https_proxy");
    ::setenv("https_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
    // The 409 row shows that an error status is still a result: the caller gets the status and the
    // body, not a WorkerError.
    for (const auto& [status_line, status] :
         std::vector<std::pair<std::string, std::uint16_t>>{{"200 OK", 200}, {"201 Created", 201}, {"409 Conflict", 409}}) {
        AnsweringServer server(*ca_, response_with_body(status_line, R"({"worker_id":"w"})"));
        const Result result = post_to(server.server_.port(), ca_->spki_pin(), R"({"csr":"pem","token":"t"})");
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->status, status);
        EXPECT_EQ(result->body, R"({"worker_id":"w"})");
        const auto requests = server.requests();
        // Exactly one request also shows that the client did not send the POST twice.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].starts_with("POST /enroll HTTP/1.1\r\n")) << requests[0];
        EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
        EXPECT_NE(requests[0].find(fmt::format("Host: 127.0.0.1:{}\r\n", server.server_.port())), std::string::npos);
        EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"csr\":\"pem\",\"token\":\"t\"}"));
    }
    ::unsetenv("HTTPS_PROXY");
    old_proxy ? ::setenv("https_proxy", old_proxy, 1) : ::unsetenv("https_proxy");
}

TEST_F(EnrollmentHttp, ReplacesInvalidUtf8InTheBody) {
    // The two bytes ff and fe can never occur in UTF-8 and become one replacement character each,
    // while the truncated sequence e2 82 becomes a single one. The 12 bytes sent thus come back as
    // 17.
    AnsweringServer server(*ca_, response_with_body("200 OK", "ok \xff\xfe end \xe2\x82"));
    const Result result = post_to(server.server_.port(), ca_->spki_pin());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->body, "ok \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd");
}

TEST_F(EnrollmentHttp, KeepsTheResponseWithinOneMebibyte) {
    // The head as counted: 17 + "OK" + ("Content-Length" + value + 4).
    auto exact = [](std::size_t body_size) {
        const std::string length = std::to_string(body_size);
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", length, std::string(body_size, 'a'));
    };
    // The 17 are the 13 characters up to the reason phrase, the CRLF of that line and the CRLF
    // that ends the head; the 4 are the colon, the space and the header's CRLF. The sum, 44, is
    // also the head's size on the wire. Of 1048576 bytes that leaves 1048532 for the body, a
    // seven-digit length as assumed.
    const std::size_t head = 17 + 2 + 14 + 7 + 4;  // a seven-digit length
    const std::size_t fitting = enrollment::kEnrollmentResponseBudget - head;
    {
        AnsweringServer server(*ca_, exact(fitting));
        const Result result = post_to(server.server_.port(), ca_->spki_pin());
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(result->body.size(), fitting);
    }

    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is hexadecimal: 8000 is 32768 bytes. 32 chunks make exactly 1 MiB of body, so
    // the 33rd passes the limit whatever the head and the framing count for.
    for (int i = 0; i < 33; ++i) {
        chunked += fmt::format("8000\r\n{}\r\n", std::string(0x8000, 'b'));
    }
    chunked += "0\r\n\r\n";
    // The limit has to hold however the size becomes known. The announced 2 MiB must be refused
    // from the header, as no body follows; the chunked and until-close bodies must be counted
    // while they arrive. In the last row the body is empty, so the head alone exceeds the budget.
    const std::vector<std::pair<const char*, std::string>> too_large{
        {"one byte over", exact(fitting + 1)},
        {"announced, never sent", "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n"},
        {"chunked", chunked},
        {"unannounced, until close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(enrollment::kEnrollmentResponseBudget, 'c')},
        {"a huge head", "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(enrollment::kEnrollmentResponseBudget, 'd') +
                            "\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& [what, response] : too_large) {
        AnsweringServer server(*ca_, response);
        const Result result = post_to(server.server_.port(), ca_->spki_pin());
        ASSERT_FALSE(result.has_value()) << what;
        EXPECT_EQ(result.error().display(), "io: enrollment HTTPS response exceeds 1 MiB") << what;
    }
}

TEST_F(EnrollmentHttp, APinMismatchSurfacesAsTlsWithThePinText) {
    AnsweringServer server(*ca_, response_with_body("200 OK", "{}"));
    const TestCa other = TestCa::create("another CA");
    // The server presents a chain from `ca_` while the client pins the other CA, so the handshake
    // fails and the prepared 200 response must not surface.
    const Result result = post_to(server.server_.port(), other.spki_pin());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, core::WorkerError::Kind::Tls);
    EXPECT_EQ(result.error().display(),
              fmt::format("tls: error sending request for url (https://127.0.0.1:{}/enroll): invalid peer "
                          "certificate: SPKI pin not found in server chain",
                          server.server_.port()));
}

TEST_F(EnrollmentHttp, ARefusedConnectionIsAnIoError) {
    std::uint16_t port = 0;
    {
        asio::io_context io;
        // Port 0 lets the system pick a free port. The end of the block closes the acceptor, so
        // nothing listens there when the client connects.
        asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = closed.local_endpoint().port();
    }
    const Result result = post_to(port, ca_->spki_pin());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, core::WorkerError::Kind::Io);
    EXPECT_NE(result.error().display().find("Connection refused"), std::string::npos) << result.error().display();
}

TEST_F(EnrollmentHttp, AControllerThatNeverAnswersTimesOut) {
    const auto leaf = ca_->issue_server("controller.lan");
    LoopbackTlsServer server({leaf.full_chain_pem, leaf.key_pem, std::nullopt, [](TlsSocket& stream) {
                                  read_request(stream);
                                  // Wait for the client to give up.
                                  char byte = 0;
                                  // This read blocks until the client closes. Returning right
                                  // after the request could end the connection first, and the
                                  // client would then report a closed stream instead of a timeout.
                                  boost::system::error_code ignored;
                                  stream.read_some(asio::buffer(&byte, 1), ignored);
                              }});
    auto config = tls::pinned_client_config(ca_->spki_pin());
    ASSERT_TRUE(config.has_value());
    // The client is built directly here to set a 300 ms limit, which `post_to` offers no way to
    // pass.
    const enrollment::EnrollmentHttpClient client(*config, std::chrono::milliseconds(300));
    const Result result = run(client.post("127.0.0.1", server.port(), "/renew", "application/json", "{}"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              fmt::format("io: error sending request for url (https://127.0.0.1:{}/renew): operation timed out",
                          server.port()));
}

TEST_F(EnrollmentHttp, ThePlaceholderAddressFailsWithoutAnyLookup) {
    const auto host_port = enrollment::controller_host_port(enrollment::controller_session_url("ctl:not-a-port"));
    ASSERT_TRUE(host_port.has_value());
    const Result result = post_to(host_port->port, ca_->spki_pin());  // port 0 on loopback
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, core::WorkerError::Kind::Io);

    auto config = tls::pinned_client_config(ca_->spki_pin());
    // An ordinary port replaces the placeholder's 0, so the refusal can only come from the host.
    // The text checked is about the address itself, not a failed name lookup.
    const Result named = run(enrollment::post_enrollment_json(*config, host_port->host, 8443, "/enroll", "{}"));
    ASSERT_FALSE(named.has_value());
    EXPECT_NE(named.error().display().find("is not a usable controller address"), std::string::npos)
        << named.error().display();
}

TEST(MapHttpError, TheFirstMatchingRuleDecides) {
    using Cause = enrollment::HttpFailure::Cause;
    struct Case {
        enrollment::HttpFailure failure;
        core::WorkerError::Kind kind;
        std::string text;
    };
    // The rows pair causes to show which one wins. A timeout beats an oversized response, which
    // beats TLS, which beats plain I/O, wherever each stands in the list; what matches nothing
    // becomes WebSocket. The text joins the message and its causes with ": ", except that an
    // oversized response replaces it whole. A pin failure is recognised by its wording even under
    // `Cause::Other`.
    const std::vector<Case> cases{
        {{"request", false, {{Cause::TooLarge, "head"}, {Cause::Timeout, "slow"}}}, core::WorkerError::Kind::Io,
         "request: head: slow"},
        {{"request", false, {{Cause::Tls, "alert"}, {Cause::TooLarge, "head"}}}, core::WorkerError::Kind::Io,
         std::string(enrollment::kResponseTooLarge)},
        {{"builder error", true, {}}, core::WorkerError::Kind::Tls, "builder error"},
        {{"request", false, {{Cause::Io, "reset"}, {Cause::Tls, "bad record"}}}, core::WorkerError::Kind::Tls,
         "request: reset: bad record"},
        {{"request", false, {{Cause::Other, "SPKI pin not found in server chain"}}}, core::WorkerError::Kind::Tls,
         "request: SPKI pin not found in server chain"},
        {{"request", false, {{Cause::Other, "client"}, {Cause::Io, "Connection refused"}}}, core::WorkerError::Kind::Io,
         "request: client: Connection refused"},
        {{"request", false, {{Cause::Other, "bad status line"}}}, core::WorkerError::Kind::WebSocket,
         "request: bad status line"},
    };
    for (const Case& c : cases) {
        const core::WorkerError error = enrollment::map_http_error(c.failure);
        EXPECT_EQ(error.kind, c.kind) << c.text;
        // `text` is compared without the kind's prefix, such as "io: ", which `display()` shows in
        // the tests above.
        EXPECT_EQ(error.text, c.text);
    }
}

}  // namespace
}  // namespace tamber_worker
