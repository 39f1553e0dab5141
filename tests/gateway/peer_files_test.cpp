// The model transfer listener against curl as the peer: files of a real hub
// layout, the range table, refusals, session limits, pacing, and a link swapped
// while requests run.
#include <atomic>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "gateway/admission.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/transfer_bench.hpp"

namespace tamber_worker::gateway_test {
namespace {

const std::string kNotFound = R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})";
const std::string kUnauthorized =
    R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})";
const std::string kForbidden =
    R"({"error":{"message":"peer file serving is forbidden","type":"gateway_error","code":"forbidden"}})";

std::vector<std::string> bearer(const std::string& grant) { return {"-H", "Authorization: Bearer " + grant}; }

std::string bytes_of(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return content;
}

TEST(PeerFiles, ServesSnapshotFilesWholeAndByRange) {
    TransferBench bench;
    const std::string big = bytes_of(3 * 1024 * 1024 + 17, 3);
    bench.repo().add_linked_file("model.safetensors", big);
    bench.repo().add_linked_file("dir/ten.bin", "0123456789");
    bench.repo().add_plain_file("empty.bin", "");
    bench.start();
    const std::string grant = mint_models_grant();

    auto whole = curl_get(bench.file_url("model.safetensors"), bearer(grant));
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(whole.body == big) << "the file differs from the cached one";
    EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
    EXPECT_EQ(whole.headers.count("content-type"), 0u);

    struct Case {
        const char* file;
        std::string range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"dir/ten.bin", "bytes=0-4", 206, "bytes 0-4/10", "01234"},
        {"dir/ten.bin", "bytes=5-", 206, "bytes 5-9/10", "56789"},
        {"dir/ten.bin", "bytes=-3", 206, "bytes 7-9/10", "789"},
        {"dir/ten.bin", "bytes=-20", 206, "bytes 0-9/10", "0123456789"},
        {"dir/ten.bin", "bytes=9-100", 206, "bytes 9-9/10", "9"},
        {"dir/ten.bin", "bytes=+2-+3", 206, "bytes 2-3/10", "23"},
        {"dir/ten.bin", "bytes=10-", 416, "bytes */10", ""},
        {"dir/ten.bin", "bytes=4-2", 416, "bytes */10", ""},
        {"dir/ten.bin", "bytes=-0", 416, "bytes */10", ""},
        {"dir/ten.bin", "bytes=0-1,3-4", 416, "bytes */10", ""},
        {"dir/ten.bin", "bytes=-", 416, "bytes */10", ""},
        {"dir/ten.bin", "items=0-1", 416, "bytes */10", ""},
        {"empty.bin", "", 200, "", ""},
        {"empty.bin", "bytes=0-", 416, "bytes */0", ""},
        {"empty.bin", "bytes=-1", 416, "bytes */0", ""},
    };
    for (const Case& sample : cases) {
        auto extra = bearer(grant);
        if (!sample.range.empty()) {
            extra.push_back("-H");
            extra.push_back("Range: " + sample.range);
        }
        auto got = curl_get(bench.file_url(sample.file), extra);
        SCOPED_TRACE(fmt::format("{} {}", sample.file, sample.range));
        EXPECT_EQ(got.status, sample.status);
        if (sample.status == 416) {
            EXPECT_EQ(got.headers["content-type"], "application/json");
            EXPECT_EQ(got.body, R"({"error":{"message":"invalid byte range","type":"gateway_error","code":"range_not_satisfiable"}})");
        } else {
            EXPECT_EQ(got.body, sample.body);
            EXPECT_EQ(got.headers["content-length"], std::to_string(sample.body.size()));
        }
        if (sample.content_range.empty()) {
            EXPECT_EQ(got.headers.count("content-range"), 0u);
        } else {
            EXPECT_EQ(got.headers["content-range"], sample.content_range);
        }
    }

    // Keep-alive: several ranges over one connection, each answered in full.
    auto two = curl_get(bench.file_url("dir/ten.bin"),
                        {"-H", "Authorization: Bearer " + grant, "-H", "Range: bytes=0-1", "--next", "-H",
                         "Authorization: Bearer " + grant, "-H", "Range: bytes=8-9", bench.file_url("dir/ten.bin")});
    EXPECT_EQ(two.body, "0189");
}

TEST(PeerFiles, RefusalsAnswerWithTheSameFixedBodies) {
    TransferBench bench;
    bench.repo().add_linked_file("w.bin", "weights");
    test_support::write_text_file(bench.root() / "outside.txt", "secret");
    std::filesystem::create_symlink(bench.root() / "outside.txt", bench.repo().snapshot() / "escape");
    std::filesystem::create_symlink("../../../../../outside.txt", bench.repo().snapshot() / "escape-relative");
    std::filesystem::create_directories(bench.repo().snapshot() / "sub");
    test_support::HubRepo other(bench.hub(), "models--org--other", std::string(kRevision));
    other.add_plain_file("w.bin", "other weights");
    bench.start();
    const std::string grant = mint_models_grant();

    // The probe needs no token; only GET answers it.
    auto probe = curl_get(bench.url("/__tmbr_model_transfer_probe__"));
    EXPECT_EQ(probe.status, 204u);
    EXPECT_EQ(probe.body, "");
    EXPECT_EQ(curl_get(bench.url("/__tmbr_model_transfer_probe__"), {"-X", "POST"}).body, kNotFound);

    const std::string payload_base = fmt::format(R"("destNodeId":"d","kind":"models","hfRepo":"org/model","revision":"{}")", kRevision);
    const std::vector<std::pair<const char*, std::vector<std::string>>> unauthorized = {
        {"no token", {}},
        {"basic scheme", {"-H", "Authorization: Basic YTpi"}},
        {"garbage", bearer("not-a-grant")},
        {"wrong key", bearer(mint_grant_text("other-key", fmt::format(R"({{"sourceNodeId":"{}",{},"expiresAt":{}}})", kSourceNode, payload_base, now_ms() + 60000)))},
        {"expired", bearer(mint_grant_text(kTransferToken, fmt::format(R"({{"sourceNodeId":"{}",{},"expiresAt":{}}})", kSourceNode, payload_base, now_ms() - 1)))},
        {"other source", bearer(mint_grant_text(kTransferToken, fmt::format(R"({{"sourceNodeId":"x",{},"expiresAt":{}}})", payload_base, now_ms() + 60000)))},
        {"padded", bearer(grant + "=")},
    };
    for (const auto& [name, extra] : unauthorized) {
        auto got = curl_get(bench.file_url("w.bin"), extra);
        EXPECT_EQ(got.status, 401u) << name;
        EXPECT_EQ(got.body, kUnauthorized) << name;
    }

    const std::vector<std::pair<std::string, std::string>> forbidden = {
        {"encoded slash", bench.file_url("sub%2Fw.bin")},
        {"encoded backslash", bench.file_url("sub%5Cw.bin")},
        {"dot dot", bench.url("/files/models/models--org--model/%2E%2E/w.bin")},
        {"empty segment", bench.url("/files/models/models--org--model//w.bin")},
        {"trailing slash", bench.url("/files/models/models--org--model/w.bin/")},
        {"NUL", bench.file_url("w%00.bin")},
        {"invalid UTF-8", bench.file_url("w%FF.bin")},
        {"absolute link out", bench.file_url("escape")},
        {"relative link out", bench.file_url("escape-relative")},
        {"another repository", bench.url("/files/models/models--org--other/w.bin")},
        {"a directory", bench.file_url("sub")},
    };
    for (const auto& [name, url] : forbidden) {
        auto got = curl_get(url, {"--path-as-is", "-H", "Authorization: Bearer " + grant});
        EXPECT_EQ(got.status, 403u) << name;
        EXPECT_EQ(got.body, kForbidden) << name;
    }
    auto registry = curl_get(bench.file_url("w.bin"), bearer(mint_models_grant("node-dst", "registry")));
    EXPECT_EQ(registry.status, 403u);

    const std::vector<std::pair<std::string, std::string>> not_found = {
        {"missing file", bench.file_url("nope.bin")},
        {"one segment", bench.url("/files/models/models--org--model")},
        {"not under files", bench.url("/other/models--org--model/w.bin")},
    };
    for (const auto& [name, url] : not_found) {
        auto got = curl_get(url, bearer(grant));
        EXPECT_EQ(got.status, 404u) << name;
        EXPECT_EQ(got.body, kNotFound) << name;
    }
    EXPECT_EQ(curl_get(bench.file_url("w.bin"), {"-I", "-H", "Authorization: Bearer " + grant}).status, 404u);

    // Peer serving switched off, or the node rented out: every file is refused.
    for (const char* extra : {R"(,"peerServe":{"enabled":false})", R"(,"externalRental":true)"}) {
        bench.write_manifest(extra);
        EXPECT_EQ(curl_get(bench.file_url("w.bin"), bearer(grant)).status, 403u) << extra;
    }
    test_support::write_text_file(bench.manifest(), "{not json");
    EXPECT_EQ(curl_get(bench.file_url("w.bin"), bearer(grant)).status, 403u);
    bench.write_manifest("");
    EXPECT_EQ(curl_get(bench.file_url("w.bin"), bearer(grant)).body, "weights");
}

// A link swapped between a blob of the repository and a file outside it,
// as fast as possible while requests run: every answer is the blob or the
// refusal, never the outside file, and never "not found" for a link that is
// there all along. Which states the requests meet is up to the scheduler (on
// one processor it may be the outside ones only), so the blob is asked for
// once more after the swapping.
TEST(PeerFiles, ALinkSwappedInDuringRequestsNeverLeadsOutside) {
    TransferBench bench;
    bench.repo().add_linked_file("blob-target", "inside");
    test_support::write_text_file(bench.root() / "outside.txt", "OUTSIDE");
    const auto snapshot = bench.repo().snapshot();
    std::filesystem::create_symlink("../../blobs/" + test_support::sha256_hex("inside"), snapshot / "inside-link");
    std::filesystem::create_symlink(bench.root() / "outside.txt", snapshot / "outside-link");
    std::filesystem::create_symlink("../../../../../outside.txt", snapshot / "outside-relative");
    std::filesystem::copy_symlink(snapshot / "inside-link", snapshot / "swapped");
    bench.start();

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> swaps{0};
    std::thread swapper([&] {
        const char* replacements[] = {"outside-link", "inside-link", "outside-relative", "inside-link"};
        unsigned i = 0;
        while (!done.load()) {
            const auto temp = snapshot / ".swap";
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            std::filesystem::copy_symlink(snapshot / replacements[i++ % 4], temp, ignored);
            std::filesystem::rename(temp, snapshot / "swapped", ignored);
            ++swaps;
        }
    });
    test_support::wait_until([&] { return swaps.load() > 100; });
    const std::string grant = mint_models_grant();
    std::vector<std::string> extra = bearer(grant);
    for (int i = 0; i < 150; ++i) {
        extra.push_back("--next");
        extra.push_back("-H");
        extra.push_back("Authorization: Bearer " + grant);
        extra.push_back(bench.file_url("swapped"));
    }
    auto got = curl_get(bench.file_url("swapped"), extra);
    done.store(true);
    swapper.join();
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.body.find("OUTSIDE"), std::string::npos);
    std::size_t served = 0;
    std::size_t refused = 0;
    std::string_view rest = got.body;
    while (!rest.empty()) {
        if (rest.starts_with("inside")) {
            rest.remove_prefix(6);
            ++served;
        } else if (rest.starts_with(kForbidden)) {
            rest.remove_prefix(kForbidden.size());
            ++refused;
        } else {
            break;
        }
    }
    EXPECT_EQ(served + refused, 151u) << "after " << served << " served and " << refused << " refused: "
                                      << rest.substr(0, 400);

    std::filesystem::copy_symlink(snapshot / "inside-link", snapshot / ".swap");
    std::filesystem::rename(snapshot / ".swap", snapshot / "swapped");
    EXPECT_EQ(curl_get(bench.file_url("swapped"), bearer(grant)).body, "inside");
}

// Renames anywhere on the machine make the kernel ask for another try at a
// ".." of the snapshot's links into blobs/; a host that stages models renames
// all the time, and every request must still be served.
TEST(PeerFiles, LinkedFilesAreServedWhileRenamesRunElsewhere) {
    TransferBench bench;
    const std::string top = bytes_of(4096, 5);
    const std::string nested = bytes_of(2048, 6);
    bench.repo().add_linked_file("model.safetensors", top);
    bench.repo().add_linked_file("sub/dir/part.bin", nested);
    const auto elsewhere = bench.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    test_support::write_text_file(elsewhere / "a", "x");
    bench.start();

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> renames{0};
    std::thread renamer([&] {
        while (!done.load()) {
            std::filesystem::rename(elsewhere / "a", elsewhere / "b");
            std::filesystem::rename(elsewhere / "b", elsewhere / "a");
            renames += 2;
        }
    });
    test_support::wait_until([&] { return renames.load() > 1000; });

    const std::string grant = mint_models_grant();
    constexpr int kRequests = 200;
    std::vector<std::string> extra;
    std::string expected;
    for (int i = 0; i < kRequests; ++i) {
        const bool deep = i % 2 == 1;
        const std::string& content = deep ? nested : top;
        const std::size_t first = static_cast<std::size_t>(i * 7) % (content.size() - 16);
        if (i > 0) {
            // Options end at --next: each request dumps its own head.
            extra.insert(extra.end(), {"--next", "-sS", "-D", "/dev/stderr",
                                       bench.file_url(deep ? "sub/dir/part.bin" : "model.safetensors")});
        }
        extra.insert(extra.end(), {"-H", "Authorization: Bearer " + grant, "-H",
                                   fmt::format("Range: bytes={}-{}", first, first + 15)});
        expected += content.substr(first, 16);
    }
    auto got = curl_get(bench.file_url("model.safetensors"), extra);
    done.store(true);
    renamer.join();

    std::size_t partial = 0;
    for (std::size_t at = got.trace.find("HTTP/1.1 206"); at != std::string::npos;
         at = got.trace.find("HTTP/1.1 206", at + 1)) {
        ++partial;
    }
    EXPECT_EQ(partial, static_cast<std::size_t>(kRequests)) << got.trace.substr(0, 2000);
    EXPECT_TRUE(got.body == expected) << got.body.substr(0, 400);
    EXPECT_GT(renames.load(), 1000u);
}

TEST(PeerFiles, SessionLimitPacingAndAbortedBodies) {
    TransferBench bench(R"(,"peerServe":{"aggregateMiBps":1,"maxSessions":2})");
    const std::string three_mib = bytes_of(3 * 1024 * 1024, 9);
    const auto blob_link = bench.repo().add_linked_file("slow.bin", three_mib);
    bench.repo().add_linked_file("small.bin", "small");
    bench.start();

    // Two transfers of distinct destinations share the 1 MiB/s cap: together about 6 s.
    const auto& counters = *gateway::model_transfer_counters();
    const std::string grant_a = mint_models_grant("dest-a");
    const std::string grant_b = mint_models_grant("dest-b");
    const std::string grant_c = mint_models_grant("dest-c");
    const auto started = std::chrono::steady_clock::now();
    CurlResult first;
    std::thread one([&] { first = curl_get(bench.file_url("slow.bin"), bearer(grant_a)); });
    CurlResult second;
    std::thread two([&] { second = curl_get(bench.file_url("slow.bin"), bearer(grant_b)); });
    test_support::wait_until([&] { return counters.active_connections.load() >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A third destination while two sessions run: refused; one of the two keys: admitted.
    auto third = curl_get(bench.file_url("small.bin"), bearer(grant_c));
    EXPECT_EQ(third.status, 429u);
    EXPECT_EQ(third.headers["retry-after"], "1");
    EXPECT_EQ(third.body,
              R"({"error":{"message":"another peer transfer session is active","type":"gateway_error","code":"too_many_requests"}})");
    EXPECT_EQ(curl_get(bench.file_url("small.bin"), bearer(grant_a)).status, 200u);
    one.join();
    two.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(first.body == three_mib && second.body == three_mib);
    EXPECT_GT(seconds, 5.0);
    EXPECT_LT(seconds, 20.0);

    // A client that goes away mid-file frees its session slot.
    auto gone = curl_get(bench.file_url("slow.bin"), {"-H", "Authorization: Bearer " + mint_models_grant("dest-d"), "--max-time", "1"});
    EXPECT_NE(gone.exit_code, 0);
    auto gone2 = curl_get(bench.file_url("slow.bin"), {"-H", "Authorization: Bearer " + mint_models_grant("dest-e"), "--max-time", "1"});
    EXPECT_NE(gone2.exit_code, 0);
    test_support::wait_until([&] { return curl_get(bench.file_url("small.bin"), bearer(mint_models_grant("dest-f"))).status == 200; });

    // A file that shrinks while it is sent: the connection ends short of the
    // announced length, so the peer sees a failed transfer, not a short file.
    CurlResult shrunk;
    const std::string grant_g = mint_models_grant("dest-g");
    std::thread reader([&] { shrunk = curl_get(bench.file_url("slow.bin"), bearer(grant_g)); });
    test_support::wait_until([&] { return counters.active_connections.load() >= 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto blob = std::filesystem::canonical(blob_link);
    std::filesystem::resize_file(blob, 1024 * 1024 + 5);
    reader.join();
    EXPECT_NE(shrunk.exit_code, 0);
    EXPECT_EQ(shrunk.headers["content-length"], std::to_string(three_mib.size()));
}

TEST(PeerFiles, Http2PrefaceAndIdleClientsGetNoAnswer) {
    TransferBench bench;
    bench.start();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), bench.port()});
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(preface));
    std::string reply;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), error);
    EXPECT_EQ(error, boost::asio::error::eof);
    EXPECT_EQ(reply, "");
}

TEST(PeerFiles, ListenerWaitsForItsTokenAndRestartsCleanly) {
    TransferBench bench;
    bench.start(false);
    test_support::write_text_file(bench.identity_dir() / "model_transfer_token", "  \n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gateway::read_listener_state(bench.port()).state, "waiting_for_credentials");
    EXPECT_EQ(gateway::read_listener_state(bench.port()).bound_port, std::nullopt);
    test_support::write_text_file(bench.identity_dir() / "model_transfer_token", std::string(kTransferToken));
    test_support::wait_until([&] { return gateway::read_listener_state(bench.port()).state == "ready"; });
    EXPECT_EQ(gateway::read_listener_state(bench.port()).bound_port, bench.port());
    bench.repo().add_plain_file("a.bin", "A");
    EXPECT_EQ(curl_get(bench.file_url("a.bin"), bearer(mint_models_grant())).body, "A");

    // A rotated token takes over at the watcher's next pass; the old one stops working.
    test_support::write_text_file(bench.identity_dir() / "model_transfer_token", "rotated-token");
    const std::string rotated = mint_grant_text(
        "rotated-token", fmt::format(R"({{"sourceNodeId":"{}","destNodeId":"d","kind":"models","hfRepo":"org/model","revision":"{}","expiresAt":{}}})",
                                     kSourceNode, kRevision, now_ms() + 60000));
    test_support::wait_until([&] { return curl_get(bench.file_url("a.bin"), bearer(rotated)).status == 200; });
    EXPECT_EQ(curl_get(bench.file_url("a.bin"), bearer(mint_models_grant())).status, 401u);

    // Stopped: the port closes; started again: it serves with the current token.
    bench.stop();
    EXPECT_NE(curl_get(bench.url("/__tmbr_model_transfer_probe__")).exit_code, 0);
    bench.start(false);
    test_support::wait_until([&] { return curl_get(bench.file_url("a.bin"), bearer(rotated)).status == 200; });
}

}  // namespace
}  // namespace tamber_worker::gateway_test
