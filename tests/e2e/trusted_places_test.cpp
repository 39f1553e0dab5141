// The real worker's start, inside a private host, where another user (uid
// 65534) owns a folder the worker would read from or write into: their
// runtime folder in a sticky /run, their home-like folders, links leading
// there, FIFOs in a folder's place. Root never writes into such a folder nor
// takes what is there; each is said once (a WARN) or ends the start naming
// the fix. Without HOME the node id is kept in root's own home folder, never
// in /tmp; and the folders of the node lock are judged as every other.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "e2e/worker_fixture.hpp"
#include "support/posix_acl.hpp"

namespace tamber_worker::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEndsNotEnrolled = "[worker] config: worker is not enrolled and LAN discovery is disabled: ";
constexpr std::string_view kTheirs = "/var/lib/tamber/theirs";

class TrustedPlacesAtStart : public PrivateHostTest {
protected:
    void SetUp() override {
        PrivateHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The Docker Engine's socket as on a set-up host, so that its absence is no WARN here.
        make_socket_file(host().path("/run/docker.sock"));
        // Root's home and /tmp of the private host's own: a start without
        // HOME keeps its node id there, and /tmp holds what earlier starts left.
        run_in_host("mount -t tmpfs -o mode=0700 tmpfs /root && mount -t tmpfs -o mode=1777 tmpfs /tmp");
    }

    // Runs a command inside the private host as root; it must succeed.
    void run_in_host(const std::string& command) {
        auto process = host().start({"/bin/sh", "-c", command}, {});
        const auto exit = process->wait_exit();
        ASSERT_TRUE(exit && exit->code == 0) << command << ": " << process->err();
    }

    // A start that ends by itself (not enrolled, discovery off), with HOME
    // only when the case gives it.
    Finished start(const std::map<std::string, std::string>& env) {
        std::map<std::string, std::string> whole = worker_env(env);
        if (!env.contains("HOME")) whole.erase("HOME");
        whole.try_emplace("DISCOVERY_ENABLED", "false");
        auto worker = host().start({TMBR_WORKER_BINARY, "run"}, whole);
        const auto exit = worker->wait_exit(kWait);
        EXPECT_TRUE(exit) << "the worker did not end; its log:\n" << worker->err();
        return {exit.value_or(Exit{}), worker->out(), worker->err()};
    }

    // The names in a folder of the private host, with their owners.
    std::set<std::string> listing(std::string_view inside) {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(host().path(inside), error)) {
            struct stat status {};
            ::lstat(entry.path().c_str(), &status);
            names.insert(fmt::format("{} uid {}", entry.path().filename().string(), status.st_uid));
        }
        return names;
    }

    std::string file(std::string_view inside) { return host().read_file(inside).value_or("(none)"); }

    // The start ended by itself (exit 1), its last line beginning with
    // `ending`, and said each WARN in order, each holding its text of `warns`.
    static void expect_ended(const Finished& result, std::string_view ending, const std::vector<std::string>& warns) {
        EXPECT_EQ(result.exit.code, 1) << result.err;
        EXPECT_TRUE(last_line(result.err).starts_with(ending)) << last_line(result.err);
        const auto said = warn_events(result.err);
        EXPECT_EQ(said.size(), warns.size()) << result.err;
        for (std::size_t index = 0; index < std::min(said.size(), warns.size()); ++index) {
            EXPECT_NE(said[index].dump().find(warns[index]), std::string::npos) << said[index].dump();
        }
    }
};

// The same private host, in a suite of its own: the files the worker trusts.
class TrustedFilesAtStart : public TrustedPlacesAtStart {};

// The node id of a start, as its GPU probe says it.
std::string node_id_of(const std::string& err) {
    const auto probe = find_event(err, "gpu probe");
    return probe ? probe->value("node_id", "") : "(no gpu probe)";
}

bool is_uuid(const std::string& text) {
    return text.size() == 36 && text[8] == '-' && text[13] == '-' && text[14] == '4';
}

TEST_F(TrustedPlacesAtStart, RootNeverTakesNorWritesAnotherUsersPlace) {
    const std::string theirs(kTheirs);
    const std::string make_theirs = fmt::format("mkdir -p {0} && chown 65534:65534 {0}", theirs);
    struct Case {
        std::string name;
        std::string arrange;  // a command inside the private host, as root
        std::map<std::string, std::string> env;
        std::string last_line;                 // the start of the start's last line
        std::vector<std::string> warns;        // each WARN, in order: a text within it
        std::function<void(const Finished&)> check = nullptr;
    };
    const std::vector<Case> cases{
        // Without HOME: root's home, never /tmp.
        {"no HOME: the node id is made in root's home folder",
         "true",
         {},
         std::string(kEndsNotEnrolled),
         {},
         [&](const Finished& result) {
             EXPECT_TRUE(is_uuid(file("/root/.tamber-node-id"))) << file("/root/.tamber-node-id");
             EXPECT_EQ(node_id_of(result.err), file("/root/.tamber-node-id"));
             EXPECT_TRUE(listing("/tmp").empty());
         }},
        {"no HOME: another user's node id file in /tmp neither stops the start nor names the node",
         "echo node-of-theirs > /tmp/.tamber-node-id && chown 65534:65534 /tmp/.tamber-node-id",
         {},
         std::string(kEndsNotEnrolled),
         {"a node id file of earlier starts without HOME is not taken"},
         [&](const Finished& result) {
             EXPECT_TRUE(is_uuid(file("/root/.tamber-node-id"))) << file("/root/.tamber-node-id");
             EXPECT_EQ(node_id_of(result.err), file("/root/.tamber-node-id"));
             EXPECT_EQ(file("/tmp/.tamber-node-id"), "node-of-theirs\n");
         }},
        {"no HOME: root's node id of earlier starts in /tmp is kept in root's home",
         "echo node-7 > /tmp/.tamber-node-id",
         {},
         std::string(kEndsNotEnrolled),
         {},
         [&](const Finished& result) {
             EXPECT_EQ(file("/root/.tamber-node-id"), "node-7");
             EXPECT_EQ(node_id_of(result.err), "node-7");
         }},
        {"no HOME: an id kept in root's home is never replaced",
         "echo node-9 > /root/.tamber-node-id && echo node-7 > /tmp/.tamber-node-id",
         {},
         std::string(kEndsNotEnrolled),
         {},
         [&](const Finished& result) {
             EXPECT_EQ(file("/root/.tamber-node-id"), "node-9\n");
             EXPECT_EQ(node_id_of(result.err), "node-9");
             EXPECT_EQ(file("/tmp/.tamber-node-id"), "node-7\n");
         }},
        {"no HOME: a FIFO at the node id file ends the start without waiting on it",
         "mkfifo /root/.tamber-node-id",
         {},
         "[worker] config: the node id file /root/.tamber-node-id is a FIFO, not a regular file",
         {}},
        // Folders of another user, reached directly or through root's link.
        {"HOME another user's folder", make_theirs,
         {{"HOME", theirs}},
         fmt::format("[worker] config: cannot keep a new node id in {0}/.tamber-node-id: {0} (owner uid 65534, mode "
                     "0755) is owned by uid 65534",
                     theirs),
         {}},
        {"HOME a link of root's to another user's folder",
         make_theirs + " && ln -s theirs /var/lib/tamber/home-link",
         {{"HOME", "/var/lib/tamber/home-link"}},
         fmt::format("[worker] config: cannot keep a new node id in /var/lib/tamber/home-link/.tamber-node-id: {} "
                     "(owner uid 65534, mode 0755) is owned by uid 65534",
                     theirs),
         {}},
        {"a machine id file in another user's folder", make_theirs,
         {{"TMBR_MACHINE_ID_FILE", theirs + "/machine-id"}},
         fmt::format("[worker] config: the machine id file {0}/machine-id is not made beneath {0} (owner uid 65534, "
                     "mode 0755), which is owned by uid 65534: chown root {0}",
                     theirs),
         {}},
        {"a manifest path in another user's folder: no worker state is written there", make_theirs,
         {{"TMBR_MANIFEST_PATH", theirs + "/manifest.json"}},
         std::string(kEndsNotEnrolled),
         {"\"setting\":\"TMBR_MANIFEST_PATH\""}},
        {"another user's runtime folder in a sticky /run",
         "chmod 1777 /run && mkdir /run/tamber && chown 65534:65534 /run/tamber",
         {},
         std::string(kEndsNotEnrolled),
         {"/run/tamber (owner uid 65534, mode 0755) is owned by uid 65534"},
         [&](const Finished&) { EXPECT_TRUE(listing("/run/tamber").empty()); }},
        {"a FIFO in the runtime folder's place", "mkfifo /run/tamber", {}, std::string(kEndsNotEnrolled),
         {"/run/tamber is not a folder"}},
        {"TMBR_RUNTIME_DIR another user's folder", make_theirs,
         {{"TMBR_RUNTIME_DIR", theirs}},
         std::string(kEndsNotEnrolled),
         {"is owned by uid 65534"}},
        // The identity folder a file: neither read nor written, and said.
        {"/etc/tamber/identity a file", "echo not-a-folder > /etc/tamber/identity", {},
         "[worker] identity store: /etc/tamber/identity/identity.json cannot be read: /etc/tamber/identity is not a "
         "folder: remove /etc/tamber/identity",
         {}},
        // The node lock's folders by the same rule as every other: a group of root's is no other writer.
        {"/run 0775 with group root", "chmod 0775 /run && chgrp 0 /run", {}, std::string(kEndsNotEnrolled), {}},
        {"/run 0775 with another group", "chmod 0775 /run && chgrp 65534 /run", {},
         "[worker] cannot acquire the tamber-worker node lock at /run/tamber-worker/node.lock", {}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        run_in_host(fmt::format("rm -rf /root/.tamber-node-id /tmp/.tamber-node-id /run/tamber {} "
                                "/var/lib/tamber/home-link /etc/tamber/identity && chmod 0755 /run && chgrp 0 /run",
                                theirs));
        run_in_host(item.arrange);
        const Finished result = start(item.env);
        expect_ended(result, item.last_line, item.warns);
        // Nothing of root's is ever left in another user's folder.
        if (fs::exists(host().path(theirs))) EXPECT_TRUE(listing(theirs).empty()) << item.name;
        if (item.check) item.check(result);
    }
}

// Every file the worker trusts is judged as the folders on its way are:
// another user who may write it through its ACL (`user:65534:rw-`), or a
// group other than root's that may write it, could choose the node id, the
// installation id, the cache disks or the controller. Each is refused at
// every start: the manifest and the worker state with one WARN naming the
// file and the fix (left out, and not written over), the ids and the
// identity ending the start with the fix. Nothing is changed.
TEST_F(TrustedFilesAtStart, AFileAnotherUserOrGroupMayWriteIsNeverTaken) {
    constexpr uid_t kAnother = 65534;
    const std::string identity = R"({"worker_id":"wk-theirs","org_id":"o","role":"worker","not_after":)"
                                 R"("2099-01-01T00:00:00Z","spki_pin":"p","controller_url":"wss://10.9.9.9:1/ws/worker"})";
    struct File {
        std::string path;
        std::string content;
        bool fatal;  // ends the start; else one WARN and left out
        std::string said_as;  // the start of the last line, or the WARN's message
    };
    const std::vector<File> files{
        {"/etc/tamber/manifest.json",
         R"({"image":"","dataRoot":"/var/lib/tamber/data","cacheDisks":[{"hostPath":"/var/lib/tamber/theirs-disk"}]})",
         false, "the node manifest does not read; it is left out until it is fixed"},
        {"/etc/tamber/worker-state.json", R"({"version":1,"localModelsPath":"/var/lib/tamber/theirs-disk"})", false,
         "the worker state does not read; the remembered cache folder and lighting effects in it are left out until "
         "it is fixed"},
        {"/etc/tamber/machine-id", "0b6a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d\n", true,
         "[worker] config: the machine id file /etc/tamber/machine-id "},
        {"/root/.tamber-node-id", "node-of-theirs\n", true, "[worker] config: the node id file /root/.tamber-node-id "},
        {"/etc/tamber/identity/identity.json", identity, true,
         "[worker] identity store: /etc/tamber/identity/identity.json "},
    };
    enum class Writer { Acl, Group };
    for (const File& file : files) {
        for (const Writer writer : {Writer::Acl, Writer::Group}) {
            SCOPED_TRACE(file.path + (writer == Writer::Acl ? " with user:65534:rw-" : " with group 65534 write"));
            run_in_host("rm -rf /etc/tamber/* /root/.tamber-node-id /var/lib/tamber/theirs-disk && mkdir -p "
                        "/etc/tamber/identity");
            host().write_file(file.path, file.content, fs::perms(writer == Writer::Acl ? 0644 : 0664));
            const fs::path outside = host().path(file.path);
            std::string why;
            if (writer == Writer::Acl) {
                namespace acl = tamber_worker::testing;
                ASSERT_TRUE(acl::set_acl(outside, acl::acl_bytes({{acl::kAclUserObj, 6}, {acl::kAclUser, 6, kAnother},
                                                                  {acl::kAclGroupObj, 4}, {acl::kAclMask, 6},
                                                                  {acl::kAclOther, 4}})));
                why = fmt::format("{} gives uid 65534 write through its ACL (mode 0664)", file.path);
            } else {
                ASSERT_EQ(::chown(outside.c_str(), 0, kAnother), 0);
                why = fmt::format("{} is writable by group 65534 (mode 0664)", file.path);
            }
            const std::string fix =
                writer == Writer::Acl ? "setfacl -x u:65534 " + file.path : "chmod g-w " + file.path;
            for (int start_number = 1; start_number <= 2; ++start_number) {
                SCOPED_TRACE(fmt::format("start {}", start_number));
                const Finished result = this->start({{"HOME", "/root"}});
                EXPECT_EQ(result.exit.code, 1) << result.err;
                const auto warns = warn_events(result.err);
                if (file.fatal) {
                    EXPECT_TRUE(warns.empty()) << result.err;
                    EXPECT_TRUE(last_line(result.err).starts_with(file.said_as)) << last_line(result.err);
                    EXPECT_NE(last_line(result.err).find(why), std::string::npos) << last_line(result.err);
                    EXPECT_NE(last_line(result.err).find(fix), std::string::npos) << last_line(result.err);
                } else {
                    ASSERT_EQ(warns.size(), 1u) << result.err;
                    const auto fields = warns.front().value("fields", nlohmann::json::object());
                    EXPECT_EQ(fields.value("message", ""), file.said_as);
                    EXPECT_NE(fields.value("error", "").find(why), std::string::npos) << fields.dump();
                    EXPECT_NE(fields.value("error", "").find(fix), std::string::npos) << fields.dump();
                    EXPECT_TRUE(last_line(result.err).starts_with(kEndsNotEnrolled)) << last_line(result.err);
                    // Left out: neither their cache disk nor their remembered folder is the primary one.
                    const auto primary = find_event(result.err, "primary cache folder");
                    ASSERT_TRUE(primary) << result.err;
                    EXPECT_NE(primary->value("path", ""), "/var/lib/tamber/theirs-disk");
                }
                // Read, never written over.
                EXPECT_EQ(this->file(file.path), file.content);
                EXPECT_FALSE(fs::exists(host().path("/var/lib/tamber/theirs-disk")));
            }
        }
    }
}

// One clear outcome for a setting that names the wrong kind of entry: the
// identity folder a file ends the start naming it (no "not enrolled" WARN
// before); a manifest path that is a folder is one WARN naming the setting;
// root's link in a sticky folder as the machine id file serves (its own mode
// 0777 means nothing).
TEST_F(TrustedFilesAtStart, ASettingNamingTheWrongKindOfEntryHasOneOutcome) {
    struct Case {
        std::string name;
        std::string arrange;
        std::map<std::string, std::string> env;
        std::string last_line;
        std::vector<std::string> warns;  // each WARN: a text within it
    };
    const std::vector<Case> cases{
        {"TMBR_IDENTITY_DIR a file", "echo not-a-folder > /var/lib/tamber/a-file",
         {{"TMBR_IDENTITY_DIR", "/var/lib/tamber/a-file"}},
         "[worker] identity store: /var/lib/tamber/a-file/identity.json cannot be read: /var/lib/tamber/a-file is not "
         "a folder",
         {}},
        {"TMBR_MANIFEST_PATH a folder", "mkdir -p /var/lib/tamber/a-folder /var/lib/tamber/chosen",
         {{"TMBR_MANIFEST_PATH", "/var/lib/tamber/a-folder"}, {"TMBR_CACHE_HOST_PATH", "/var/lib/tamber/chosen"}},
         std::string(kEndsNotEnrolled), {"\"setting\":\"TMBR_MANIFEST_PATH\""}},
        {"root's link in a sticky folder as the machine id file",
         "echo 0b6a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d > /etc/tamber/real-id && ln -s /etc/tamber/real-id /tmp/mid",
         {{"TMBR_MACHINE_ID_FILE", "/tmp/mid"}}, std::string(kEndsNotEnrolled), {}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        run_in_host("rm -rf /var/lib/tamber/a-file /var/lib/tamber/a-folder /var/lib/tamber/chosen /tmp/mid "
                    "/etc/tamber/real-id");
        run_in_host(item.arrange);
        std::map<std::string, std::string> env = item.env;
        env["HOME"] = "/root";
        const Finished result = start(env);
        expect_ended(result, item.last_line, item.warns);
    }
}

}  // namespace
}  // namespace tamber_worker::e2e
