// The worker's self-update: signatures made by the real minisign program, a
// copy of an executable standing for the running worker, artefacts served by
// a loopback HTTP server, and in handover mode a real replacement process.
#include "selfupdate/host_update.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "cache/racing_user.hpp"
#include "core/process_state.hpp"
#include "protocol/envelope.hpp"
#include "selfupdate/handover_driver.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/child_process.hpp"
#include "support/config_fixtures.hpp"
#include "support/exchanged_folders.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so tests that care whether a file exists
// ask for that separately.
std::string slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Replaces any earlier content. The mode is set by its own call because the umask narrows that of
// a new file and an existing file would keep its old one; the temporary stream has already written
// and closed the file by then.
void put_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// Keeps the permission bits together with set-uid, set-gid and sticky. A path that cannot be
// examined yields 0, as the structure starts zeroed.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A minisign key pair made in the test by the real program.
class UpdateSigningKey {
public:
    // The key is made without a password (-W), so neither this run nor sign() stops to ask for
    // one. ok() is true only if the program ended with 0, and SetUp skips the test otherwise.
    UpdateSigningKey() {
        const char* path = std::getenv("PATH");
        // The child needs PATH to be found and is given a usual one when the test itself has none.
        env_ = {{"PATH", path ? path : "/usr/bin:/bin"}};
        ok_ = testing::run_child({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                                  (dir_ / "key.sec").string()},
                                 {.env = env_})
                  .exit_code == 0;
    }
    bool ok() const { return ok_; }
    // The file holds a comment line and then the key, so the second getline overwrites the first
    // line and the key alone is returned.
    std::string public_key() const {
        std::istringstream lines(slurp(dir_ / "key.pub"));
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        return line;
    }
    // Writes the bytes to a file, has the program sign it and returns the text of the signature.
    // Each call reuses the same two file names, so calls must not overlap. A failed run is
    // reported as a test failure, but the function still returns what it finds.
    std::string sign(std::string_view bytes) const {
        put_file(dir_ / "artefact", bytes);
        EXPECT_EQ(testing::run_child({"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m",
                                      (dir_ / "artefact").string(), "-x", (dir_ / "artefact.minisig").string()},
                                     {.env = env_})
                      .exit_code,
                  0);
        return slurp(dir_ / "artefact.minisig");
    }

private:
    testing::TempDir dir_;
    std::map<std::string, std::string> env_;
    bool ok_ = false;
};

// A loopback HTTP server of a few named files (404 for any other path). A
// held server answers nothing until it is let go.
class ArtefactServer {
public:
    // Once this returns, the server is listening and url() is usable. A held server still accepts
    // a connection and notes its path, but sends no reply before let_go().
    explicit ArtefactServer(std::map<std::string, std::string> files, bool held = false)
        : files_(std::move(files)), held_(held) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        // No port was set before the bind, so the kernel chose a free one; this call reads it
        // back.
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the listener and all members are ready: serve() uses the mutex, which
        // is declared after the thread.
        thread_ = std::thread([this] { serve(); });
    }
    ~ArtefactServer() {
        // A connection still held would keep the thread in its wait and the join below would never
        // return. The shutdown after this wakes a blocked accept, which closing the descriptor
        // alone need not do.
        let_go();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    // The path is appended as it is and has to begin with a slash.
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    // A copy taken under the lock, as the serving thread keeps appending. The paths are in order
    // of arrival and include those answered with 404.
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    void let_go() {
        {
            // The lock is given up before the notification, so that the woken thread can take it
            // at once.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

private:
    // Handles one connection at a time. While the server is held, further connections wait in the
    // listen queue and their paths are not noted yet.
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor's shutdown makes the accept fail, which is how the thread ends.
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            // A request may arrive in pieces, so it is read up to the blank line that closes the
            // headers, or until the client closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // From "GET /sig HTTP/1.1" the first space is at 3, so start is 4; the next space is
            // at 8, which gives the 4 characters "/sig". A request without a space makes the sum
            // wrap to 0, and the whole text is noted as the path.
            const auto start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            {
                std::unique_lock lock(mutex_);
                // Noted before the wait, so that a test can tell that a request has arrived while
                // its answer is still held.
                paths_.push_back(path);
                released_.wait(lock, [this] { return !held_; });
            }
            const auto found = files_.find(path);
            const std::string body = found == files_.end() ? "missing" : found->second;
            // One reply per connection, with the exact length, so the client knows where the body
            // ends.
            const std::string reply = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                                  found == files_.end() ? "404 Not Found" : "200 OK", body.size(), body);
            (void)::write(connection, reply.data(), reply.size());
            ::close(connection);
        }
    }

    // Not changed after construction, so the serving thread reads it without the lock.
    std::map<std::string, std::string> files_;
    // Guarded by mutex_, as paths_ is; released_ is signalled when it turns false.
    bool held_;
    std::condition_variable released_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Mutable so that the const paths() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

// A script serves as the new executable: what the update checks is its bytes against their
// signature, and it would exit with 0 if started.
constexpr std::string_view kNewWorker = "#!/bin/sh\n# the new worker\nexit 0\n";

// Runs the real update against a small host kept in a temporary folder. What the update would ask
// of the process (key, lock, gateway, systemd, its own path) comes from the fields below, so a
// test sets the fields, stages or serves an artefact, calls update() and then looks at the files,
// the marker, exits and handovers.
class SelfUpdate : public ::testing::Test {
protected:
    SelfUpdate() {
        // Settings from the shell that started the tests would change ports, release sources or
        // the supervision seen by the update.
        for (const char* name : {"TMBR_CONTROLLER_RELEASE_URL", "TMBR_DATA_PORT", "TMBR_HANDOVER_DATA_PORT",
                                 "TMBR_ENGINE_RUNTIME", "INVOCATION_ID", "NOTIFY_SOCKET"}) {
            env.unset(name);
        }
        // This base is held for the whole process and may have been set by another test. It is
        // cleared together with the controller addresses below, so that no release source exists
        // unless a test adds one.
        core::release_base().set(std::nullopt);
        fs::create_directories(dir.path() / "bin");
        fs::create_directories(dir.path() / "run");
        // Bytes of a real program, different from every new worker used here, so the two cannot be
        // confused after an install or a rollback.
        old_worker = slurp("/bin/true");
        put_file(executable, old_worker, 0755);
        context.runtime_dir = dir.path() / "run";
        context.config.controller_urls.clear();
        // The callbacks read the fields at the time of the call, so a test may change a field
        // between two updates. The state folder is the exception: it is copied here, and a test
        // that wants another one sets it in the environment itself.
        environment = SelfUpdateEnvironment{
            .public_key = [this]() -> std::optional<std::string> { return public_key; },
            .owns_node_lock = [this] { return owns_lock; },
            .data_gateway_enabled = [this] { return gateway_on; },
            .systemd_readiness = [this] { return readiness; },
            .executable = [this]() -> std::expected<fs::path, std::error_code> { return executable; },
            .state_dir = dir.path() / "state",
            .own_gateway_port = [this] { return own_port; },
            .exit_after_reply = [this](const router::ModuleContext&) { ++exits; },
            .drive_handover =
                [this](const router::ModuleContext& session, StartedHandover started) {
                    // A copy is kept for the test before the original is moved into the driver.
                    handovers.push_back(started);
                    // Without real_driver a started handover is only noted and nobody follows its
                    // replacement.
                    if (real_driver) spawn_handover_driver(session.to_arc(), std::move(started));
                },
        };
    }

    // The skip belongs here and not in the constructor: skipped in SetUp, the test's body does not
    // run. Past this point the embedded key is the public half of key.
    void SetUp() override {
        if (!key.ok()) GTEST_SKIP() << "the minisign program is not available";
        public_key = key.public_key();
    }

    // Blocks until the update has answered, so a test that needs two at once calls it from threads
    // of its own.
    router::CommandResult update(json::Value payload) {
        return runtime.run(run_self_update(std::move(payload), context, environment));
    }

    // An empty string stands for success, so comparing with "" checks an update that should pass
    // and shows its error when it does not.
    std::string error_of(const router::CommandResult& result) const { return result ? "" : result.error().display(); }

    // Writes the pair under the default names the update looks for when the payload names no
    // source, replacing an earlier pair.
    void stage(std::string_view bytes, const std::string& signature) {
        put_file(context.runtime_dir / kStagedExecutableName, bytes);
        put_file(context.runtime_dir / kStagedSignatureName, signature);
    }

    // Nothing of an update is on the host.
    void expect_untouched() {
        EXPECT_EQ(slurp(executable), old_worker);
        EXPECT_FALSE(fs::exists(dir.path() / "bin" / "tamber-worker.bak"));
        EXPECT_FALSE(fs::exists(dir.path() / "bin" / "tamber-worker.new"));
        EXPECT_FALSE(fs::exists(marker_path()));
        // Counts over the whole test, so this holds only where no update before it has succeeded
        // in restart mode.
        EXPECT_EQ(exits, 0);
    }

    // Always the fixture's own state folder, even after a test has pointed the environment to
    // another.
    fs::path marker_path() const { return update_marker_path(dir.path() / "state"); }

    testing::ScopedEnv env;
    testing::TempDir dir;
    UpdateSigningKey key;
    // Gives signatures that are well formed but made by a key the worker does not know.
    UpdateSigningKey other_key;
    test_support::RunningRuntime runtime{2, 2};
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor());
    router::ModuleContext context = *test_support::make_context(runtime, queue.sender);
    fs::path executable = dir.path() / "bin" / "tamber-worker";
    std::string old_worker;
    std::optional<std::string> public_key;
    bool owns_lock = true;
    bool gateway_on = false;
    // Stands for a worker outside systemd, which is ready for a handover without any transfer.
    SystemdHandoverReadiness readiness{false, true, "not supervised"};
    // The port the running gateway serves on; 0 stands for a gateway that is switched on but not
    // serving yet.
    std::uint16_t own_port = 8300;
    // The number of restarts asked for; the test process itself goes on.
    int exits = 0;
    bool real_driver = false;
    std::vector<StartedHandover> handovers;
    SelfUpdateEnvironment environment;
};

TEST_F(SelfUpdate, RestartModeInstallsTheVerifiedStagedExecutableWithABackupAndAFreshMarker) {
    stage(kNewWorker, key.sign(kNewWorker));
    const auto replied = update({{"version", "2.0.0"}});
    ASSERT_TRUE(replied) << error_of(replied);
    // Compared as text, so the order of the keys is checked along with the values.
    EXPECT_EQ(json::dump(*replied), R"({"ok":true,"handover":false,"restart":true,"version":"2.0.0"})");
    EXPECT_EQ(slurp(executable), kNewWorker);
    // The staged file was written with 0644, so its own mode is not what the installed executable
    // gets.
    EXPECT_EQ(mode_of(executable), 0755);
    EXPECT_EQ(slurp(dir.path() / "bin" / "tamber-worker.bak"), old_worker);
    EXPECT_EQ(mode_of(dir.path() / "bin" / "tamber-worker.bak"), 0755);
    EXPECT_FALSE(fs::exists(dir.path() / "bin" / "tamber-worker.new"));
    // Taken once and asserted, because the fields below are read through it.
    const auto marker = load_update_marker(marker_path());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, "fresh");
    EXPECT_EQ(marker->version, "2.0.0");
    EXPECT_FALSE(marker->rolled_back);
    EXPECT_TRUE(marker->boots.empty());
    EXPECT_EQ(exits, 1);
    // The default staged pair stays where it was.
    EXPECT_TRUE(fs::exists(context.runtime_dir / kStagedExecutableName));
}

// With no data gateway serving (switched off, or on but without a
// certificate yet) there is nothing to hand over: the update restarts,
// whatever systemd would say about a handover, and consumes the staged files
// the controller named as a handover does.
TEST_F(SelfUpdate, WithoutAServingGatewayTheUpdateTakesTheRestartPath) {
    const struct {
        std::string label;
        bool gateway_on;
        std::uint16_t serving_port;
    } cases[] = {{"gateway off", false, 8300}, {"gateway on, not serving yet", true, 0}};
    // With a serving gateway this readiness would refuse the update, as
    // RefusalsBeforeAnythingIsInstalled shows. Success here means it was not consulted or did not
    // count.
    readiness = {true, false, "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"};
    const fs::path binary = dir.path() / "named-worker";
    const fs::path signature = dir.path() / "named-worker.minisig";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        gateway_on = c.gateway_on;
        own_port = c.serving_port;
        exits = 0;
        // Written again for each case, because the update before it consumed both files.
        put_file(binary, kNewWorker);
        put_file(signature, key.sign(kNewWorker));
        const auto replied =
            update({{"binary", binary.string()}, {"signaturePath", signature.string()}, {"version", "2.1"}});
        ASSERT_TRUE(replied) << error_of(replied);
        EXPECT_EQ(json::dump(*replied), R"({"ok":true,"handover":false,"restart":true,"version":"2.1"})");
        EXPECT_EQ(exits, 1);
        EXPECT_TRUE(handovers.empty());
        // No record either: the restart path leaves nothing that a later start could take for a
        // handover.
        EXPECT_FALSE(fs::exists(context.runtime_dir / node::kHandoverRecordFile));
        EXPECT_EQ(slurp(executable), kNewWorker);
        EXPECT_FALSE(fs::exists(binary));
        EXPECT_FALSE(fs::exists(signature));
        // Puts the old executable back, so that the next case has to install the new one itself to
        // pass.
        put_file(executable, old_worker, 0755);
    }
}

TEST_F(SelfUpdate, ASignatureThatDoesNotVerifyLeavesTheExecutableUntouched) {
    // The signature used for these bytes covers only kNewWorker, so a single added line has to
    // break it.
    const std::string tampered = std::string(kNewWorker) + "# and something more\n";
    const struct {
        std::string label;
        std::string bytes;
        std::string signature;
        std::string error;
    } cases[] = {
        {"another key", std::string(kNewWorker), other_key.sign(kNewWorker), "signature verification failed"},
        {"other bytes", tampered, key.sign(kNewWorker), "signature verification failed"},
        {"not a signature", std::string(kNewWorker), "hello\n", "invalid signature format: "},
    };
    for (const auto& c : cases) {
        stage(c.bytes, c.signature);
        const auto replied = update({{"version", "2.0.0"}});
        // Only the beginning is compared, since the format error goes on with a detail of its own.
        // A success gives an empty text and fails here too.
        EXPECT_TRUE(error_of(replied).starts_with(c.error)) << c.label << ": " << error_of(replied);
        // Checked after each case; the next one relies on a host that is still unchanged.
        expect_untouched();
    }
}

TEST_F(SelfUpdate, SourcesInTheirOrderAndNoSilentFallback) {
    const std::string signature = key.sign(kNewWorker);
    // Serves the same worker and signature under several paths, so the noted paths show which
    // source an update used.
    ArtefactServer server({{"/w/tamber-worker", std::string(kNewWorker)},
                           {"/w/tamber-worker.minisig", signature},
                           {"/sig", signature},
                           {"/releases/tamber-worker", std::string(kNewWorker)},
                           {"/releases/tamber-worker.minisig", signature}});

    // An address without a signature: the signature beside it.
    ASSERT_EQ(error_of(update({{"url", server.url("/w/tamber-worker")}})), "");
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/w/tamber-worker", "/w/tamber-worker.minisig"}));
    EXPECT_EQ(slurp(executable), kNewWorker);

    // "binaryUrl" with the signature's own address; "signature" given inline is used as it is.
    ASSERT_EQ(error_of(update({{"binaryUrl", server.url("/w/tamber-worker")}, {"signatureUrl", server.url("/sig")}})), "");
    ASSERT_EQ(error_of(update({{"url", server.url("/w/tamber-worker")}, {"signature", signature}})), "");
    // The first update made two requests, the second two and the third only one for the binary, as
    // its signature was inline: 2 + 2 + 1 = 5. Index 3 is thus the second update's signature.
    EXPECT_EQ(server.paths().size(), 5u);
    EXPECT_EQ(server.paths()[3], "/sig");

    // A named staged file that cannot be read is the controller's mistake:
    // no other release is taken in its place.
    env.set("TMBR_CONTROLLER_RELEASE_URL", server.url("/releases"));
    const std::string missing = (dir.path() / "absent").string();
    EXPECT_EQ(error_of(update({{"binary", missing}})),
              fmt::format("bad payload: cannot read new binary {}: is missing; make {}", missing, missing));
    EXPECT_EQ(error_of(update({{"binary", dir.path().string()}})),
              fmt::format("bad payload: cannot read new binary {}: is a folder, not a regular file; replace {} with a "
                          "regular file",
                          dir.path().string(), dir.path().string()));
    // The binary is readable this time, so the refusal has to come from the signature's path.
    put_file(dir.path() / "named", kNewWorker);
    EXPECT_EQ(error_of(update({{"binary", (dir.path() / "named").string()}, {"signaturePath", missing}})),
              fmt::format("bad payload: cannot read signature {}: is missing; make {}", missing, missing));
    // These bytes are not valid UTF-8, and a signature has to be text.
    put_file(dir.path() / "named.minisig", "\xff\xfe signature");
    EXPECT_TRUE(error_of(update({{"binary", (dir.path() / "named").string()},
                                 {"signaturePath", (dir.path() / "named.minisig").string()}}))
                    .starts_with("bad payload: cannot read signature "));
    // Still the five requests from before: none of the refused updates went to the server.
    EXPECT_EQ(server.paths().size(), 5u);

    // Nothing named and nothing staged: the controller's releases.
    ASSERT_EQ(error_of(update(json::Value::object())), "");
    // The release base is extended by the worker's name and then by that of its signature, which
    // is fetched last.
    EXPECT_EQ(server.paths().back(), "/releases/tamber-worker.minisig");

    // No source at all.
    env.unset("TMBR_CONTROLLER_RELEASE_URL");
    // An address of the wrong type counts as not given, so the answer is that of an update without
    // a source.
    EXPECT_EQ(error_of(update({{"url", 7}})),
              "no update source: no url/staged binary and no controller release endpoint");
    // Download failures carry the download's text.
    EXPECT_EQ(error_of(update({{"url", server.url("/nothing")}})),
              fmt::format("download {}: HTTP 404", server.url("/nothing")));
}

// The new executable and the backup of the running one are written beside
// it only beneath its folder as opened and judged from `/`. Where the path to
// the executable runs through another user's folder, and that user exchanges
// the executable's folder with a link to a folder of root's again and again,
// every update is refused before anything is written, naming the folder, and
// neither the executable's folder nor root's changes.
TEST_F(SelfUpdate, AnExecutableBelowAFolderAnotherUserCanChangeIsNeverReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    using foreign_staging::kOtherUser;
    // The other user has to be able to pass through the temporary folder to reach the one given to
    // them.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path theirs = dir.path() / "theirs";
    const fs::path host = dir.path() / "host";
    fs::create_directories(theirs / "bin");
    fs::create_directories(host);
    put_file(theirs / "bin" / "tamber-worker", old_worker, 0755);
    // Has the same name as the worker, so an update led through the link would overwrite or back
    // up this file and be noticed.
    put_file(host / "tamber-worker", "root's own program", 0755);
    // The racer exchanges this link with the real folder, so the same path leads now to the one
    // and now to the other.
    fs::create_directory_symlink(host, theirs / "swap");
    foreign_staging::give_to(theirs, kOtherUser);
    // The environment's callback reads this field, so the update now takes this path as the
    // running worker.
    executable = theirs / "bin" / "tamber-worker";
    // Made before the race begins, so that the comparison at the end is with the untouched folder.
    const foreign_staging::HostFolder roots(host);
    // Held open because the path may name the link by the end; the descriptor stays with the real
    // folder wherever it is moved.
    const util::UniqueFd executables = test_support::hold_folder(theirs / "bin");
    {
        // Lives in a block of its own, so the exchanging has stopped before the final checks read
        // the folders.
        const foreign_staging::RacingUser racer({.exchanges = {{theirs / "bin", theirs / "swap"}}, .plants = {}});
        // Repeated because each attempt can meet the exchange at another moment; every one has to
        // be refused.
        for (int attempt = 0; attempt < 4; ++attempt) {
            SCOPED_TRACE(attempt);
            stage(kNewWorker, key.sign(kNewWorker));
            const auto replied = update({{"version", "2.0.0"}});
            ASSERT_FALSE(replied) << json::dump(*replied);
            EXPECT_NE(error_of(replied).find("cannot install the new binary beside " + executable.string()),
                      std::string::npos)
                << error_of(replied);
            // The folder named is the one whose owner can do the exchanging, not the bin folder
            // inside it.
            EXPECT_NE(error_of(replied).find(theirs.string() + " (owner uid 65534"), std::string::npos)
                << error_of(replied);
        }
    }
    roots.expect_untouched();
    // Just the one name, so neither a new executable nor a backup was left in the real folder.
    EXPECT_EQ(test_support::names_beneath(executables.get()), std::vector<std::string>{"tamber-worker"});
    EXPECT_EQ(test_support::read_beneath(executables.get(), "tamber-worker"), old_worker);
    EXPECT_FALSE(fs::exists(marker_path()));
    EXPECT_EQ(exits, 0);
}

// A staged file the controller names is read as every file the worker
// trusts: without waiting on it, a regular file of root's, beneath its folder
// as opened and judged from `/`. What cannot serve is refused with why and
// the fix, at once, nothing installed and the file left where it was.
TEST_F(SelfUpdate, ANamedStagedFileThatCannotServeIsRefusedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const fs::path signature = dir.path() / "named.minisig";
    // The signature is valid, so only the named binary can be the cause of a refusal.
    put_file(signature, key.sign(kNewWorker));
    const fs::path fifo = dir.path() / "fifo";
    // Nobody opens it for writing, so a plain open for reading would wait forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path theirs = dir.path() / "theirs-worker";
    put_file(theirs, kNewWorker);
    // The content is that of the properly signed worker; the owner is the only thing wrong with
    // it.
    ASSERT_EQ(::chown(theirs.c_str(), foreign_staging::kOtherUser, foreign_staging::kOtherUser), 0);
    // A device of the test's own (the null device's numbers), never the
    // host's /dev/null: a worker that wrongly consumed the named file would
    // take the machine's with it.
    const fs::path device = dir.path() / "null-device";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    const struct {
        std::string label;
        fs::path binary;
        std::string error;
    } cases[] = {
        {"a FIFO", fifo, fmt::format("cannot read new binary {}: is a FIFO, not a regular file", fifo.string())},
        {"a device", device,
         fmt::format("cannot read new binary {}: is a character device, not a regular file", device.string())},
        {"another user's file", theirs,
         fmt::format("cannot read new binary {}: is owned by uid 65534, neither root nor the worker's user",
                     theirs.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A reader that waits on the FIFO is let go after a while, so that a
        // wait shows as a wrong answer rather than a hung test.
        std::promise<void> answered;
        // Normally answered long before the 20s are over, and then it returns without touching the
        // FIFO.
        std::thread releaser([&, done = answered.get_future()] {
            if (done.wait_for(20s) == std::future_status::ready) return;
            // Opening the writing end lets a reader blocked in open go on, and closing it at once
            // gives that reader end of file. With no reader the non-blocking open simply fails, so
            // this thread cannot hang itself.
            const util::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        });
        const auto replied = update({{"binary", c.binary.string()}, {"signaturePath", signature.string()}});
        // Set before the join; otherwise each case would sit out the full 20s.
        answered.set_value();
        releaser.join();
        // The text continues with how to fix the file, which is not compared here.
        EXPECT_TRUE(error_of(replied).starts_with("bad payload: " + c.error)) << error_of(replied);
        expect_untouched();
        // Examines the entry itself, without opening it or following a link.
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.binary)));
        EXPECT_TRUE(fs::exists(signature));
    }
}

// The named files are read, and consumed once installed, beneath their
// folder as opened and judged from `/`. Where that folder lies in another
// user's, and that user exchanges it with a link to a folder of root's again
// and again, every update is refused naming the folder: nothing is
// installed, and neither their folder nor root's loses a file.
TEST_F(SelfUpdate, StagedFilesBelowAFolderAnotherUserCanChangeAreNeverTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    using foreign_staging::kOtherUser;
    // Lets the other user through the temporary folder to their own.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path theirs = dir.path() / "theirs";
    const fs::path host = dir.path() / "host";
    const std::string signature = key.sign(kNewWorker);
    fs::create_directories(theirs / "download");
    fs::create_directories(host);
    put_file(theirs / "download" / "worker", kNewWorker);
    put_file(theirs / "download" / "worker.minisig", signature);
    // Root's folder holds the same valid pair. An update that followed the link would therefore
    // succeed and be caught, instead of failing for lack of a file.
    put_file(host / "worker", kNewWorker);
    put_file(host / "worker.minisig", signature);
    fs::create_directory_symlink(host, theirs / "swap");
    foreign_staging::give_to(theirs, kOtherUser);
    // Taken before the race, as the state that root's folder must still be in at the end.
    const foreign_staging::HostFolder roots(host);
    // Stays with the real download folder while its name is being exchanged.
    const util::UniqueFd downloads = test_support::hold_folder(theirs / "download");
    {
        // Ends with this block, so that nothing moves any more during the checks after it.
        const foreign_staging::RacingUser racer({.exchanges = {{theirs / "download", theirs / "swap"}}, .plants = {}});
        // A refused update consumes nothing, so the same pair serves all eight attempts.
        for (int attempt = 0; attempt < 8; ++attempt) {
            SCOPED_TRACE(attempt);
            const auto replied = update({{"binary", (theirs / "download" / "worker").string()},
                                         {"signaturePath", (theirs / "download" / "worker.minisig").string()}});
            ASSERT_FALSE(replied) << json::dump(*replied);
            EXPECT_TRUE(error_of(replied).starts_with(
                fmt::format("bad payload: cannot read new binary {}: ", (theirs / "download" / "worker").string())))
                << error_of(replied);
            // Names the folder above the download folder, since its owner is the one who can
            // exchange what lies in it.
            EXPECT_NE(error_of(replied).find(theirs.string() + " (owner uid 65534"), std::string::npos)
                << error_of(replied);
        }
    }
    roots.expect_untouched();
    // Both files are still in the real folder: neither was consumed by any attempt.
    EXPECT_EQ(test_support::names_beneath(downloads.get()), (std::vector<std::string>{"worker", "worker.minisig"}));
    // The executable in this test is the fixture's own, outside the contested folder.
    expect_untouched();
}

// Breaks one condition at a time and mends it before the next, so that each message can only come
// from the condition just broken. The staged pair is valid throughout.
TEST_F(SelfUpdate, RefusalsBeforeAnythingIsInstalled) {
    stage(kNewWorker, key.sign(kNewWorker));

    public_key.reset();
    EXPECT_EQ(error_of(update({})), "capability unavailable: self-update is not configured (no signing key embedded)");
    public_key = key.public_key();

    owns_lock = false;
    EXPECT_EQ(error_of(update({})), "self-update is refused until this worker owns the kernel singleton lock");
    owns_lock = true;

    // Stays on for the rest of the test, because what follows concerns a handover and not a plain
    // restart.
    gateway_on = true;
    readiness = {true, false, "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"};
    EXPECT_EQ(error_of(update({})), readiness.detail);
    readiness = {false, true, "not supervised"};

    // The replacement could never bind a port of its own.
    env.set("TMBR_HANDOVER_DATA_PORT", "8300");
    // TMBR_DATA_PORT is unset here and 8300 is refused all the same, so the comparison is with the
    // port in effect and not just with a variable's text.
    EXPECT_EQ(error_of(update({})), "TMBR_HANDOVER_DATA_PORT must differ from TMBR_DATA_PORT");
    // Now both ports are configured alike, while the gateway still reports 8300 as its own.
    env.set("TMBR_DATA_PORT", "9000");
    env.set("TMBR_HANDOVER_DATA_PORT", "9000");
    EXPECT_EQ(error_of(update({})), "TMBR_HANDOVER_DATA_PORT must differ from TMBR_DATA_PORT");
    env.unset("TMBR_DATA_PORT");
    env.unset("TMBR_HANDOVER_DATA_PORT");

    // A live handover: this very process, prepared and not expired.
    const auto identity = node::current_process_identity().value();
    const std::int64_t now = protocol::unix_now_ms();
    // Counts as live because its pid and start ticks are those of this running process and its
    // expiry lies a minute ahead.
    node::HandoverRecord live{.generation = std::string(32, 'a'),
                        .token = std::string(64, 'b'),
                        .old_pid = identity.pid,
                        .old_start_ticks = identity.start_ticks,
                        .created_at_ms = now,
                        .expires_at_ms = now + 60000};
    ASSERT_TRUE(node::write_handover_record(context.runtime_dir / node::kHandoverRecordFile, live));
    EXPECT_EQ(error_of(update({})), "a worker self-update handover is already active");
    // Covers all refusals above at once, since a trace of any of them would still be there.
    expect_untouched();
}

TEST_F(SelfUpdate, ASecondUpdateWhileOneIsPreparedIsRefusedAtOnce) {
    ArtefactServer slow({{"/tamber-worker", std::string(kNewWorker)}, {"/tamber-worker.minisig", key.sign(kNewWorker)}},
                        /*held=*/true);
    // On a thread of its own, because update() blocks until the held download is let go.
    auto first = std::async(std::launch::async, [&] { return update({{"url", slow.url("/tamber-worker")}}); });
    // The server notes a path before it waits, so from here on the first update is certainly in
    // the middle of its download.
    test_support::wait_until([&] { return !slow.paths().empty(); });
    // Answered while the first one's download is still held: it waits for nothing.
    auto second = std::async(std::launch::async, [&] { return update({{"url", slow.url("/tamber-worker")}}); });
    // Kept in a variable and asserted only after let_go(). Leaving the test while the server is
    // held would hang it: the futures wait for their updates when destroyed, and that happens
    // before the server is.
    const bool answered = second.wait_for(30s) == std::future_status::ready;
    // The first update is still waiting, so the second cannot have been answered because the first
    // had finished.
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    slow.let_go();
    ASSERT_TRUE(answered) << "the second update waited for the first";
    EXPECT_EQ(error_of(second.get()), "a worker self-update is already being prepared");
    EXPECT_EQ(error_of(first.get()), "");
    // Released at the end: the next one may run.
    EXPECT_EQ(error_of(update({{"url", slow.url("/tamber-worker")}})), "");
}

TEST(SystemdHandoverReadiness, ReadyOutsideSystemdAndExplainsWhatIsMissingUnderIt) {
    testing::ScopedEnv env;
    env.unset("INVOCATION_ID");
    // A socket alone does not make the process supervised; INVOCATION_ID decides, and it is
    // absent.
    env.set("NOTIFY_SOCKET", "/nowhere");
    EXPECT_EQ(systemd_handover_readiness(),
              (SystemdHandoverReadiness{false, true, "worker is not supervised by systemd; MainPID transfer is not required"}));
    env.set("INVOCATION_ID", "0123");
    env.unset("NOTIFY_SOCKET");
    EXPECT_EQ(systemd_handover_readiness(),
              (SystemdHandoverReadiness{true, false,
                                        "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all"}));
    // Set but empty is told apart from not set, with a text of its own.
    env.set("NOTIFY_SOCKET", "");
    EXPECT_EQ(systemd_handover_readiness().detail, "systemd exposed an empty NOTIFY_SOCKET");
    // The byte 0xff does not occur in UTF-8.
    env.set("NOTIFY_SOCKET", "/run/\xff");
    EXPECT_EQ(systemd_handover_readiness().detail, "NOTIFY_SOCKET is not valid UTF-8");
    // The tests do not run as a service unit of their own.
    std::ifstream cgroup("/proc/self/cgroup");
    const std::string lines(std::istreambuf_iterator<char>(cgroup), {});
    // Inside a service unit the worker's unit could be determined and the answer would be another,
    // so the check is left out there.
    if (lines.find(".service\n") == std::string::npos) {
        env.set("NOTIFY_SOCKET", "/run/systemd/notify");
        EXPECT_EQ(systemd_handover_readiness(),
                  (SystemdHandoverReadiness{true, false, "cannot determine the worker systemd unit from /proc/self/cgroup"}));
    }
}

TEST(HandoverPorts, GenerationsAlternateBetweenTheDataPortAndTheHandoverPort) {
    testing::ScopedEnv env;
    env.unset("TMBR_HANDOVER_DATA_PORT");
    EXPECT_EQ(handover_data_port(), 8302);
    // Zero, text that is no number, 65536 as the first value too large for a port, and nothing at
    // all: each falls back to the default instead of failing.
    for (const char* value : {"0", "x", "65536", ""}) {
        env.set("TMBR_HANDOVER_DATA_PORT", value);
        EXPECT_EQ(handover_data_port(), 8302) << value;
    }
    env.set("TMBR_HANDOVER_DATA_PORT", "9100");
    EXPECT_EQ(handover_data_port(), 9100);

    // The arguments are the port now served, the data port and the handover port. A gateway on
    // 8300 hands over to 8302, and the next generation, on 8302, hands back to 8300.
    EXPECT_EQ(replacement_gateway_port(8300, 8300, 8302), 8302);
    EXPECT_EQ(replacement_gateway_port(8302, 8300, 8302), 8300);
    // A gateway on neither port hands the configured one on.
    EXPECT_EQ(replacement_gateway_port(9999, 8300, 8302), 8300);

    // An existing extension is replaced and not added to: worker.bin becomes worker.bak, while
    // tamber-worker, having none, just gains one.
    EXPECT_EQ(sibling_with_extension("/usr/bin/tamber-worker", "new"), "/usr/bin/tamber-worker.new");
    EXPECT_EQ(sibling_with_extension("/opt/t/worker.bin", "bak"), "/opt/t/worker.bak");
}

TEST_F(SelfUpdate, HandoverModeStartsTheReplacementAndAFailedReplacementRollsBack) {
    gateway_on = true;
    // The driver has to run for real here, since the rollback checked at the end is its work.
    real_driver = true;
    // A stale record of an earlier handover gives way, together with its claim.
    node::HandoverRecord stale{.generation = std::string(32, 'c'), .token = "", .state = node::HandoverState::Aborted};
    // An aborted record does not block a new update as the live one in
    // RefusalsBeforeAnythingIsInstalled does.
    ASSERT_TRUE(node::write_handover_record(context.runtime_dir / node::kHandoverRecordFile, stale));
    put_file(context.runtime_dir / node::kHandoverClaimFile, "old claim");

    // The replacement writes down what it was given, then fails.
    const fs::path seen = dir.path() / "replacement.env";
    // The output is collected in a .part file and renamed when complete, so the test never sees
    // half of it. The arguments are echoed after the environment, and the exit status 3 comes back
    // in the rollback reason.
    const std::string replacement =
        fmt::format("#!/bin/sh\nenv > {}.part\necho \"$@\" >> {}.part\nmv {}.part {}\nexit 3\n", seen.string(),
                    seen.string(), seen.string(), seen.string());
    const fs::path binary = dir.path() / "staged-worker";
    const fs::path signature = dir.path() / "staged-worker.minisig";
    // Written without the execute bit; that the script runs later shows that the install supplied
    // it.
    put_file(binary, replacement);
    put_file(signature, key.sign(replacement));

    const auto replied = update({{"binary", binary.string()}, {"signaturePath", signature.string()}, {"version", "3"}});
    ASSERT_TRUE(replied) << error_of(replied);
    // Differs from run to run, so it is taken from the reply and put into the expected text below.
    const std::string generation = (*replied)["generation"].get<std::string>();
    EXPECT_EQ(generation.size(), 32u);
    // The doubled braces are fmt's way of writing single ones.
    EXPECT_EQ(json::dump(*replied), fmt::format(R"({{"ok":true,"handover":true,"version":"3","generation":"{}",)"
                                                R"("gatewayPort":8302}})",
                                                generation));
    // In a handover the old process stays to watch over the replacement, so no restart is asked
    // for.
    EXPECT_EQ(exits, 0);
    // Files the payload named are consumed.
    EXPECT_FALSE(fs::exists(binary));
    EXPECT_FALSE(fs::exists(signature));
    // Asserted, as the element is read on the next line.
    ASSERT_EQ(handovers.size(), 1u);
    EXPECT_EQ(handovers[0].ownership.generation, generation);

    test_support::wait_until([&] { return fs::exists(seen); });
    const std::string environment_seen = slurp(seen);
    EXPECT_NE(environment_seen.find("TMBR_HANDOVER_GENERATION=" + generation + "\n"), std::string::npos);
    EXPECT_NE(environment_seen.find("TMBR_HANDOVER_GATEWAY_PORT=8302\n"), std::string::npos);
    // The old generation is this very test process.
    EXPECT_NE(environment_seen.find(fmt::format("TMBR_HANDOVER_OLD_PID={}\n", ::getpid())), std::string::npos);
    // The newline on either side makes it a line of its own: the replacement was started with the
    // single argument "run".
    EXPECT_NE(environment_seen.find("\nrun\n"), std::string::npos);

    // The replacement died before the drain: the old generation takes
    // everything back.
    test_support::wait_until([&] { return !fs::exists(context.runtime_dir / node::kHandoverRecordFile); });
    // These checks rely on the driver's order: it restores the executable and writes the marker
    // before it removes the record awaited above.
    EXPECT_EQ(slurp(executable), old_worker);
    EXPECT_FALSE(fs::exists(context.runtime_dir / node::kHandoverClaimFile));
    const auto marker = load_update_marker(marker_path());
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, "rolled_back");
    EXPECT_TRUE(marker->rolled_back);
    // Drain was never authorised, so the reason speaks of the time before proxy quorum and not of
    // the drain; the number is the script's exit status.
    EXPECT_EQ(marker->rollback_reason, "replacement worker exited before proxy quorum: exit status: 3");
    // The flag comes down last, once the record is gone.
    test_support::wait_until([] { return !node::handover_signals().is_set(node::HandoverSignals::Flag::HandoverActive); });
}

TEST_F(SelfUpdate, AFailureAfterTheInstallPutsTheBackupBack) {
    gateway_on = true;
    // Used by both updates of this test, as the default staged pair is not consumed.
    stage(kNewWorker, key.sign(kNewWorker));
    // The lock is lost between the checks and the handover's preparation.
    int asked = 0;
    // True for the first question, put before the install, and false for the next, put while the
    // handover is prepared.
    environment.owns_node_lock = [&] { return ++asked == 1; };
    EXPECT_EQ(error_of(update({})), "self-update handover must be prepared by the kernel lock owner");
    // The new executable was in place already when the refusal came, so this is the restored
    // backup.
    EXPECT_EQ(slurp(executable), old_worker);
    EXPECT_FALSE(fs::exists(marker_path()));
    EXPECT_FALSE(fs::exists(context.runtime_dir / node::kHandoverRecordFile));

    // The marker cannot be written: the backup goes back.
    environment.owns_node_lock = [] { return true; };
    // Back to the restart path, where the marker is written without a handover around it.
    gateway_on = false;
    // No file can be created beneath a path that is itself a regular file, so saving the marker
    // has to fail.
    environment.state_dir = executable;  // a file, not a folder
    EXPECT_TRUE(error_of(update({})).starts_with("cannot persist update probation marker: "));
    EXPECT_EQ(slurp(executable), old_worker);
    // A restart now would bring up an update without its marker, so none is asked for.
    EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace tamber_worker::selfupdate
