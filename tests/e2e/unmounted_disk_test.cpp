// A disk the system declares but that is not mounted: nothing is made or used
// at or below its mount point, and the remembered cache folder is kept.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/settings_at_start.hpp"

namespace tamber_worker::e2e {
namespace {

// A mount point the system declares with nothing mounted on it is a disk not
// mounted: a cache folder, a manifest's cache disk, the machine id file or the
// node id's folder (HOME) at or below it, the mount point itself included, is
// never made or used. A cache folder is one WARN naming the path, the mount
// point and the fix, and the folder used meanwhile is not remembered; an id
// file ends the start with the fix. Mounted, each serves. Declared in
// /etc/fstab (with a trailing slash, with an escaped blank) or by a systemd
// mount unit, which counts only where systemd runs the system (/run/systemd/
// system is there). The private host's /etc/fstab and /etc/systemd/system are
// private ones bound over the host's.
TEST_F(UnmountedDiskAtStart, NothingIsMadeOrUsedOnADeclaredMountPointWithNothingMounted) {
    enum class Declared { Fstab, FstabTrailingSlash, Unit, UnitWithoutSystemd, Nowhere };
    enum class Use { CacheHostPath, HfHome, CacheDisk, MachineIdFile, Home };
    struct Case {
        const char* name;
        std::string mount_point;
        Declared declared;
        Use use;
        bool mounted;
    };
    const std::string disk = "/var/lib/tamber/disk0";
    const std::string blank = "/var/lib/tamber/disk 1";
    const std::string unit_file = "/etc/systemd/system/var-lib-tamber-disk0.mount";
    const std::vector<Case> cases{
        {"a cache folder at the mount point", disk, Declared::Fstab, Use::CacheHostPath, false},
        {"a cache folder at the mount point, mounted", disk, Declared::Fstab, Use::CacheHostPath, true},
        {"HF_HOME below a mount point written with a slash", disk, Declared::FstabTrailingSlash, Use::HfHome, false},
        {"a cache disk at a mount point with a blank", blank, Declared::Fstab, Use::CacheDisk, false},
        {"a cache disk at a mount point with a blank, mounted", blank, Declared::Fstab, Use::CacheDisk, true},
        {"the machine id file in a mount point", disk, Declared::Fstab, Use::MachineIdFile, false},
        {"the machine id file in a mount point, mounted", disk, Declared::Fstab, Use::MachineIdFile, true},
        {"HOME at a mount point", disk, Declared::Fstab, Use::Home, false},
        {"HOME at a mount point, mounted", disk, Declared::Fstab, Use::Home, true},
        {"a cache folder at a mount unit's mount point", disk, Declared::Unit, Use::CacheHostPath, false},
        {"HF_HOME below a mount unit's mount point", disk, Declared::Unit, Use::HfHome, false},
        {"a cache disk at a mount unit's mount point, mounted", disk, Declared::Unit, Use::CacheDisk, true},
        {"the machine id file in a mount unit's mount point", disk, Declared::Unit, Use::MachineIdFile, false},
        {"HOME at a mount unit's mount point", disk, Declared::Unit, Use::Home, false},
        {"a mount unit where systemd does not run", disk, Declared::UnitWithoutSystemd, Use::CacheHostPath, false},
        {"a folder no declaration names", disk, Declared::Nowhere, Use::MachineIdFile, false},
    };
    fs::create_directories(host().path("/var/lib/tamber/units"));
    host().write_file("/var/lib/tamber/fstab", "");
    run_in_host("mount --bind /var/lib/tamber/fstab /etc/fstab && mount --bind /var/lib/tamber/units "
                "/etc/systemd/system");
    const std::string fallback = "/var/lib/tamber/hf-cache";
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string& point = item.mount_point;
        fs::create_directories(host().path(point));
        // As fstab writes a blank.
        std::string escaped;
        for (const char character : point) escaped += character == ' ' ? std::string("\\040") : std::string(1, character);
        const bool in_fstab = item.declared == Declared::Fstab || item.declared == Declared::FstabTrailingSlash;
        host().write_file("/var/lib/tamber/fstab",
                          in_fstab ? fmt::format("# a private fstab\nLABEL=models {}{} ext4 defaults,nofail 0 2\n",
                                                 escaped, item.declared == Declared::FstabTrailingSlash ? "/" : "")
                                   : "# a private fstab\n");
        fs::remove(host().path(unit_file));
        const bool by_unit = item.declared == Declared::Unit || item.declared == Declared::UnitWithoutSystemd;
        if (by_unit) {
            host().write_file(unit_file, "[Unit]\nDescription=Models\n\n[Mount]\nWhat=LABEL=models\nWhere=" + point +
                                             "\nType=ext4\n\n[Install]\nWantedBy=local-fs.target\n");
        }
        if (item.declared == Declared::UnitWithoutSystemd) {
            fs::remove_all(host().path("/run/systemd"));
        } else {
            fs::create_directories(host().path("/run/systemd/system"));
        }
        if (item.mounted) run_in_host("mount -t tmpfs -o mode=0755 models '" + point + "'");
        fs::remove(host().path("/etc/tamber/worker-state.json"));
        fs::remove(host().path("/etc/tamber/manifest.json"));

        std::map<std::string, std::string> env;
        std::string path = point;  // what the setting or the manifest names
        switch (item.use) {
            case Use::CacheHostPath: env["TMBR_CACHE_HOST_PATH"] = point; break;
            case Use::HfHome: path = point + "/hf"; env["HF_HOME"] = path; break;
            case Use::CacheDisk:
                host().write_file("/etc/tamber/manifest.json",
                                  nlohmann::json{{"image", ""},
                                                 {"dataRoot", "/var/lib/tamber/data"},
                                                 {"cacheDisks", {{{"hostPath", point}, {"label", "models"}}}}}
                                      .dump());
                break;
            case Use::MachineIdFile: path = point + "/machine-id"; env["TMBR_MACHINE_ID_FILE"] = path; break;
            case Use::Home: path = point + "/.tamber-node-id"; env["HOME"] = point; break;
        }
        const bool refused =
            !item.mounted && item.declared != Declared::UnitWithoutSystemd && item.declared != Declared::Nowhere;
        const std::string declared_in = by_unit ? unit_file : "/etc/fstab";
        const std::string on_unmounted_disk = path + " lies on a disk that is not mounted: " + point +
                                              " is a mount point in " + declared_in + " with nothing mounted on it";

        const Finished result = start_in_private_folder(env);
        EXPECT_EQ(result.exit.code, 1) << result.err;
        const auto warns = warn_events(result.err);
        const auto state = host().read_file("/etc/tamber/worker-state.json");
        const std::string remembered = state ? nlohmann::json::parse(*state).value("localModelsPath", "") : "";
        // Every case is judged whole, and the disk unmounted after it, whatever fails.
        const std::string primary = find_event(result.err, "primary cache folder").value_or(nlohmann::json::object())
                                        .value("path", "(none said)");
        const bool id_file = item.use == Use::MachineIdFile || item.use == Use::Home;
        if (!refused) {
            EXPECT_TRUE(warns.empty()) << result.err;
            EXPECT_TRUE(last_line(result.err).starts_with(kNotEnrolled)) << result.err;
            EXPECT_TRUE(fs::exists(host().path(path)));
            if (!id_file) {
                EXPECT_EQ(primary, path) << result.err;
                EXPECT_EQ(remembered, path);
            }
        } else if (id_file) {
            // The start ends before anything is made, naming the file, the mount point and the fix.
            const std::string fix = item.use == Use::Home
                                        ? "; mount the disk there (the id is kept on it), or set HOME to a folder on a "
                                          "disk that is mounted (the node id file is $HOME/.tamber-node-id), or set "
                                          "NODE_ID"
                                        : "; mount the disk there (the id is kept on it), or set TMBR_MACHINE_ID_FILE "
                                          "to a file path on a disk that is mounted";
            const std::string kind = item.use == Use::Home ? "node" : "machine";
            EXPECT_EQ(last_line(result.err), "[worker] config: the " + kind + " id file " + on_unmounted_disk + fix);
            EXPECT_TRUE(warns.empty()) << result.err;
            EXPECT_FALSE(fs::exists(host().path(path)));
        } else {
            // One WARN naming the path, the mount point and the fix; the default serves meanwhile.
            EXPECT_EQ(warns.size(), 1u) << result.err;
            const auto fields =
                warns.empty() ? nlohmann::json::object() : warns.front().value("fields", nlohmann::json::object());
            const std::string problem =
                on_unmounted_disk + "; mount the disk there, or name a folder on a disk that is mounted";
            if (item.use == Use::CacheDisk) {
                EXPECT_EQ(fields.value("message", ""),
                          "a cache disk of the node manifest is left out: its folder cannot serve");
                EXPECT_EQ(fields.value("host_path", ""), point);
                EXPECT_EQ(fields.value("primary", ""), fallback);
            } else {
                EXPECT_EQ(fields.value("message", ""), kUnusable);
                EXPECT_EQ(fields.value("setting", ""), item.use == Use::HfHome ? "HF_HOME" : "TMBR_CACHE_HOST_PATH");
                EXPECT_EQ(fields.value("using", ""), fallback);
            }
            EXPECT_EQ(fields.value("problem", ""), problem);
            EXPECT_EQ(primary, fallback);
            EXPECT_EQ(remembered, "");
            EXPECT_FALSE(fs::exists(host().path(point + "/hub")));
            EXPECT_FALSE(fs::exists(host().path(point + "/hf")));
        }
        if (item.mounted) run_in_host("umount '" + point + "'");
    }
}

// The remembered folder is not replaced by the one that stands in for a disk
// that is not mounted: the variable's disk mounted, it is used and remembered.
TEST_F(UnmountedDiskAtStart, TheRememberedFolderIsNotReplacedWhileTheDiskIsNotMounted) {
    const std::string disk = "/var/lib/tamber/disk0";
    fs::create_directories(host().path(disk));
    fs::create_directories(host().path("/var/lib/tamber/kept"));
    host().write_file("/var/lib/tamber/fstab", "LABEL=models " + disk + " ext4 defaults,nofail 0 2\n");
    run_in_host("mount --bind /var/lib/tamber/fstab /etc/fstab");
    const std::string state = "/etc/tamber/worker-state.json";
    host().write_file(state, R"({"version":1,"localModelsPath":"/var/lib/tamber/kept"})", fs::perms(0600));
    const std::map<std::string, std::string> env{{"TMBR_CACHE_HOST_PATH", disk + "/models"},
                                                 {"HF_HOME", "/var/lib/tamber/hf"}};
    for (const bool mounted : {false, true}) {
        SCOPED_TRACE(mounted ? "mounted" : "not mounted");
        if (mounted) run_in_host("mount -t tmpfs -o mode=0755 models " + disk);
        const Finished result = start_in_private_folder(env);
        const auto said = find_event(result.err, "primary cache folder");
        ASSERT_TRUE(said) << result.err;
        EXPECT_EQ(said->value("path", ""), mounted ? disk + "/models" : "/var/lib/tamber/hf");
        EXPECT_EQ(warn_events(result.err).size(), mounted ? 0u : 1u) << result.err;
        const auto kept = host().read_file(state);
        ASSERT_TRUE(kept);
        EXPECT_EQ(nlohmann::json::parse(*kept).value("localModelsPath", ""),
                  mounted ? disk + "/models" : "/var/lib/tamber/kept");
    }
}

// The same private host, in a suite of its own: the identity, the manifest,
// the worker state and the runtime folder on a disk not mounted.
class UnmountedStateAtStart : public SettingsAtStart {};

// Nothing the worker trusts is taken from, made on or written to a disk the
// system declares (fstab) with nothing mounted on it, named directly or
// reached through root's links from the default paths (to what the file
// system beneath holds, or to nothing). The identity ends the start with the
// fix, as the id files do; the manifest and the worker state beside it are
// one WARN and left out; the state apart from it is its own WARN; the runtime
// folder is said and not made. Two starts alike: nothing there changes.
TEST_F(UnmountedStateAtStart, TheIdentityManifestAndStateOnADiskNotMountedAreNeverTaken) {
    const std::string disk = "/var/lib/tamber/disk0";
    fs::create_directories(host().path(disk));
    host().write_file("/var/lib/tamber/fstab", "LABEL=models " + disk + " ext4 defaults,nofail 0 2\n");
    run_in_host("mount --bind /var/lib/tamber/fstab /etc/fstab");
    const std::string identity = R"({"worker_id":"wk-beneath","org_id":"o","role":"worker","not_after":)"
                                 R"("2099-01-01T00:00:00Z","spki_pin":"p","controller_url":"wss://10.9.9.9:1/ws/worker"})";
    const std::string manifest =
        R"({"image":"","dataRoot":"/var/lib/tamber/data","cacheDisks":[{"hostPath":"/var/lib/tamber/beneath"}]})";
    const std::string state = R"({"version":1,"localModelsPath":"/var/lib/tamber/beneath"})";
    const std::string not_mounted = " lies on a disk that is not mounted: " + disk +
                                    " is a mount point in /etc/fstab with nothing mounted on it";
    struct Case {
        std::string name;
        std::string arrange;  // a command inside the private host, as root
        std::map<std::string, std::string> env;
        std::string last_line;  // the start of the last line
        std::string warn;       // the one WARN's message (none: no WARN)
        std::string said;       // within the last line, or the WARN
    };
    const std::string chosen = "/var/lib/tamber/chosen";
    const std::vector<Case> cases{
        {"TMBR_IDENTITY_DIR on the disk, an identity beneath it",
         fmt::format("mkdir -p {0}/identity && printf '%s' '{1}' > {0}/identity/identity.json", disk, identity),
         {{"TMBR_IDENTITY_DIR", disk + "/identity"}},
         "[worker] config: the identity folder " + disk + "/identity" + not_mounted +
             "; mount the disk there (the identity is kept on it), or set TMBR_IDENTITY_DIR to a folder on a disk "
             "that is mounted",
         "", ""},
        {"root's link from the default identity folder onto the disk, to nothing",
         fmt::format("ln -s {}/identity /etc/tamber/identity", disk),
         {},
         "[worker] config: the identity folder /etc/tamber/identity" + not_mounted, "", ""},
        {"TMBR_MANIFEST_PATH on the disk, a manifest beneath it",
         fmt::format("printf '%s' '{}' > {}/manifest.json", manifest, disk),
         {{"TMBR_MANIFEST_PATH", disk + "/manifest.json"}, {"TMBR_CACHE_HOST_PATH", chosen}},
         std::string(kNotEnrolled), std::string(kUnusable), disk + "/manifest.json" + not_mounted},
        {"root's link from the default manifest onto the disk, to nothing",
         fmt::format("ln -s {}/manifest.json /etc/tamber/manifest.json", disk),
         {{"TMBR_CACHE_HOST_PATH", chosen}},
         std::string(kNotEnrolled), "the node manifest lies on a disk that is not mounted; it is left out until it is mounted",
         "/etc/tamber/manifest.json" + not_mounted},
        {"root's link from the default worker state onto the disk, a state beneath it",
         fmt::format("printf '%s' '{}' > {}/worker-state.json && ln -s {}/worker-state.json "
                     "/etc/tamber/worker-state.json",
                     state, disk, disk),
         {},
         std::string(kNotEnrolled),
         "the worker state does not read; the remembered cache folder and lighting effects in it are left out until "
         "it is fixed",
         "/etc/tamber/worker-state.json" + not_mounted},
        {"root's link from the runtime folder onto the disk, to nothing",
         fmt::format("ln -s {}/tamber /run/tamber", disk),
         {},
         std::string(kNotEnrolled), "the runtime folder cannot serve", "/run/tamber" + not_mounted},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        run_in_host(fmt::format("rm -rf {0}/* /etc/tamber/identity /etc/tamber/manifest.json "
                                "/etc/tamber/worker-state.json /run/tamber {1} /var/lib/tamber/beneath && mkdir -p {1}",
                                disk, chosen));
        run_in_host(item.arrange);
        const auto listing = [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::recursive_directory_iterator(host().path(disk))) {
                const std::string name = entry.path().lexically_relative(host().path(disk)).string();
                const bool file = entry.is_regular_file() && !entry.is_symlink();
                names.push_back(name + ": " + (file ? host().read_file(disk + "/" + name).value_or("?") : "other"));
            }
            std::ranges::sort(names);
            return names;
        };
        const auto before = listing();
        for (int start_number = 1; start_number <= 2; ++start_number) {
            SCOPED_TRACE(fmt::format("start {}", start_number));
            const Finished result = start_in_private_folder(item.env);
            EXPECT_EQ(result.exit.code, 1) << result.err;
            EXPECT_TRUE(last_line(result.err).starts_with(item.last_line)) << last_line(result.err);
            const auto warns = warn_events(result.err);
            if (item.warn.empty()) {
                EXPECT_TRUE(warns.empty()) << result.err;
            } else {
                ASSERT_EQ(warns.size(), 1u) << result.err;
                const auto fields = warns.front().value("fields", nlohmann::json::object());
                EXPECT_EQ(fields.value("message", ""), item.warn) << fields.dump();
                EXPECT_NE(warns.front().dump().find(item.said), std::string::npos) << fields.dump();
            }
            // Nothing beneath the disk is used, made or written.
            EXPECT_EQ(listing(), before);
            EXPECT_FALSE(fs::exists(host().path("/var/lib/tamber/beneath")));
            if (const auto primary = find_event(result.err, "primary cache folder")) {
                EXPECT_NE(primary->value("path", ""), "/var/lib/tamber/beneath");
            }
        }
    }
}

}  // namespace
}  // namespace tamber_worker::e2e
