/*
 * Tests browsing and creating folders on the host for the choice of a cache folder. Both
 * operations take a JSON payload and apply a path policy, under which a folder is selectable,
 * merely traversable, or refused. Browsing puts its problems inside the reply, whereas mkdir
 * returns them as errors. The tests work in temporary folders and on well-known system paths, and
 * check that refused requests leave nothing behind on disk. The last test covers when the module
 * offers itself at all.
 */
#include "hardware/host_module.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/config_fixtures.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::hardware {
namespace {

namespace fs = std::filesystem;

// Browsing gives this text as the reason for a traversable verdict, and mkdir gives it as the
// refusal for the same paths.
const std::string kBrowseOnlyReason = "Browse to a specific subdirectory before selecting a cache folder.";

json::Value browse(const std::string& path) { return host_browse(json::Value{{"path", path}}); }

std::vector<std::string> names_of(const json::Value& reply) {
    std::vector<std::string> names;
    for (const auto& entry : reply["dirs"]) names.push_back(entry["name"].get<std::string>());
    return names;
}

// Returns a pointer into the reply, or null when the name is not listed. The reply must outlive
// the pointer.
const json::Value* entry_named(const json::Value& reply, std::string_view name) {
    for (const auto& entry : reply["dirs"]) {
        if (entry["name"] == name) return &entry;
    }
    return nullptr;
}

TEST(HostBrowse, TheRootShowsWhatMayBeEnteredAndHidesSystemTrees) {
    // A missing path, a blank one and a null payload each open the root rather than fail.
    for (const json::Value& payload : {json::Value::object(), json::Value{{"path", "   "}}, json::Value(nullptr)}) {
        const auto reply = host_browse(payload);
        EXPECT_EQ(reply["path"], "/");
        EXPECT_EQ(reply["exists"], true);
        EXPECT_TRUE(reply["parent"].is_null());
        EXPECT_EQ(reply["verdict"], "traversable");
        EXPECT_EQ(reply["reason"], kBrowseOnlyReason);
        EXPECT_EQ(reply["scope"], (json::Value{{"root", "/"}, {"reason", std::string(kHostScopeReason)}}));
        for (const char* hidden : {"proc", "sys", "usr", "etc", "dev", "bin", "lib"}) {
            EXPECT_EQ(entry_named(reply, hidden), nullptr) << hidden;
        }
        ASSERT_NE(entry_named(reply, "tmp"), nullptr);
        EXPECT_EQ((*entry_named(reply, "tmp"))["verdict"], "selectable");
        // Some machines have no /home, so its verdict is checked just where it is listed.
        if (const auto* home = entry_named(reply, "home")) {
            EXPECT_EQ((*home)["verdict"], "traversable");
        }
    }
}

// Byte order puts '.' before capitals and capitals before small letters, hence B and Data ahead of
// a. Dot folders are left out except .cache, and plain files do not appear.
TEST(HostBrowse, ListsFoldersInByteOrderWithTheirVerdicts) {
    testing::TempDir dir;
    for (const char* name : {"data", "Data", "a", "B", ".cache", ".hidden"}) fs::create_directory(dir / name);
    std::ofstream(dir / "file.txt") << "x";
    // Three links, three outcomes: one into a system tree is hidden, one to an ordinary folder is
    // listed under its own name with the target's path, and one that leads nowhere is dropped.
    fs::create_directory_symlink("/etc", dir / "to-etc");
    fs::create_directory_symlink(dir / "data", dir / "to-data");
    fs::create_directory_symlink(dir / "missing", dir / "dangling");
    // Mode 0 makes the folder unreadable; it stays in the list with an error of its own. The mode
    // is given back at the end so that a recursive removal can open the folder.
    fs::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0);

    const auto reply = browse(dir.path().string());
    EXPECT_EQ(reply["path"], fs::canonical(dir.path()).string());
    EXPECT_EQ(reply["verdict"], "selectable");
    EXPECT_EQ(names_of(reply), (std::vector<std::string>{".cache", "B", "Data", "a", "data", "locked", "to-data"}));
    EXPECT_EQ((*entry_named(reply, "to-data"))["path"], fs::canonical(dir / "data").string());
    EXPECT_EQ((*entry_named(reply, "data")).size(), 4u) << (*entry_named(reply, "data"));
    // Root may read a folder whatever its mode, so the error appears for other users only.
    if (::geteuid() != 0) {
        EXPECT_EQ((*entry_named(reply, "locked"))["error"], "permission denied");
    }
    ::chmod((dir / "locked").c_str(), 0700);
}

TEST(HostBrowse, ProblemsComeBackInsideTheReply) {
    testing::TempDir dir;
    std::ofstream(dir / "file.txt") << "x";
    // Just the start of each text is compared, because the end of the last one depends on the
    // system's wording. The ".." case is refused for its form, before asking where the path would
    // lead.
    const struct {
        std::string path;
        std::string error_start;
    } cases[] = {
        {"srv", "bad payload: path must be absolute"},
        {"/srv/../etc", "path traversal ('..') is not allowed"},
        {"/etc/ssl", "\"/etc/ssl\" is at or under the system directory /etc"},
        {(dir / "file.txt").string(), "cannot read directory: "},
    };
    for (const auto& c : cases) {
        const auto reply = browse(c.path);
        ASSERT_TRUE(reply.contains("error")) << c.path << ": " << reply;
        EXPECT_EQ(reply.size(), 2u) << reply;
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_start)) << reply;
    }

    // A folder that does not exist yet is no error, as mkdir could create it. Its existing part is
    // resolved and the rest appended, so even the parent shown may not exist.
    const auto missing = browse((dir / "models" / "new").string());
    EXPECT_EQ(missing["exists"], false);
    EXPECT_EQ(missing["path"], (fs::canonical(dir.path()) / "models" / "new").string());
    EXPECT_EQ(missing["parent"], (fs::canonical(dir.path()) / "models").string());
    EXPECT_EQ(missing["dirs"], json::Value::array());
    EXPECT_EQ(missing["verdict"], "selectable");
}

TEST(HostMkdir, CreatesNestedFoldersOnceAndRefusesWhatThePolicyDenies) {
    testing::TempDir dir;
    const auto target = (dir / "models" / "a" / "b").string();
    // The path in the reply is the resolved one, which differs from the request if the temporary
    // folder lies behind a link.
    const json::Value expected{{"ok", true}, {"path", (fs::canonical(dir.path()) / "models/a/b").string()}, {"exists", true}};
    EXPECT_EQ(*host_mkdir({{"path", target}}), expected);
    EXPECT_EQ(*host_mkdir({{"path", target}}), expected) << "repeating it is no error";

    // The first two are real folders that may be browsed but not chosen. A path that is a number
    // is treated like a missing one.
    const struct {
        json::Value payload;
        std::string error;
    } refusals[] = {
        {{{"path", "/home"}}, kBrowseOnlyReason},
        {{{"path", "/"}}, kBrowseOnlyReason},
        {json::Value::object(), "bad payload: path is required"},
        {{{"path", 7}}, "bad payload: path is required"},
        {{{"path", "models"}}, "bad payload: path must be absolute"},
    };
    for (const auto& r : refusals) EXPECT_EQ(host_mkdir(r.payload).error().display(), r.error) << r.payload;

    // A link into a system tree is refused before anything is made.
    fs::create_directory_symlink("/etc", dir / "link");
    // The text of the path looks harmless, since it lies in the temporary folder; the refusal has
    // to come from resolving the link. The message names /etc, and the disk is checked as well.
    const auto into_etc = host_mkdir({{"path", (dir / "link" / "tamber-test-x").string()}});
    ASSERT_FALSE(into_etc);
    EXPECT_NE(into_etc.error().display().find("/etc"), std::string::npos) << into_etc.error().display();
    EXPECT_FALSE(fs::exists("/etc/tamber-test-x"));
    EXPECT_FALSE(host_mkdir({{"path", "/var/lib/docker/tamber-test-x"}}));
    EXPECT_FALSE(fs::exists("/var/lib/docker/tamber-test-x"));
}

TEST(HostModule, DescribesItselfAndIsOffInTheProcessRuntime) {
    // Puts the environment back when the test ends, so the runtime setting does not reach other
    // tests.
    testing::ScopedEnv env;
    env.unset("TMBR_ENGINE_RUNTIME");
    test_support::RunningRuntime runtime(1, 1);
    auto queue = router::make_outbound_queue(runtime.executor());
    const auto context = test_support::make_context(runtime, queue.sender);
    HostModule module;
    const auto on = module.describe(*context);
    EXPECT_TRUE(on.available);
    EXPECT_EQ(on.detail, "fixed browse scope /; system paths excluded");
    // The same module object is asked again after the change, so the setting must be read on each
    // call and not kept from construction.
    env.set("TMBR_ENGINE_RUNTIME", "process");
    const auto off = module.describe(*context);
    EXPECT_FALSE(off.available);
    EXPECT_EQ(off.detail, "host filesystem controls unavailable in process runtime");
    EXPECT_EQ(HostModule::handle_host_command("cmd:other", nullptr).error().display(),
              "capability unavailable: host owns no command cmd:other");
}

}  // namespace
}  // namespace tamber_worker::hardware
