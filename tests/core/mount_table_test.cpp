// The mount points the system declares (fstab, systemd mount units) read from
// text as the files hold it, and whether a path lies on a declared mount
// point with nothing mounted on it, from fixture tables.
#include "core/mount_table.hpp"

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/config_fixtures.hpp"
#include "support/private_mounts.hpp"

namespace tamber_worker::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One line of /proc/self/mountinfo for a tmpfs at `point` (escaped as the kernel does).
std::string mountinfo_line(const std::string& point) {
    // Nothing is escaped here, so a caller passes a blank in `point` as \040 already. The mount
    // point is the fifth field, after two ids, the device and the root within the file system.
    return "120 25 0:61 / " + point + " rw,relatime shared:70 - tmpfs tmpfs rw,size=16384k\n";
}

// The host's own mounts under every case: / and /proc.
const std::string kBaseMountinfo =
    "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "26 25 0:22 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";

// One function reads both formats and is not told which it gets. The mount point is the second
// field in fstab but the fifth in mountinfo, where the second is a number such as 25.
TEST(MountTable, TablesGiveTheirMountPointsWithEscapesRead) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> points;
    };
    // Escapes are octal: \040 is 32, a blank, \134 is 92, a backslash, and \011 and \012 are tab
    // and line end. They must be decoded after the line is split into fields, or a blank in a name
    // would end the field early. The swap area's "none" is no path and is left out. A line with
    // too few fields is skipped alone, so the mount points after it still count.
    const std::vector<Case> cases{
        {"fstab with comments, blank lines and a swap area",
         "# /etc/fstab: static file system information.\n"
         "\n"
         "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
         "   # an indented comment\n"
         "/dev/nvme0n1p1\t/srv/models\text4\tdefaults,nofail\t0\t2\n"
         "/swapfile none swap sw 0 0\n",
         {"/", "/srv/models"}},
        {"fstab's escaped blank and backslash", "LABEL=models /srv/my\\040models ext4 defaults 0 2\n"
                                                "LABEL=odd /srv/back\\134slash xfs defaults 0 2\n",
         {"/srv/my models", "/srv/back\\slash"}},
        {"a trailing slash and a dot", "LABEL=models /srv/models/ ext4 defaults 0 2\n"
                                       "LABEL=hf /srv/./hf// ext4 defaults 0 2\n",
         {"/srv/models", "/srv/hf"}},
        {"a line that does not read between two that do", "LABEL=a /srv/a ext4 defaults 0 2\n"
                                                          "LABEL=broken\n"
                                                          "LABEL=b /srv/b ext4 defaults 0 2\n",
         {"/srv/a", "/srv/b"}},
        {"fstab without a last line end", "LABEL=a /srv/a ext4 defaults 0 2", {"/srv/a"}},
        {"mountinfo", kBaseMountinfo + mountinfo_line("/srv/models"), {"/", "/proc", "/srv/models"}},
        {"mountinfo's escaped blank, tab and line end",
         mountinfo_line("/srv/my\\040models") + mountinfo_line("/srv/tab\\011and\\012line"),
         {"/srv/my models", "/srv/tab\tand\nline"}},
        {"nothing", "", {}},
        {"only comments", "# nothing here\n#\n", {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Compares whole lists, so the points must also come in the order of their lines, with
        // nothing extra.
        EXPECT_EQ(table_mount_points(test.text), test.points);
    }
}

TEST(MountTable, AMountUnitNamesTheMountPointOfItsMountSection) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> where;
    };
    // Where= counts only as an assignment of its own inside [Mount]. After a line ending in a
    // backslash the next one belongs to the value before it, so a Where= there is just text of
    // Options. A comment line inside such a value is passed over without ending it: "nodev" still
    // belongs to Options, and the Where= after it is read. Later assignments replace earlier ones,
    // an empty one clears them, and a relative path gives no mount point.
    const std::vector<Case> cases{
        {"a unit as written by hand",
         "[Unit]\nDescription=Model disk\n\n[Mount]\nWhat=/dev/disk/by-label/models\nWhere=/srv/models\nType=ext4\n\n"
         "[Install]\nWantedBy=local-fs.target\n",
         "/srv/models"},
        {"blanks around the key and value, a trailing slash", "[Mount]\n  Where =  /srv/models/  \n", "/srv/models"},
        {"a blank within the path", "[Mount]\nWhere=/srv/my models\n", "/srv/my models"},
        {"line ends of another system", "[Mount]\r\nWhere=/srv/models\r\n", "/srv/models"},
        {"the last assignment counts", "[Mount]\nWhere=/srv/old\nWhere=/srv/new\n", "/srv/new"},
        {"an empty assignment takes it back", "[Mount]\nWhere=/srv/models\nWhere=\n", std::nullopt},
        {"Where= in another section", "[Unit]\nWhere=/srv/models\n[Install]\nWhere=/srv/other\n", std::nullopt},
        {"commented out", "[Mount]\n#Where=/srv/models\n; Where=/srv/other\n", std::nullopt},
        {"within a value continued over lines", "[Mount]\nOptions=noatime,\\\n  Where=/srv/models\n", std::nullopt},
        {"after a value continued over lines", "[Mount]\nOptions=noatime,\\\n  nodev\nWhere=/srv/models\n",
         "/srv/models"},
        {"a comment within a continued value", "[Mount]\nOptions=noatime,\\\n# a note\n  nodev\nWhere=/srv/b\n",
         "/srv/b"},
        {"a relative path", "[Mount]\nWhere=srv/models\n", std::nullopt},
        {"a masked unit (empty)", "", std::nullopt},
        {"a section name that is not Mount's", "[Mounts]\nWhere=/srv/models\n", std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(mount_unit_where(test.text), test.where);
    }
}

// Makes the parent folders first, because unit files go into etc or lib, which a fresh temporary
// folder lacks. The stream is a temporary, so the file is closed and complete when the function
// returns. An existing file is overwritten.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Whether a path lies on a declared mount point with nothing mounted on it:
// the deepest declaration covering the path decides, and a mount on the way
// from it to the path counts. Paths under /nonexistent-* are never there, so
// that no folder of the host is judged; "{root}" is a temporary folder.
TEST(MountTable, APathBelowADeclaredMountPointWithNothingMountedIsFound) {
    struct Unit {
        std::string file;  // under {root}
        std::string text;
    };
    struct Case {
        const char* name;
        std::string fstab;
        std::vector<Unit> units;
        std::string mounted;  // mountinfo lines beyond the base
        std::string path;
        // Empty when the path must not be reported.
        std::optional<std::string> mount_point;
        // Compared only when a mount point is expected, so its value has no effect in the other
        // cases.
        std::string declared_in = "{root}/fstab";
    };
    const std::string disk = "/nonexistent-tamber/disk";
    const std::string fstab_disk = "LABEL=models " + disk + " ext4 defaults,nofail 0 2\n";
    const std::string unit_disk = "[Mount]\nWhat=LABEL=models\nWhere=" + disk + "\n";
    // A mount counts only at the declared point or between it and the path. The base table always
    // has / mounted, and that must not make a missing disk look present. With disk and disk/inner
    // declared and only disk mounted, disk/inner/models is judged by disk/inner and reported. A
    // mount at disk/models covers disk/models/hub, while one at disk/other does not help
    // disk/models. Names compare by whole components, so disk2 is not below disk.
    const std::vector<Case> cases{
        {"below a declared mount point, nothing mounted", fstab_disk, {}, "", disk + "/models", disk},
        {"the mount point itself", fstab_disk, {}, "", disk, disk},
        {"declared with a trailing slash", "LABEL=models " + disk + "/ ext4 defaults 0 2\n", {}, "", disk + "/m", disk},
        {"mounted", fstab_disk, {}, mountinfo_line(disk), disk + "/models", std::nullopt},
        {"another disk mounted below it, on the way to the path", fstab_disk, {},
         mountinfo_line(disk + "/models"), disk + "/models/hub", std::nullopt},
        {"mounted below it, off the way to the path", fstab_disk, {}, mountinfo_line(disk + "/other"),
         disk + "/models", disk},
        {"a declaration below a mounted one, not mounted",
         fstab_disk + "LABEL=inner " + disk + "/inner ext4 defaults 0 2\n", {}, mountinfo_line(disk),
         disk + "/inner/models", disk + "/inner"},
        {"a folder whose name begins like the mount point", fstab_disk, {}, "", disk + "2/models", std::nullopt},
        {"not declared", "", {}, "", disk + "/models", std::nullopt, ""},
        {"a blank in the mount point, escaped in both tables", "LABEL=m /nonexistent-tamber/my\\040disk ext4 0 0\n", {},
         mountinfo_line("/nonexistent-tamber/my\\040disk"), "/nonexistent-tamber/my disk/models", std::nullopt},
        {"a blank in the mount point, nothing mounted", "LABEL=m /nonexistent-tamber/my\\040disk ext4 0 0\n", {}, "",
         "/nonexistent-tamber/my disk/models", "/nonexistent-tamber/my disk"},
        {"a mount unit", "", {{"etc/disk.mount", unit_disk}}, "", disk + "/models", disk, "{root}/etc/disk.mount"},
        {"a mount unit, mounted", "", {{"lib/disk.mount", unit_disk}}, mountinfo_line(disk), disk + "/models",
         std::nullopt},
        {"a vendor's unit", "", {{"lib/disk.mount", unit_disk}}, "", disk, disk, "{root}/lib/disk.mount"},
        {"a vendor's unit masked by an empty one of the same name", "",
         {{"etc/disk.mount", ""}, {"lib/disk.mount", unit_disk}}, "", disk + "/models", std::nullopt},
        {"a file that is no mount unit", "", {{"etc/disk.service", unit_disk}}, "", disk + "/models", std::nullopt,
         ""},
        {"a path that a link leads onto the mount point", "LABEL=m {root}/disk ext4 0 0\n", {}, "",
         "{root}/link/models", "{root}/disk"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new folder for each case, so that unit files of one case cannot declare mounts in the
        // next.
        TempDir root;
        // The temporary folder may itself be reached through a link. Results come back with links
        // resolved, so the expected paths need the resolved spelling or they would differ by name
        // alone.
        const fs::path canonical_root = fs::canonical(root.path());
        // Takes its text by value and replaces each "{root}" in turn, 6 being the length of that
        // mark. Text without the mark comes back unchanged.
        const auto at_root = [&](std::string text) {
            for (std::size_t found; (found = text.find("{root}")) != std::string::npos;) {
                text.replace(found, 6, canonical_root.string());
            }
            return text;
        };
        // The last case reaches the declared folder through this link. Its "models" folder is
        // never made, so links must be resolved in the part that exists and the rest kept.
        fs::create_directories(root.path() / "disk");
        fs::create_directory_symlink(root.path() / "disk", root.path() / "link");
        write_text(root.path() / "fstab", at_root(test.fstab));
        write_text(root.path() / "mountinfo", kBaseMountinfo + at_root(test.mounted));
        for (const Unit& unit : test.units) write_text(root.path() / unit.file, at_root(unit.text));
        // The order of the folders matters: etc comes before lib, and the first file of a given
        // name stands for the unit. An empty etc/disk.mount therefore hides the full
        // lib/disk.mount.
        const MountSources sources{.fstab = canonical_root / "fstab",
                                   .unit_folders = {canonical_root / "etc", canonical_root / "lib"},
                                   .mountinfo = canonical_root / "mountinfo"};

        const auto found = unmounted_disk_of(at_root(test.path), sources);
        if (!test.mount_point) {
            // The message is built only when the check fails, which is when `found` holds a value
            // to read.
            EXPECT_FALSE(found) << found->path;
            continue;
        }
        // Goes on with the next case instead of ending the test as an ASSERT would, and keeps the
        // lines below from reading an empty result.
        if (!found) {
            ADD_FAILURE() << "not found";
            continue;
        }
        EXPECT_EQ(found->path, at_root(*test.mount_point));
        EXPECT_EQ(fs::path(found->declared_in), fs::path(at_root(test.declared_in)).lexically_normal())
            << found->declared_in;
    }
}

// Without the list of what is mounted, nothing is judged unmounted: a host
// without /proc is no reason to refuse every folder.
TEST(MountTable, NothingIsJudgedWithoutTheListOfMounts) {
    TempDir root;
    write_text(root.path() / "fstab", "LABEL=models /nonexistent-tamber/disk ext4 defaults 0 2\n");
    // The declaration is one that an earlier case reports with a readable mount table, so the
    // missing mountinfo file alone makes the difference here.
    const MountSources sources{.fstab = root.path() / "fstab",
                               .unit_folders = {},
                               .mountinfo = root.path() / "no-mountinfo"};
    EXPECT_FALSE(unmounted_disk_of("/nonexistent-tamber/disk/models", sources));
}

// systemd's mount units count only where systemd runs the system, which it
// marks with the folder /run/systemd/system: anything else at that name, or
// nothing, leaves the units out. Each case in a /run of its own.
TEST(MountTable, TheSystemsUnitFoldersCountOnlyWhereSystemdRunsTheSystem) {
    // Listed from the highest precedence to the lowest. The comparison below includes the order,
    // since it decides which of two units of the same name counts.
    const std::vector<fs::path> unit_folders{"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system",
                                             "/lib/systemd/system"};
    struct Case {
        const char* name;
        // Returns whether the set-up worked. The create calls return true only for a folder newly
        // made, so they also show that /run began empty.
        std::function<bool()> arrange;
        bool units;
    };
    const std::vector<Case> cases{
        {"nothing at /run/systemd", [] { return true; }, false},
        {"/run/systemd without its system folder", [] { return fs::create_directory("/run/systemd"); }, false},
        {"the system folder", [] { return fs::create_directories("/run/systemd/system"); }, true},
        {"a file at the system folder's name",
         [] {
             fs::create_directory("/run/systemd");
             // A stream converts to bool only explicitly, hence the cast.
             return static_cast<bool>(std::ofstream("/run/systemd/system") << "not a folder");
         },
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const int status = testing::in_private_tmpfs("/run", [&] {
            if (!test.arrange()) return 2;
            // Must come after arrange, because the answer depends on what lies in /run at the time
            // of the call.
            const MountSources sources = MountSources::of_system();
            if (sources.fstab != "/etc/fstab" || sources.mountinfo != "/proc/self/mountinfo") return 3;
            // The equality is evaluated before the outer choice: 0 for equal lists, 1 otherwise.
            // Where systemd does not run the system the list itself must be empty.
            return sources.unit_folders == (test.units ? unit_folders : std::vector<fs::path>{}) ? 0 : 1;
        });
        // Ends the whole test, so the remaining cases are not tried either.
        if (status == 77) GTEST_SKIP() << "needs a mount namespace of its own";
        EXPECT_EQ(status, 0) << "1: the unit folders are wrong; 2: the case could not be arranged; 3: other sources";
    }
}

}  // namespace
}  // namespace tamber_worker::core
