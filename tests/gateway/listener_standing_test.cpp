// What a listener's port and admission hold for the clients that count on
// them: no other socket joins a listener's port, whatever it asks for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/admission.hpp"
#include "gateway/admission_clients.hpp"
#include "gateway/gateway_bench.hpp"
#include "gateway/ports.hpp"
#include "gateway/transfer_bench.hpp"

namespace tamber_worker::gateway_test {
namespace {

// The errno of binding a fresh socket with `reuse_address` and
// `reuse_port` to `address`:`port`; 0 when it bound (and it is closed).
int bind_error(std::string_view address, std::uint16_t port, bool reuse_address, bool reuse_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(address).c_str(), &local.sin_addr);
    const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Another process of the same user (root, as in a container on the host's
// network) binds the listener's port, on every address and with every way of
// asking to share it: EADDRINUSE each time, as beside a listener of one
// queue; and the listener serves on.
void expect_port_kept(std::uint16_t port, std::string_view listener, const std::function<bool()>& served) {
    struct Way {
        bool reuse_address;
        bool reuse_port;
    };
    for (const std::string_view address : {"0.0.0.0", "127.0.0.1"}) {
        for (const Way way : {Way{true, true}, Way{false, true}, Way{true, false}, Way{false, false}}) {
            const int error = bind_error(address, port, way.reuse_address, way.reuse_port);
            EXPECT_EQ(error, EADDRINUSE) << listener << " " << address << ":" << port << " SO_REUSEADDR "
                                         << way.reuse_address << " SO_REUSEPORT " << way.reuse_port << ": "
                                         << (error == 0 ? "bound" : std::strerror(error));
        }
    }
    EXPECT_TRUE(served()) << listener;
}

TEST(ListenerAdmission, NoOtherSocketJoinsAListenersPort) {
    {
        GatewayBench bench;
        bench.start();
        test_support::wait_until([&] { return gateway::gateway_bound_port() == bench.port(); });
        const auto tls = admission_tls_client();
        expect_port_kept(bench.port(), "data gateway", [&] {
            AdmissionLink link("127.0.0.5", bench.port(), tls.get());
            const std::string models = fmt::format("/engine/{}/v1/models", bench.engine().port());
            return link.handshake() &&
                   link.send(admission_request(models, fmt::format("Authorization: Bearer {}\r\n", kDataToken), true)) &&
                   link.read_answer().status == 200;
        });
    }
    {
        TransferBench bench;
        bench.start();
        expect_port_kept(bench.port(), "model transfer listener", [&] {
            AdmissionLink link("127.0.0.6", bench.port());
            return link.send(admission_request("/__tmbr_model_transfer_probe__", "", true)) &&
                   link.read_answer().status == 204;
        });
    }
}

}  // namespace
}  // namespace tamber_worker::gateway_test
