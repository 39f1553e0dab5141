#include "support/ganesha_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace tamber_worker::testing {
namespace {

fs::path script() { return fs::path(TMBR_SOURCE_DIR) / "tests" / "support" / "run-nfs-ganesha"; }

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs a shell command line; its output goes to `log`. The exit status.
int run_logged(const std::string& command, const fs::path& log) {
    const std::string line = fmt::format("{} >{} 2>&1", command, quoted(log.string()));
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::mutex& servers_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::pair<std::uint16_t, std::uint16_t>, std::unique_ptr<GaneshaServer>>& servers() {
    static std::map<std::pair<std::uint16_t, std::uint16_t>, std::unique_ptr<GaneshaServer>> all;
    return all;
}

}  // namespace

bool GaneshaServer::required() {
    const char* value = std::getenv("TMBR_REQUIRE_NFS_SERVER");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

GaneshaServer* GaneshaServer::on_ports(std::uint16_t nfs_port, std::uint16_t mount_port, std::string& why) {
    const std::lock_guard lock(servers_mutex());
    auto& all = servers();
    const auto key = std::make_pair(nfs_port, mount_port);
    if (auto found = all.find(key); found != all.end()) {
        if (found->second->running_) return found->second.get();
        why = "the NFS server did not start earlier in this process";
        return nullptr;
    }
    // A fixed state directory per port pair: a server that a crashed run left
    // behind is found through its PID file and stopped first.
    const fs::path state = fs::temp_directory_path() / fmt::format("tamber-nfs-ganesha-{}-{}", nfs_port, mount_port);
    std::unique_ptr<GaneshaServer> server(new GaneshaServer(state, nfs_port, mount_port));
    std::error_code error;
    fs::create_directories(state, error);
    (void)run_logged(fmt::format("bash {} stop {}", quoted(script().string()), quoted(state.string())),
                     state / "stop.out");
    fs::remove_all(state / "export", error);
    fs::remove_all(state / "export-reserved", error);
    fs::remove_all(state / "export-squash", error);
    GaneshaServer* raw = server.get();
    all.emplace(key, std::move(server));
    if (!raw->start(why)) return nullptr;
    return raw;
}

nfs::NfsOrigin GaneshaServer::origin(std::optional<std::string> subpath) const {
    nfs::NfsOrigin origin;
    origin.host = "127.0.0.1";
    origin.export_path = export_dir().string();
    origin.subpath = std::move(subpath);
    origin.nfs_port = nfs_port_;
    origin.mount_port = mount_port_;
    return origin;
}

nfs::NfsOrigin GaneshaServer::squash_origin(std::optional<std::string> subpath) const {
    nfs::NfsOrigin squashed = origin(std::move(subpath));
    squashed.export_path = squash_export_dir().string();
    return squashed;
}

bool GaneshaServer::start(std::string& why) {
    const int status = run_logged(fmt::format("bash {} start {} {} {} {}", quoted(script().string()),
                                              quoted(state_.string()), nfs_port_, mount_port_, ::getpid()),
                                  state_ / "start.out");
    running_ = status == 0;
    if (!running_) why = fmt::format("cannot start nfs-ganesha: {}", read_text(state_ / "start.out"));
    return running_;
}

bool GaneshaServer::stop() {
    thaw();
    const int status = run_logged(fmt::format("bash {} stop {}", quoted(script().string()), quoted(state_.string())),
                                  state_ / "stop.out");
    running_ = false;
    return status == 0;
}

int GaneshaServer::server_pid() const {
    const std::string text = read_text(state_ / "ganesha.pid");
    return text.empty() ? -1 : std::atoi(text.c_str());
}

namespace {

// Whether every thread of the process is stopped ("T" in its stat line).
bool all_threads_stopped(int pid) {
    std::error_code error;
    bool any = false;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        const std::string stat = read_text(task.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
        any = true;
    }
    return any;
}

}  // namespace

void GaneshaServer::freeze() {
    const int pid = server_pid();
    if (pid <= 0) return;
    ::kill(pid, SIGSTOP);
    // The signal stops the threads some time after kill returns: wait until
    // none of them can still answer.
    for (int wait = 0; wait < 200 && !all_threads_stopped(pid); ++wait) ::usleep(10'000);
}

void GaneshaServer::thaw() {
    if (const int pid = server_pid(); pid > 0) ::kill(pid, SIGCONT);
}

GaneshaServer::~GaneshaServer() {
    const bool stopped = !running_ || stop();
    std::error_code ignored;
    if (!stopped) {
        // Its PID file lets the next run stop it.
        fs::remove_all(export_dir(), ignored);
        fs::remove_all(reserved_export_dir(), ignored);
        fs::remove_all(squash_export_dir(), ignored);
        return;
    }
    // The whole state folder goes: the tests leave the temporary folder as
    // they found it. (A crashed run leaves it, and the next one finds its
    // server through the PID file there.)
    fs::remove_all(state_, ignored);
}

}  // namespace tamber_worker::testing
