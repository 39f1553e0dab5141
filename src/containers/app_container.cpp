/*
 * Replaces one named Docker container by running docker commands in turn and acting on their
 * results. An apply checks folders and secrets, takes a lock, makes sure the image is present,
 * undoes what an interrupted apply left, and moves the current container to the name plus "-old".
 * The new container is then created, started and polled; when docker refuses it or it fails its
 * health check, the old one is put back, and on success the old one is removed. Between applies
 * the state lives in the container names and docker's own records, so recovery has to come before
 * the rename.
 */
#include "containers/app_container.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "containers/docker_cli.hpp"
#include "core/config.hpp"
#include "core/io_error.hpp"
#include "hardware/host_module.hpp"
#include "node/storage_roots.hpp"
#include "node/trusted_file.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::containers {

namespace fs = std::filesystem;

namespace {

// The one secret whose file may be absent; read_secrets then leaves the variable out.
constexpr std::string_view kClaimCodeVariable = "TMBR_CLAIM_CODE";

// Returns an owned copy, so the result does not depend on the lifetime of the text passed in:
// log_tail passes a temporary.
std::string trimmed(std::string_view text) { return std::string(util::trim_white_space(text)); }

// A docker call that cannot be made or ends in failure gives the default inspection, so `exists`
// is true only when docker answered with a container.
AppContainerInspection inspect(const std::string& name) {
    const auto output = run_docker({"inspect", name});
    if (!output || !output->success) return {};
    return read_app_container_inspection(output->stdout_text);
}

// Joins both streams because docker logs replays the container's stdout and stderr on its own. The
// text only enriches a failure message, so a docker call that cannot be made just leaves it empty.
std::string log_tail(const std::string& name) {
    const auto output = run_docker({"logs", "--tail", "40", name});
    if (!output) return {};
    return trimmed(output->stdout_text + output->stderr_text);
}

// Undoes the move to the old name. The name must be free by then, so callers first remove a
// container that was created under it. The start matters after a stop in host network mode; on a
// container that still runs it changes nothing. Results are ignored because the caller is already
// reporting the failure that led here.
void restore_previous(const std::string& name, const std::string& old, const AppContainerInspection& previous) {
    if (!previous.exists) return;
    (void)run_docker({"rename", old, name});
    if (previous.running) (void)run_docker({"start", name});
}

// One plain HTTP/1.0 exchange on a TCP socket: the status of GET /health.
std::expected<unsigned, std::string> probe_health(const std::string& host, std::uint16_t port) {
    const std::string text = fmt::format("{}:{}", host, port);
    boost::system::error_code parse_error;
    const auto address = boost::asio::ip::make_address(host, parse_error);
    if (parse_error) return std::unexpected(fmt::format("bad address {}: {}", text, parse_error.message()));
    // Large enough and aligned for both address families; `length` tells connect how much of it is
    // in use.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.is_v4()) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        // The port has to be converted to network byte order; the address bytes from to_bytes are
        // in that order already.
        v4->sin_port = htons(port);
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&v4->sin_addr, bytes.data(), bytes.size());
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
        length = sizeof(sockaddr_in6);
    }
    // The family was set in the branch taken above. SOCK_CLOEXEC keeps the descriptor out of
    // programs that other threads start meanwhile.
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("connect {}: {}", text, std::strerror(errno)));
    // Closes the socket on each return below. The returned text is built before the destructor
    // runs, so errno is read before close can change it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // On Linux the send timeout also bounds connect, so an address that does not answer costs
    // about a second instead of the kernel's much longer retries.
    timeval connect_limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_limit, sizeof(connect_limit));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        return std::unexpected(fmt::format("connect {}: {}", text, std::strerror(errno)));
    }
    // Once connected, each send or recv may wait up to three seconds. The limit holds for a single
    // call, not for the exchange as a whole.
    timeval io_limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_limit, sizeof(io_limit));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io_limit, sizeof(io_limit));
    const std::string request = fmt::format("GET /health HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", host);
    // send may take only part of the request, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE, which by default ends the process.
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) return std::unexpected(fmt::format("write: {}", std::strerror(errno)));
        sent += static_cast<std::size_t>(wrote);
    }
    // Only the status line matters, so a single read is made and the rest of the reply stays
    // unread. A peer that closes without sending gives 0 bytes, which then fails as an unparsable
    // status line.
    std::array<char, 256> reply{};
    const ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
    if (got < 0) return std::unexpected(fmt::format("read: {}", std::strerror(errno)));
    const std::string text_reply = util::utf8_lossy(std::string_view(reply.data(), static_cast<std::size_t>(got)));
    // Without a newline, find gives npos and substr keeps the whole text. From "HTTP/1.1 200 OK"
    // the two extractions take "HTTP/1.1" and "200"; the version is not checked.
    std::istringstream line(text_reply.substr(0, text_reply.find('\n')));
    std::string version;
    std::string status;
    if (!(line >> version >> status)) return std::unexpected(std::string("could not parse HTTP status line"));
    const auto code = core::parse_decimal(status, 65535);
    // A status with a leading plus, such as "+200", is refused whatever the number parser makes of
    // it.
    if (!code || status.starts_with('+')) return std::unexpected(std::string("could not parse HTTP status line"));
    return static_cast<unsigned>(*code);
}

// Waits until the new container proves healthy; the success note or the
// failure reason.
std::expected<std::string, std::string> wait_for_health(const node::Manifest& manifest, const std::string& name,
                                                        const AppApplyTiming& timing) {
    const std::uint16_t port = app_health_port(manifest);
    const bool host_network = manifest.network_mode == "host";
    // A steady clock keeps the limit right when the system time is changed. The limit is tested
    // between rounds only, so the last round can overrun it by its docker call, its probe and its
    // pause.
    const auto started = std::chrono::steady_clock::now();
    std::string last_probe;
    bool running = false;
    bool restarted = false;
    for (;;) {
        if (std::chrono::steady_clock::now() - started >= timing.health_limit) break;
        const auto state = inspect(name);
        running = state.running;
        // The wait ends at once here instead of using up the limit. "restarting" does not end it,
        // because the restart policy may still bring the container up.
        if (state.status == "exited" || state.status == "dead") {
            return std::unexpected(fmt::format("container exited (status: {})", state.status));
        }
        // A verdict from docker's own healthcheck decides first. While that check is still
        // starting, or when the image defines none, the HTTP probe below can prove the container
        // instead.
        if (state.health == "healthy") return std::string("docker healthcheck: healthy");
        if (state.health == "unhealthy") return std::unexpected(std::string("docker healthcheck reports unhealthy"));
        // With the host network the container answers on the host's loopback. Otherwise it is
        // reached at its own address, so the port probed is the one inside the container, not a
        // published one. Without an address the probe is left out for this round.
        const std::string host = host_network ? "127.0.0.1" : state.address.value_or("");
        if (!host.empty()) {
            const auto status = probe_health(host, port);
            // Only status 200 is proof. Another status or a connection error is kept for the
            // closing text and tried again after the pause.
            if (status && *status == 200) return fmt::format("HTTP 200 on {}:{}/health", host, port);
            last_probe = status ? fmt::format("HTTP {} on {}:{}/health", *status, host, port) : status.error();
        }
        std::this_thread::sleep_for(timing.health_pause);
        // Stays true once set: a container seen restarting in one round and running in the last is
        // still refused at the limit.
        restarted = restarted || state.status == "restarting";
    }
    // At the limit, a container that was running when last inspected and was never seen restarting
    // is accepted, so an application that offers no /health page can still be applied. The note
    // carries the last probe's result.
    if (running && !restarted) {
        return fmt::format("running but health probe inconclusive ({}); accepted as up", last_probe);
    }
    // The cast drops fractions: a limit of 60 seconds reads "60s", one of 1500 milliseconds reads
    // "1s".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timing.health_limit).count();
    return std::unexpected(fmt::format("timed out after {}s ({})", seconds, last_probe));
}

// One apply at a time in this process, and across processes (the apply
// subcommand and a running worker) through a lock file in the runtime folder.
class ApplyLock {
public:
    // The mutex is taken in the initializer, before the file is opened, so threads of this process
    // queue there and one at a time goes on to flock, which blocks until another process lets go.
    explicit ApplyLock(const fs::path& runtime_dir) : guard_(mutex()) {
        // Made beneath the runtime folder only when no other user can change it.
        if (auto folder = node::make_trusted_folder(runtime_dir)) {
            // Opening relative to the folder's descriptor uses the very folder that was just
            // checked, even if its path changes meanwhile. O_NOFOLLOW refuses a symbolic link
            // under the lock's name.
            fd_ = ::openat(folder->fd.get(), "app-container.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    // Closing the descriptor releases the file lock. The destructor body runs before members are
    // destroyed, so the file lock is gone by the time the next thread gets the mutex.
    ~ApplyLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ApplyLock(const ApplyLock&) = delete;
    ApplyLock& operator=(const ApplyLock&) = delete;

private:
    // A static local is created on first use, even with several threads arriving at once, and is
    // shared by every ApplyLock.
    static std::mutex& mutex() {
        static std::mutex process_wide;
        return process_wide;
    }

    std::lock_guard<std::mutex> guard_;
    // Stays -1 when the folder or the file could not be opened; both flock and close are then
    // skipped.
    int fd_ = -1;
};

// Far more than any token or key; a value this large could not be passed to
// a program anyway.
constexpr std::size_t kMaxSecretFileBytes = 1u << 20;

// Reads each referenced file into a map from variable name to value. The first file that cannot be
// read ends the apply, with the file named in the error.
std::expected<std::map<std::string, std::string>, std::string> read_secrets(const node::Manifest& manifest) {
    std::map<std::string, std::string> secrets;
    for (const auto& [variable, file] : manifest.secrets_ref) {
        // A read error (a folder named as the file) fails like an open error:
        // it must not pass for an empty secret. Only a regular file is read:
        // a FIFO or device would hold the apply.
        const auto content = core::read_small_regular_file(file, kMaxSecretFileBytes);
        if (!content) {
            // Only absence is excused: a claim code file that exists but cannot be read still
            // fails.
            if (variable == kClaimCodeVariable && content.error().not_found()) continue;
            return std::unexpected(fmt::format("cannot read secret files: {}: {}", file, content.error().text));
        }
        // Trimming drops the newline that commonly ends a text file, which would otherwise become
        // part of the secret.
        secrets.emplace(variable, trimmed(*content));
    }
    return secrets;
}

// Puts back what an apply that did not finish left behind. A container under
// the old name is the previous one of an apply that stopped half way (one that
// ends removes it or puts it back), so it is the one to keep. Anything under
// the name beside it is the new container of that apply — made, maybe
// started, never proven — and goes. (Should a successful apply have failed to
// remove the old one, its new container goes instead: the apply under way
// replaces it anyway.) The previous state, as the rest of the apply uses it.
std::expected<AppContainerInspection, std::string> recover_interrupted_apply(const std::string& name,
                                                                             const std::string& old) {
    // Both names are inspected before anything changes, because whether a container stood under
    // the name is needed again after its removal.
    const AppContainerInspection aside = inspect(old);
    const AppContainerInspection unfinished = inspect(name);
    // With nothing set aside there is nothing to undo: what stands under the name is the previous
    // container, or none exists on a first apply.
    if (!aside.exists) return unfinished;
    if (unfinished.exists) {
        const auto removed = run_docker({"rm", "-f", name});
        if (!removed) return std::unexpected(removed.error());
        if (!removed->success) {
            return std::unexpected(fmt::format("cannot remove the unfinished container {}: {}", name,
                                               trimmed(removed->stderr_text)));
        }
    }
    const auto renamed = run_docker({"rename", old, name});
    if (!renamed) return std::unexpected(renamed.error());
    if (!renamed->success) return std::unexpected(fmt::format("docker rename failed: {}", trimmed(renamed->stderr_text)));
    // Example: a stopped container set aside, with an unfinished one beside it, comes back with
    // `running` true; with nothing beside it, its own state counts.
    AppContainerInspection previous = inspect(name);
    // An apply that got as far as making its new container may have stopped
    // the previous one itself, to free the host's ports: it counts as
    // running, so that a failed apply leaves it running.
    previous.running = previous.running || unfinished.exists;
    return previous;
}

}  // namespace

bool is_nonblank(std::string_view text) { return !util::trim_white_space(text).empty(); }

// Each field is read on its own, so a missing or mistyped part leaves that field at its default
// while the others are kept.
AppContainerInspection read_app_container_inspection(std::string_view inspect_output) {
    AppContainerInspection inspection;
    const auto parsed = json::parse(inspect_output);
    if (!parsed || !parsed->is_array() || parsed->empty()) return inspection;
    const auto& first = (*parsed)[0];
    inspection.exists = true;
    // Follows the keys one level at a time and gives nothing when a step is missing or the end is
    // not a string. A container without a healthcheck has no State.Health, so `health` stays empty
    // and wait_for_health turns to its HTTP probe.
    const auto text_at = [](const json::Value& object, std::initializer_list<const char*> path) -> std::optional<std::string> {
        const json::Value* node = &object;
        for (const char* key : path) {
            if (!node->is_object() || !node->contains(key)) return std::nullopt;
            node = &(*node)[key];
        }
        if (!node->is_string()) return std::nullopt;
        return node->get<std::string>();
    };
    inspection.status = text_at(first, {"State", "Status"}).value_or("");
    // Compared as a JSON value, so only the boolean true counts; the string "true" would not.
    inspection.running = first.contains("State") && first["State"].is_object() && first["State"].contains("Running") &&
                         first["State"]["Running"] == true;
    inspection.health = text_at(first, {"State", "Health", "Status"});
    inspection.image = text_at(first, {"Config", "Image"});
    if (first.contains("NetworkSettings") && first["NetworkSettings"].is_object()) {
        const auto& settings = first["NetworkSettings"];
        if (settings.contains("Networks") && settings["Networks"].is_object()) {
            // A container can be in several networks, and an entry may carry an empty address. The
            // first one that is not empty wins.
            for (const auto& [network, entry] : settings["Networks"].items()) {
                const auto address = text_at(entry, {"IPAddress"});
                if (address && !address->empty()) {
                    inspection.address = address;
                    break;
                }
            }
        }
        // The address at the top level is a fallback for when no network entry gave one.
        if (!inspection.address) {
            const auto top = text_at(settings, {"IPAddress"});
            if (top && !top->empty()) inspection.address = top;
        }
    }
    return inspection;
}

std::vector<std::string> app_container_create_arguments(const node::Manifest& manifest, const fs::path& runtime_dir,
                                                        const std::map<std::string, std::string>& secrets) {
    std::vector<std::string> arguments{"create", "--name", manifest.container_name};
    // "no" is docker's own default, so it needs no option, and neither does an empty policy.
    if (!manifest.restart_policy.empty() && manifest.restart_policy != "no") {
        arguments.insert(arguments.end(), {"--restart", manifest.restart_policy});
    }
    arguments.insert(arguments.end(), {"--network", manifest.network_mode});
    // The selection holds either device indices or a text. An empty list and the text "none" both
    // leave the option out; another text is passed on unchanged.
    if (const auto* indices = std::get_if<std::vector<std::uint32_t>>(&manifest.gpus.selection)) {
        if (!indices->empty()) arguments.insert(arguments.end(), {"--gpus", fmt::format("device={}", fmt::join(*indices, ","))});
    } else if (const auto& text = std::get<std::string>(manifest.gpus.selection); text != "none") {
        arguments.insert(arguments.end(), {"--gpus", text});
    }
    arguments.insert(arguments.end(), {"-v", "/var/run/docker.sock:/var/run/docker.sock"});
    // The runtime folder and the data root keep their host paths inside the container. A path that
    // the application hands to the host's daemon through the mounted socket therefore names the
    // same folder on both sides.
    arguments.insert(arguments.end(), {"-v", fmt::format("{}:{}", runtime_dir.string(), runtime_dir.string())});
    arguments.insert(arguments.end(), {"-v", fmt::format("{}:{}", manifest.data_root, manifest.data_root)});
    for (const auto& disk : manifest.cache_disks) {
        // A blank container path counts as unset, and the disk then appears under its host path.
        // Host path /mnt/a with container path /cache, read only, gives "/mnt/a:/cache:ro".
        const std::string target =
            disk.container_path && is_nonblank(*disk.container_path) ? *disk.container_path : disk.host_path;
        arguments.insert(arguments.end(), {"-v", fmt::format("{}:{}{}", disk.host_path, target, disk.read_only ? ":ro" : "")});
    }
    for (const auto& [name, value] : manifest.env) arguments.insert(arguments.end(), {"-e", name + "=" + value});
    // The value of a secret comes from the child's environment, never from
    // the command line, which any local user can read.
    for (const auto& [name, value] : secrets) arguments.insert(arguments.end(), {"-e", name});
    // Publishing has no use on the host network, where the container's ports are the host's own.
    // The map runs from container port to host port and docker wants the reverse: 8080 mapped to
    // 80 becomes "80:8080".
    if (manifest.network_mode != "host") {
        for (const auto& [container_port, host_port] : manifest.ports) {
            arguments.insert(arguments.end(), {"-p", fmt::format("{}:{}", host_port, container_port)});
        }
    }
    // The image must come last, since docker takes what follows it as the command to run inside
    // the container.
    arguments.push_back(manifest.image);
    return arguments;
}

// A value that is not a decimal number up to 65535, or that starts with a plus, is passed over
// like a missing one. Outside worker mode, TMBR_PORT=abc with PORT=9000 gives 9000, and with
// neither usable the result is 8080.
std::uint16_t app_health_port(const node::Manifest& manifest) {
    const bool worker = manifest.mode == "worker";
    const std::vector<std::string> candidates =
        worker ? std::vector<std::string>{"TMBR_WORKER_HEALTH_PORT"} : std::vector<std::string>{"TMBR_PORT", "PORT"};
    for (const auto& variable : candidates) {
        const auto found = manifest.env.find(variable);
        if (found == manifest.env.end() || found->second.starts_with('+')) continue;
        if (const auto port = core::parse_decimal(found->second, 65535)) return static_cast<std::uint16_t>(*port);
    }
    return worker ? 8001 : 8080;
}

// Blocks the calling thread through the docker runs, the wait for the lock and the health wait, so
// a caller on an event loop has to move it to another thread. A failure before the lock leaves the
// containers as they were.
std::expected<json::Value, std::string> apply_app_container(const node::Manifest& manifest, const fs::path& runtime_dir,
                                                            const AppApplyTiming& timing) {
    if (auto valid = manifest.validate(); !valid) return std::unexpected(valid.error());
    if (!is_nonblank(manifest.image)) return std::unexpected(std::string("manifest has no app container image"));

    // The data root is judged on its resolved form before anything is made:
    // a link on the way must not lead the creation into a system folder.
    const auto resolved_root = hardware::resolve_host_path(manifest.data_root);
    if (!resolved_root) return std::unexpected(resolved_root.error().display());
    if (const auto verdict = node::node_path_policy(resolved_root->native());
        verdict.kind != node::PathVerdict::Kind::Selectable) {
        return std::unexpected(verdict.reason);
    }
    std::error_code error;
    fs::create_directories(manifest.data_root, error);
    if (error) return std::unexpected(fmt::format("cannot create dataRoot {}: {}", manifest.data_root, error.message()));
    if (auto source = resolve_bind_source(manifest.data_root); !source) return std::unexpected(source.error().display());
    // Unlike the data root, a cache disk's folder is never created here: at an unmounted mount
    // point that would silently put the data on the disk beneath.
    for (const auto& disk : manifest.cache_disks) {
        if (!fs::is_directory(disk.host_path, error)) {
            return std::unexpected(fmt::format("cache disk path does not exist: {} (is the disk mounted?)", disk.host_path));
        }
        if (auto source = resolve_bind_source(disk.host_path); !source) return std::unexpected(source.error().display());
    }
    // Secrets are read before any container is touched.
    const auto secrets = read_secrets(manifest);
    if (!secrets) return std::unexpected(secrets.error());

    // Held until the function returns, because each step from here on relies on no other apply
    // using the same two names.
    const ApplyLock lock(runtime_dir);
    // An image that is present locally is used as it stands, so an apply alone does not fetch a
    // newer one under the same tag.
    const auto image = run_docker({"image", "inspect", manifest.image});
    if (!image || !image->success) {
        const auto pulled = run_docker({"pull", manifest.image});
        if (!pulled) return std::unexpected(pulled.error());
        if (!pulled->success) return std::unexpected(fmt::format("docker pull failed: {}", trimmed(pulled->stderr_text)));
    }

    const std::string& name = manifest.container_name;
    // The name "app" gives "app-old". Because it is derived the same way each time, a later apply
    // finds what an interrupted one set aside.
    const std::string old = name + "-old";
    // The old name is free afterwards: what stood there is back under the name.
    const auto recovered = recover_interrupted_apply(name, old);
    if (!recovered) return std::unexpected(recovered.error());
    const AppContainerInspection& previous = *recovered;
    // Docker refuses two containers with one name, so the previous one has to make room before the
    // create. Renaming does not stop it.
    if (previous.exists) {
        const auto renamed = run_docker({"rename", name, old});
        if (!renamed) return std::unexpected(renamed.error());
        if (!renamed->success) return std::unexpected(fmt::format("docker rename failed: {}", trimmed(renamed->stderr_text)));
    }

    const auto created = run_docker(app_container_create_arguments(manifest, runtime_dir, *secrets), *secrets);
    if (!created) return std::unexpected(created.error());
    // Nothing was created under the name, so the previous container can go straight back.
    if (!created->success) {
        restore_previous(name, old, previous);
        return std::unexpected(fmt::format("docker create failed: {}", trimmed(created->stderr_text)));
    }
    // On the host network both containers would compete for the same ports, so the previous one
    // stops before the new one starts. Waiting until the create has succeeded spares it a stop
    // when docker refuses the new one. `previous` still holds the state from before this stop,
    // which tells restore_previous to start it again.
    if (manifest.network_mode == "host" && previous.exists) (void)run_docker({"stop", old});
    const auto started = run_docker({"start", name});
    if (!started) return std::unexpected(started.error());
    if (!started->success) {
        // The order matters: removing the container deletes its log, and the restore needs the
        // name to be free.
        const auto tail = log_tail(name);
        (void)run_docker({"rm", "-f", name});
        restore_previous(name, old, previous);
        return std::unexpected(fmt::format("docker start failed: {}\n{}", trimmed(started->stderr_text), tail));
    }
    const auto healthy = wait_for_health(manifest, name, timing);
    if (!healthy) {
        // Same order as after a refused start. The container may still be running here, so the
        // removal has to be forced.
        const auto tail = log_tail(name);
        (void)run_docker({"rm", "-f", name});
        restore_previous(name, old, previous);
        return std::unexpected(fmt::format("new container failed health check: {}\n{}", healthy.error(), tail));
    }
    // Up to this point the previous container could still be put back. The result is ignored,
    // since recover_interrupted_apply deals with one that is left behind.
    if (previous.exists) (void)run_docker({"rm", "-f", old});

    // Inspected once more so that the reply shows the state after the switch. If docker does not
    // confirm the container, "container" is null while "ok" stays true.
    const auto final_state = inspect(name);
    json::Value container = nullptr;
    if (final_state.exists) {
        container = json::Value::object();
        container["exists"] = true;
        container["running"] = final_state.running;
        container["status"] = final_state.status;
        // A missing health or image becomes an explicit null, so the keys are present whenever the
        // container is reported.
        container["health"] = final_state.health ? json::Value(*final_state.health) : json::Value(nullptr);
        container["image"] = final_state.image ? json::Value(*final_state.image) : json::Value(nullptr);
    }
    json::Value reply = json::Value::object();
    reply["ok"] = true;
    reply["note"] = *healthy;
    reply["container"] = std::move(container);
    return reply;
}

}  // namespace tamber_worker::containers
