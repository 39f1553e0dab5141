// App data directories on real trees with hostile symbolic links: the launch
// creates and secures only a directory strictly inside the app data folder,
// never through a link; the purge deletes only inside that folder, never the
// folder itself, and never follows a link out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "containers/apps_data.hpp"
#include "containers/apps_module.hpp"
#include "router/outbound_queue.hpp"
#include "support/config_fixtures.hpp"
#include "support/docker_engine_stub.hpp"
#include "support/file_helpers.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers::apps_data_tests {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;

// A data root with its app data folder, a decoy folder outside it that a
// link may point at, and a manifest naming the data root.
class AppsDataTree : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "apps");
        fs::create_directories(outside_);
        // Set explicitly so that a change is noticeable: securing a directory makes it 0700, and
        // the tests compare this one with 0755.
        fs::permissions(outside_, fs::perms(0755));
        std::ofstream(outside_ / "keep.txt") << "keep";
        write_manifest(root_.string());
    }

    // The path goes through the JSON writer, so characters that need escaping in JSON do no harm.
    // Tests also pass blank text to get a manifest without a usable data root.
    void write_manifest(const std::string& data_root) {
        json::Value manifest = json::Value::object();
        manifest["image"] = "";
        manifest["dataRoot"] = data_root;
        testing::write_text(manifest_, json::dump(manifest));
    }

    // A success gives "prepared " and the path, which matches none of the expected refusals. A
    // launch that should have been refused then fails its comparison and shows where it went.
    std::string launch_error(const std::string& data_subdir) {
        auto prepared = prepare_app_data_dir(root_.string(), data_subdir);
        return prepared ? std::string("prepared ") + prepared->string() : prepared.error().display();
    }

    // Gives the reply as JSON text or else the error text, so one string comparison covers both
    // outcomes.
    std::string purge(std::string_view data_subdir) {
        json::Value payload = json::Value::object();
        payload["dataSubdir"] = data_subdir;
        auto result = runtime_.run(handle_apps_command("cmd:app_purge_data", std::move(payload), context_));
        return result ? json::dump(*result) : result.error().display();
    }

    testing::TempDir dir_;
    // A directory created with mode 0777 comes out as 0755 under this mask. The modes expected of
    // parent directories rely on it, whatever mask the test program was started with.
    testing::ScopedUmask umask_{022};
    const fs::path root_ = dir_ / "data";
    const fs::path apps_ = root_ / "apps";
    const fs::path outside_ = dir_ / "outside";
    const fs::path manifest_ = dir_ / "manifest.json";
    test_support::RunningRuntime runtime_{2, 1};
    router::OutboundChannel queue_ = router::make_outbound_queue(runtime_.executor());
    // The initialiser uses manifest_, runtime_ and queue_, so it has to be declared after them.
    router::ModuleContext context_ = [this] {
        router::ModuleContext context = *test_support::make_context(runtime_, queue_.sender);
        context.manifest_path = manifest_;
        return context;
    }();
};

TEST_F(AppsDataTree, LaunchCreatesTheMissingPathAndSecuresOnlyTheDataDirectory) {
    // Leaves only the data root, so the launch has to create apps, chat and db itself.
    fs::remove(apps_);
    const auto prepared = prepare_app_data_dir(root_.string(), "apps/chat/db");
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(*prepared, fs::canonical(apps_ / "chat/db"));
    // Only the last directory, the one handed to the container, is narrowed; the two parents keep
    // the mode they were created with.
    EXPECT_EQ(mode_of(apps_ / "chat/db"), 0700u);
    EXPECT_EQ(mode_of(apps_), 0755u);
    EXPECT_EQ(mode_of(apps_ / "chat"), 0755u);

    // An existing directory is reused and narrowed to its owner.
    fs::permissions(apps_ / "chat/db", fs::perms(0777));
    ASSERT_TRUE(prepare_app_data_dir(root_.string(), "apps/chat/db"));
    EXPECT_EQ(mode_of(apps_ / "chat/db"), 0700u);
}

TEST_F(AppsDataTree, LaunchNeverCreatesOrSecuresThroughALinkOutOfTheFolder) {
    // Refusals name the resolved target but the app folder as configured, hence a canonical path
    // here and a plain apps_.string() in the same message.
    const std::string outside_text = fs::canonical(outside_).string();
    // The data directory itself is a link out.
    fs::create_directory_symlink(outside_, apps_ / "chat");
    EXPECT_EQ(launch_error("apps/chat"),
              "refusing to bind " + outside_text + ": it resolves outside " + apps_.string());
    // Or a directory on the way to it.
    EXPECT_EQ(launch_error("apps/chat/db"),
              "refusing to bind " + outside_text + "/db: it resolves outside " + apps_.string());
    // Securing through the link would have left 0700 here.
    EXPECT_EQ(mode_of(outside_), 0755u);
    EXPECT_FALSE(fs::exists(outside_ / "db"));

    // A dangling link is not followed to create its target.
    fs::create_directory_symlink(outside_ / "made", apps_ / "dangling");
    const std::string dangling = launch_error("apps/dangling");
    EXPECT_TRUE(dangling.starts_with("cannot create " + (apps_ / "dangling").string() + ": ")) << dangling;
    EXPECT_FALSE(fs::exists(outside_ / "made"));

    // A link back to the folder would hand one app every app's data.
    fs::create_directory_symlink(apps_, apps_ / "all");
    // The folder itself does not count as inside: only a directory below it may be bound.
    EXPECT_EQ(launch_error("apps/all"),
              "refusing to bind " + fs::canonical(apps_).string() + ": it resolves outside " + apps_.string());
    EXPECT_EQ(mode_of(apps_), 0755u);
}

TEST_F(AppsDataTree, LaunchRefusesSystemDirectoriesBeforeTouchingThem) {
    // Run as root, a mode change through the link would succeed and shut other users out of /etc,
    // so its mode is compared before and after.
    struct stat before {};
    ASSERT_EQ(::stat("/etc", &before), 0);
    fs::create_directory_symlink("/etc", apps_ / "chat");
    // The target is both outside the app folder and a system directory. The message shows that the
    // system rule is applied first.
    EXPECT_EQ(launch_error("apps/chat"), "\"/etc\" is at or under the system directory /etc");
    // The whole app folder pointing into /etc: nothing is made there either.
    fs::remove(apps_ / "chat");
    // Removes only an empty directory, which is why the link inside it went first. Removing a link
    // leaves its target alone.
    fs::remove(apps_);
    fs::create_directory_symlink("/etc", apps_);
    // Here the folder resolves to /etc, so the path does lie strictly inside it. Only the system
    // directory rule can refuse this one.
    EXPECT_EQ(launch_error("apps/tmbr-test-never"), "\"/etc/tmbr-test-never\" is at or under the system directory /etc");
    EXPECT_FALSE(fs::exists("/etc/tmbr-test-never"));
    struct stat after {};
    ASSERT_EQ(::stat("/etc", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(AppsDataTree, CreationWalkRefusesALinkSwappedInAfterTheCheck) {
    // The path was resolved while "chat" was a directory; by the time of the
    // walk it has become a link to the decoy.
    fs::create_directory_symlink(outside_, apps_ / "chat");
    // Calls the walk directly, without the check before it, so the swap needs no lucky timing. The
    // canonical base makes "chat" the only link on the path.
    const auto opened = open_or_create_directory_nofollow(fs::canonical(apps_) / "chat" / "db");
    ASSERT_FALSE(opened);
    // Opening a link with O_NOFOLLOW fails with ELOOP, or with ENOTDIR when a directory is also
    // demanded, so either one is accepted.
    EXPECT_TRUE(opened.error() == std::errc::too_many_symbolic_link_levels || opened.error() == std::errc::not_a_directory)
        << opened.error().message();
    EXPECT_FALSE(fs::exists(outside_ / "db"));
    EXPECT_EQ(mode_of(outside_), 0755u);
    // A relative path or one with ".." is never walked.
    EXPECT_FALSE(open_or_create_directory_nofollow("relative/dir"));
    // Joining paths does not fold the "..", so the walk gets to see it. Followed, it would have
    // made x in the data root, which the next line looks for.
    EXPECT_FALSE(open_or_create_directory_nofollow(fs::canonical(apps_) / ".." / "x"));
    EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(AppsDataTree, RefusalsComeBeforeAnyDockerRequest) {
    // Records each request it receives; the check at the end holds for all the launches and the
    // removal together.
    testing::DockerEngineStub stub(dir_ / "docker.sock");
    testing::ScopedEnv env("DOCKER_HOST", stub.docker_host());
    fs::create_directory_symlink(outside_, apps_ / "chat");
    const auto launch = [&](std::string_view changes) {
        json::Value payload = *json::parse(R"({"name":"tmbr-app-chat","image":"busybox","dataSubdir":"apps/chat",
            "containerDataPath":"/data","env":{},"extraHosts":[],"restartPolicy":"always"})");
        // Replaces whole top-level keys of a payload that is valid except that its data directory
        // is a link. With "{}" nothing changes and the link itself is what gets refused.
        payload.update(*json::parse(changes));
        auto result = runtime_.run(handle_apps_command("cmd:app_launch", std::move(payload), context_));
        return result ? json::dump(*result) : result.error().display();
    };
    EXPECT_EQ(launch("{}"), "refusing to bind " + fs::canonical(outside_).string() + ": it resolves outside " +
                                apps_.string());
    // The directory is still the link here, yet the name is what is reported: the payload is
    // checked before the file system is looked at.
    EXPECT_EQ(launch(R"({"name":"chat"})"),
              "bad payload: refusing to launch chat: a companion app container must be named tmbr-app-<slug>");
    // The network follows the same naming rule as the container, so the message speaks of
    // launching "bridge". The directory is a new one from here on, so the link cannot be the cause
    // of the refusal.
    EXPECT_EQ(launch(R"({"network":"bridge","dataSubdir":"apps/new"})"),
              "bad payload: refusing to launch bridge: a companion app container must be named tmbr-app-<slug>");
    // A path with ".." is refused as it stands; it is not shortened to "etc" first.
    EXPECT_EQ(launch(R"({"dataSubdir":"apps/../etc"})"),
              "bad payload: invalid dataSubdir: expected a canonical relative path");
    EXPECT_EQ(launch(R"({"containerDataPath":"   ","dataSubdir":"apps/new"})"),
              "bad payload: containerDataPath is required");
    // The policy is matched by case: "always" in the payload above is accepted, "Always" is not.
    EXPECT_EQ(launch(R"({"restartPolicy":"Always","dataSubdir":"apps/new"})"),
              "bad payload: unsupported restartPolicy Always");
    // The refused payloads that named this directory must not have created it on the way.
    EXPECT_FALSE(fs::exists(apps_ / "new"));
    write_manifest("  ");
    EXPECT_EQ(launch(R"({"dataSubdir":"apps/new"})"),
              "the node manifest declares no dataRoot \u2014 cannot place the app's data");
    // The default network is never the apps' to remove.
    auto removed = runtime_.run(handle_apps_command("cmd:app_network_remove", {{"network", "bridge"}}, context_));
    // Removal goes through the same name check as a launch, down to the wording of the message.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(),
              "bad payload: refusing to launch bridge: a companion app container must be named tmbr-app-<slug>");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(AppsDataTree, PurgeRemovesTheTreeWithoutFollowingLinksInside) {
    fs::create_directories(apps_ / "chat/db/deep");
    std::ofstream(apps_ / "chat/db/deep/file") << "x";
    // One link to a directory and one to a file: the purge must delete the links as entries and
    // leave what they point at.
    fs::create_directory_symlink(outside_, apps_ / "chat/db/to-outside");
    fs::create_symlink(outside_ / "keep.txt", apps_ / "chat/keep-link");
    EXPECT_EQ(purge("apps/chat"), R"({"ok":true,"removed":true})");
    EXPECT_FALSE(fs::exists(apps_ / "chat"));
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    EXPECT_TRUE(fs::exists(apps_));
    // Gone already, also with no app folder at all.
    EXPECT_EQ(purge("apps/chat"), R"({"ok":true,"removed":false})");
    fs::remove(apps_);
    EXPECT_EQ(purge("apps/chat"), R"({"ok":true,"removed":false})");
}

TEST_F(AppsDataTree, PurgeRefusesLinksOutAndTheWholeFolder) {
    fs::create_directory_symlink(outside_, apps_ / "chat");
    EXPECT_EQ(purge("apps/chat"), "refusing to purge " + fs::canonical(outside_).string() + ": it resolves outside " +
                                      apps_.string());
    fs::create_directory_symlink("/etc", apps_ / "sys");
    // Unlike a launch, a purge reports /etc as merely outside the folder.
    EXPECT_EQ(purge("apps/sys"), "refusing to purge /etc: it resolves outside " + apps_.string());
    fs::create_directory_symlink(apps_, apps_ / "all");
    // A link back to the folder gets a message of its own, since following it would delete the
    // data of all apps.
    EXPECT_EQ(purge("apps/all"), "refusing to purge the whole apps data root");
    // A relative target counts from the directory that holds the link, so this one leads to the
    // data root, the parent of the app folder.
    fs::create_directory_symlink("..", apps_ / "up");
    EXPECT_EQ(purge("apps/up"), "refusing to purge " + fs::canonical(root_).string() + ": it resolves outside " +
                                    apps_.string());
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(apps_));
    EXPECT_TRUE(fs::exists(manifest_));
}

TEST_F(AppsDataTree, PurgeFailuresAndManifestProblems) {
    std::ofstream(apps_ / "file") << "x";
    // A plain file under the folder is an error, and it stays where it is; only directories are
    // purged.
    EXPECT_EQ(purge("apps/file"), "cannot purge " + fs::canonical(apps_ / "file").string() + ": Not a directory");
    EXPECT_TRUE(fs::exists(apps_ / "file"));
    // The path is relative and has no "..", but a purge accepts nothing that does not begin with
    // apps/.
    EXPECT_EQ(purge("data/file"), "bad payload: invalid dataSubdir data/file: expected a path under apps/");
    // A data root of blanks counts as none, for a purge as for a launch.
    write_manifest(" \t");
    EXPECT_EQ(purge("apps/file"), "the node manifest declares no dataRoot \u2014 nothing to purge");
    fs::remove(manifest_);
    EXPECT_TRUE(purge("apps/file").starts_with("cannot read manifest: ")) << purge("apps/file");
}

TEST_F(AppsDataTree, PurgeFollowsAnAppFolderThatIsItselfALink) {
    // The operator keeps the app data elsewhere and links the folder there.
    const fs::path elsewhere = dir_ / "elsewhere";
    // Containment is judged against the place the folder resolves to, so a link at the folder
    // itself is accepted, while links below it that lead out are refused.
    fs::create_directories(elsewhere / "chat/db");
    fs::remove(apps_);
    fs::create_directory_symlink(elsewhere, apps_);
    EXPECT_EQ(purge("apps/chat"), R"({"ok":true,"removed":true})");
    EXPECT_FALSE(fs::exists(elsewhere / "chat"));
    // The linked folder itself must survive, just like an ordinary app folder.
    EXPECT_TRUE(fs::is_directory(elsewhere));
}

// Swaps apps/chat between a real directory and a link to the decoy, as fast
// as it can, until it goes.
class AppsLinkSwapper {
public:
    // Both names have to exist before the thread starts, as an exchange needs two existing
    // entries.
    AppsLinkSwapper(const fs::path& apps, const fs::path& decoy) : apps_(apps) {
        fs::create_directories(apps_ / "chat");
        fs::create_directory_symlink(decoy, apps_ / "swap");
        thread_ = std::thread([this] {
            // RENAME_EXCHANGE swaps the two names in one step, so "chat" is at each moment either
            // the directory or the link, with no gap between. A failed swap is ignored: a purge
            // may have just removed one side, and the loop tries again.
            while (!stop_) {
                (void)::renameat2(AT_FDCWD, (apps_ / "chat").c_str(), AT_FDCWD, (apps_ / "swap").c_str(),
                                  RENAME_EXCHANGE);
            }
        });
    }
    // Ends the loop before joining, or the join would never return. The tests close the swapper's
    // scope before their final checks, so nothing moves while they look.
    ~AppsLinkSwapper() {
        stop_ = true;
        thread_.join();
    }

private:
    fs::path apps_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

TEST_F(AppsDataTree, LinkSwappedInDuringLaunchesNeverLeadsOut) {
    // With db already present in the decoy, a launch that followed the link would find a directory
    // to secure, and the mode check below would show it.
    fs::create_directories(outside_ / "db");
    fs::permissions(outside_ / "db", fs::perms(0755));
    {
        AppsLinkSwapper swapper(apps_, outside_);
        // Whether a swap falls between check and use is a matter of chance, so the launch is
        // repeated many times.
        for (int round = 0; round < 300; ++round) {
            const auto prepared = prepare_app_data_dir(root_.string(), "apps/chat/db");
            // A refusal is a fair outcome when the link was in place. Only a success has to prove
            // that its path lies inside.
            if (prepared) {
                // The slash at the end keeps a sibling such as "apps-other" from passing as a
                // match.
                EXPECT_TRUE(prepared->string().starts_with(fs::canonical(apps_).string() + "/")) << *prepared;
            }
        }
    }
    EXPECT_EQ(mode_of(outside_), 0755u);
    EXPECT_EQ(mode_of(outside_ / "db"), 0755u);
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

TEST_F(AppsDataTree, LinkSwappedInDuringPurgesNeverLeadsOut) {
    {
        AppsLinkSwapper swapper(apps_, outside_);
        for (int round = 0; round < 300; ++round) {
            // Something to delete in whichever directory is the real one now.
            std::error_code ignored;
            // While "chat" is the link, this makes db inside the decoy, and a swap midway can make
            // it fail. Hence errors are ignored, and the checks at the end look at keep.txt and
            // not at db.
            fs::create_directories(apps_ / "chat/db", ignored);
            (void)purge("apps/chat");
        }
    }
    EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
    EXPECT_TRUE(fs::is_directory(outside_));
    EXPECT_TRUE(fs::is_directory(apps_));
}

}  // namespace
}  // namespace tamber_worker::containers::apps_data_tests
