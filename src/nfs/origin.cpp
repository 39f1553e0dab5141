#include "nfs/origin.hpp"

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "nfs/libnfs_client.hpp"

namespace tamber_worker::nfs {
namespace {

std::mutex& client_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<NfsOriginClient>& client_slot() {
    static std::shared_ptr<NfsOriginClient> client = make_libnfs_client();
    return client;
}

std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

std::shared_ptr<NfsOriginClient> origin_client() {
    const std::lock_guard lock(client_mutex());
    return client_slot();
}

void install_origin_client(std::shared_ptr<NfsOriginClient> client) {
    const std::lock_guard lock(client_mutex());
    client_slot() = client ? std::move(client) : make_libnfs_client();
}

std::string origin_label(const NfsOrigin& origin) {
    const std::string_view export_path = trim_slashes(origin.export_path);
    if (origin.subpath) return fmt::format("nfs://{}/{}/{}", origin.host, export_path, trim_slashes(*origin.subpath));
    return fmt::format("nfs://{}/{}", origin.host, export_path);
}

}  // namespace tamber_worker::nfs
