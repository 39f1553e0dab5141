// `tamber-worker install-manifest` through the real binary, with the manifest
// in a temporary directory: option parsing, the merge, the output line, every
// error and the existing manifest left untouched when it fails.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "node/manifest.hpp"
#include "support/config_fixtures.hpp"

namespace tamber_worker {
namespace {

using testing::TempDir;

// What one finished run left behind. The status is the worker's exit code, or -1 when a signal
// ended it.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The worker binary running with exactly the given environment and umask.
class WorkerProcess {
public:
    // Builds the argument and environment arrays before forking, so that the child makes only
    // plain system calls until execve. The pointers refer into argv_text and envp_text, which must
    // not change before then, and each array ends with the null pointer execve needs.
    WorkerProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, mode_t mask) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
        std::vector<std::string> argv_text{TMBR_WORKER_BINARY};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : argv_text) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> envp_text = environment;
        std::vector<char*> envp;
        for (auto& entry : envp_text) envp.push_back(entry.data());
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        // Only the child enters this branch, and it never returns from it: if execve fails it
        // exits with 127, instead of running the rest of the test a second time.
        if (pid_ == 0) {
            ::umask(mask);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::close(out[0]);
            ::close(err[0]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The write ends were closed just above because wait() reads to end of file, which a pipe
        // reports only when no process holds its write end any more.
        out_fd_ = out[0];
        err_fd_ = err[0];
    }

    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    // A process that was never waited for (a failed assertion) is still reaped.
    ~WorkerProcess() {
        // wait() sets pid_ to -1, so a process already collected is not waited for again.
        if (pid_ > 0) (void)wait();
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Reads both outputs to their end, then reaps the process. They are polled together because
    // draining one first could leave the worker blocked on the other once that pipe is full. Call
    // it once: it closes both read ends.
    Outcome wait() {
        Outcome outcome;
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        std::string* sinks[2] = {&outcome.out, &outcome.err};
        int open_count = 2;
        while (open_count > 0) {
            // An interrupted poll is simply repeated.
            if (::poll(fds, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
                if (count > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(count));
                } else {
                    ::close(fds[i].fd);
                    // poll skips an entry with a negative descriptor and returns zero revents for
                    // it, so the finished stream drops out while the other one is still read.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// text is in the file before a worker started afterwards reads it.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Masks off the file type and keeps the permission, set-id and sticky bits, so the result compares
// directly with a value such as 0600.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Whether the process waits for a flock (a "->" line of /proc/locks names the waiter).
bool waits_for_flock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // The surrounding spaces match the pid as a whole field: 123 is not found in 1234.
    const std::string owner = " " + std::to_string(pid) + " ";
    while (std::getline(locks, line)) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(owner) != std::string::npos) return true;
    }
    return false;
}

// Each test gets its own directory and manifest path, and the worker learns that path through
// TMBR_MANIFEST_PATH.
class InstallManifest : public ::testing::Test {
protected:
    // Built anew at each call, so a test that reassigns manifest also redirects the worker.
    std::vector<std::string> environment() const {
        return {"TMBR_MANIFEST_PATH=" + manifest.string(), "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
    }

    // Runs the worker to its end. Under the default mask 022 a file created with 0666 would come
    // out as 0644, so a 0600 manifest cannot be the work of this umask.
    Outcome install(std::vector<std::string> options, mode_t mask = 022) const {
        options.insert(options.begin(), "install-manifest");
        return WorkerProcess(options, environment(), mask).wait();
    }

    // A rendered manifest file with the given members beside the required ones.
    std::string rendered(const std::string& name, const std::string& members) const {
        // The members are pasted in right after dataRoot, so they must be empty or begin with a
        // comma.
        const auto path = dir / name;
        write_text(path, R"({"image":"registry.local/app:2","dataRoot":"/srv/new")" + members + "}");
        return path.string();
    }

    TempDir dir;
    // Initialised from dir, so it has to be declared after it.
    std::filesystem::path manifest = dir / "etc" / "manifest.json";

    // Makes the directory but no manifest: a test that needs an existing one writes it itself.
    void SetUp() override { std::filesystem::create_directories(manifest.parent_path()); }
};

TEST_F(InstallManifest, RefusesBadOptionsBeforeTouchingAnything) {
    const std::string from = rendered("r.json", "");
    // The rendered file is valid, so the options alone cause each refusal. The joined form with an
    // equals sign counts as an unknown option, and --own-env without --from is reported as a
    // missing --from.
    const struct {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{}, "install-manifest needs --from <rendered manifest>"},
        {{"--from"}, "install-manifest needs --from <rendered manifest>"},
        {{"--own-env", "A,B"}, "install-manifest needs --from <rendered manifest>"},
        {{"--from=" + from}, "unknown install-manifest option '--from=" + from +
                                 "' (expected: --from <file> [--own-env K1,K2])"},
        {{"--from", from, "extra"}, "unknown install-manifest option 'extra' (expected: --from <file> [--own-env K1,K2])"},
        {{"--from", from, "-v"}, "unknown install-manifest option '-v' (expected: --from <file> [--own-env K1,K2])"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = install(c.options);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "[worker] config: " + c.error + "\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_FALSE(std::filesystem::exists(manifest));
    }
}

TEST_F(InstallManifest, FirstInstallationWritesTheRenderedManifestPrivately) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        // Makes the second pass a first installation too; otherwise it would merge with the
        // manifest of the first pass. Removing a file that is not there is no error.
        std::filesystem::remove(manifest);
        const std::string from = rendered("r.json", R"(,"env":{"K":"secret-value"},"secretsRef":{"T":"/t"})");
        // "--own-env" as the last argument leaves an empty list.
        const Outcome outcome = install({"--from", from, "--own-env"}, mask);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        // Comparing the whole line also proves what is left out: the secret appears only by its
        // key T, without its path, and the env value does not appear at all. Members the rendered
        // file lacks show their defaults, such as the container name tamber.
        EXPECT_EQ(outcome.out,
                  R"({"ok":true,"merged":false,"manifest":{"schemaVersion":1,"image":"registry.local/app:2",)"
                  R"("containerName":"tamber","mode":"worker","cluster":"default","networkMode":"host","gpus":"all",)"
                  R"("dataRoot":"/srv/new","cacheDisks":[],"ports":{},"secretKeys":["T"],"ledBinary":null,)"
                  R"("peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},"externalRental":false}})"
                  "\n");
        // Holds for both umasks, although 022 alone would leave a new file readable by others.
        EXPECT_EQ(mode_of(manifest), 0600u) << "umask " << mask;
        auto saved = node::Manifest::from_json(manifest);
        ASSERT_TRUE(saved.has_value());
        // Both files go through the same parser, so contents are compared and not formatting.
        EXPECT_EQ(*saved, *node::Manifest::from_json(from));
    }
}

// The image comes from the rendered file, while the container name, GPUs and cache disks stay as
// they were. The environment is merged by key: A is listed in --own-env and absent from the
// rendered file, so it goes; B changes from 2 to 3; C is added. The empty entries in "A,," have no
// effect.
TEST_F(InstallManifest, MergesIntoTheExistingManifest) {
    write_text(manifest,
               R"({"image":"old","dataRoot":"/srv/old","containerName":"mine","gpus":[0],"env":{"A":"1","B":"2"},)"
               R"("cacheDisks":[{"hostPath":"/x","label":"keep","budgetGb":100},{"hostPath":"/y"}]})");
    ::chmod(manifest.c_str(), 0644);
    // Its IGNORED variable would turn up in the saved environment if this file were used as well.
    const std::string first = rendered("first.json", R"(,"env":{"IGNORED":"1"})");
    const std::string from = rendered(
        "r.json", R"(,"containerName":"theirs","env":{"B":"3","C":"4"},"cacheDisks":[{"hostPath":"/x"},{"hostPath":"/z"}])");

    // The later "--from" wins.
    const Outcome outcome = install({"--from", first, "--own-env", "A,,", "--from", from});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    auto output = json::parse(outcome.out);
    ASSERT_TRUE(output.has_value()) << outcome.out;
    EXPECT_EQ((*output)["merged"], true);
    EXPECT_EQ((*output)["manifest"]["containerName"], "mine");
    // The existing disks win as a whole list: /x keeps its label and budget although the rendered
    // entry has neither, /y stays, and /z is not added.
    EXPECT_EQ((*output)["manifest"]["cacheDisks"].dump(),
              R"([{"hostPath":"/x","label":"keep","containerPath":null,"budgetGb":100.0,"readOnly":false},)"
              R"({"hostPath":"/y","label":null,"containerPath":null,"budgetGb":null,"readOnly":false}])");

    auto saved = node::Manifest::from_json(manifest);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->env, (std::map<std::string, std::string>{{"B", "3"}, {"C", "4"}}));
    EXPECT_EQ(saved->image, "registry.local/app:2");
    EXPECT_EQ(saved->gpus.selection, (std::variant<std::string, std::vector<std::uint32_t>>{std::vector<std::uint32_t>{0}}));
    // The manifest was 0644 before, so installing over it also narrows its mode.
    EXPECT_EQ(mode_of(manifest), 0600u);
}

TEST_F(InstallManifest, FailuresLeaveTheExistingManifestUntouched) {
    // Parses, but has a blank container name. Only the row with a valid rendered file gets far
    // enough for that to be the error.
    const std::string existing_text = R"({"image":"old","dataRoot":"/srv/old","containerName":" "})";
    const std::string valid = rendered("valid.json", "");
    const std::string missing = (dir / "missing.json").string();
    const std::string blank = (dir / "blank.json").string();
    // Both image and dataRoot are blank here, and the expected message fixes that dataRoot is the
    // one reported.
    write_text(blank, R"({"image":"","dataRoot":" "})");
    // The columns in the messages depend on the exact text. In bad.json the value 3 is character
    // 62 of the line rendered() writes, so changing the image or dataRoot there shifts the number.
    // The truncated manifest is nine characters long, hence column 9.
    const struct {
        std::string existing;
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {existing_text, {"--from", missing},
         "cannot read the rendered manifest " + missing + ": " + missing + " is missing: make " + missing},
        {existing_text, {"--from", blank}, "manifest.dataRoot is empty"},
        {existing_text, {"--from", rendered("bad.json", R"(,"gpus":3)")},
         "cannot read the rendered manifest " + (dir / "bad.json").string() +
             ": data did not match any variant of untagged enum Gpus at line 1 column 62"},
        // A document that is not one object is said to be so, not by its first element.
        {existing_text, {"--from", (write_text(dir / "array.json", "[1,2]"), (dir / "array.json").string())},
         "cannot read the rendered manifest " + (dir / "array.json").string() +
             ": a node manifest is a JSON object ({\"image\": …, \"dataRoot\": …}), not an array"},
        {existing_text, {"--from", (write_text(dir / "text.json", "\"x\""), (dir / "text.json").string())},
         "cannot read the rendered manifest " + (dir / "text.json").string() +
             ": a node manifest is a JSON object ({\"image\": …, \"dataRoot\": …}), not a string"},
        // The merge keeps the existing blank container name, which validation refuses.
        {existing_text, {"--from", valid}, "manifest.containerName is empty"},
        {"{\"image\":", {"--from", valid},
         "existing manifest is unreadable at " + manifest.string() +
             " (syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
             "column 9); fix or remove it before reinstalling"},
    };
    for (const auto& c : cases) {
        // Restored for each row with mode 0644, which differs from the 0600 of a successful
        // installation, so a replaced file would show in its mode as well as in its text.
        write_text(manifest, c.existing);
        ::chmod(manifest.c_str(), 0644);
        const Outcome outcome = install(c.options);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "[worker] config: " + c.error + "\n");
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(read_text(manifest), c.existing);
        EXPECT_EQ(mode_of(manifest), 0644u);
    }
}

TEST_F(InstallManifest, AMissingDirectoryCannotBePersisted) {
    // SetUp made only etc, so the parent directory is absent. The rendered file is valid, which
    // leaves saving as the step that fails.
    manifest = dir / "absent" / "manifest.json";
    const Outcome outcome = install({"--from", rendered("r.json", "")});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "[worker] config: cannot persist manifest at " + manifest.string() + ": No such file or directory\n");
    // The installer must not create the directory on its own.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST_F(InstallManifest, APatchSavedMeanwhileIsMergedRatherThanLost) {
    write_text(manifest, R"({"image":"old","dataRoot":"/srv/old"})");
    const std::string from = rendered("r.json", R"(,"env":{"FROM_INSTALL":"1"})");
    // Declared outside the block so that it outlives the lock. If an assertion fails inside, the
    // lock goes first, and the destructor can then wait for an installer that is no longer held
    // up.
    std::optional<WorkerProcess> installer;
    {
        // A controller patch holds the manifest while the installer starts.
        auto lock = node::ManifestUpdateLock::acquire(manifest);
        ASSERT_TRUE(lock.has_value());
        installer.emplace(std::vector<std::string>{"install-manifest", "--from", from}, environment(), 022);
        // The installer must queue behind the patch before it reads anything.
        bool waiting = false;
        // At most 6000 sleeps of 10 ms, about a minute, before the test gives up.
        for (int attempt = 0; attempt < 6000 && !waiting; ++attempt) {
            waiting = waits_for_flock(installer->pid());
            if (!waiting) ::usleep(10'000);
        }
        ASSERT_TRUE(waiting) << "the installer never waited for the manifest lock";
        // Reading, patching and saving all happen under the lock, with the installer known to be
        // queued.
        auto current = node::Manifest::from_json(manifest);
        ASSERT_TRUE(current.has_value());
        ASSERT_TRUE(current->merge_patch(*json::parse(R"({"env":{"FROM_PATCH":"1"},"gpus":"none"})")).has_value());
        ASSERT_TRUE(current->save(manifest).has_value());
    }
    // Must follow the block: waiting with the lock still held would leave this process and the
    // installer waiting for each other.
    const Outcome outcome = installer->wait();
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    auto saved = node::Manifest::from_json(manifest);
    ASSERT_TRUE(saved.has_value());
    // FROM_PATCH survives only if the installer read the manifest after it got the lock. The GPU
    // choice likewise comes from the patch, as the rendered file has none.
    EXPECT_EQ(saved->env, (std::map<std::string, std::string>{{"FROM_INSTALL", "1"}, {"FROM_PATCH", "1"}}));
    EXPECT_EQ(saved->gpus.selection, (std::variant<std::string, std::vector<std::uint32_t>>{std::string("none")}));
}

}  // namespace
}  // namespace tamber_worker
