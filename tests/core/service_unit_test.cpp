// The systemd unit the repository ships, as systemd reads it, and the README's
// list of exit statuses against the statuses the worker ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/exit_status.hpp"
#include "support/child_process.hpp"

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = TMBR_SOURCE_DIR;
const fs::path kShippedUnit = kSourceDir / "packaging" / "tamber-worker.service";

std::string whole_text_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The statuses listed ("- `N`: ...") under the README's "Exit statuses" heading.
std::vector<int> readme_exit_statuses() {
    std::istringstream lines(whole_text_of(kSourceDir / "README.md"));
    const std::regex entry(R"(^- `(\d+)`:)");
    std::vector<int> statuses;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) {
            inside = line.ends_with(" Exit statuses");
            continue;
        }
        std::smatch found;
        if (inside && std::regex_search(line, found, entry)) statuses.push_back(std::stoi(found[1]));
    }
    return statuses;
}

TEST(ServiceUnit, TheReadmeListsEveryExitStatusOfTheWorkerAndNamesTheShippedUnit) {
    std::vector<int> expected(core::kExitStatuses.begin(), core::kExitStatuses.end());
    std::vector<int> listed = readme_exit_statuses();
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
    EXPECT_NE(whole_text_of(kSourceDir / "README.md").find("packaging/tamber-worker.service"), std::string::npos);
}

// Every exit is followed by a start (status 0 after a self-update included);
// systemd never starts a unit again after `systemctl stop`.
TEST(ServiceUnit, RestartsAfterEveryExit) {
    const std::string unit = whole_text_of(kShippedUnit);
    ASSERT_FALSE(unit.empty()) << kShippedUnit;
    EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos);
    EXPECT_EQ(unit.find("RestartPreventExitStatus="), std::string::npos);
    EXPECT_NE(unit.find("\nNotifyAccess=all\n"), std::string::npos);
}

// systemd's own reading of the unit. Its ExecStart names
// /usr/local/bin/tamber-worker, which the check wants to exist: the built
// worker is put there in a private mount namespace, whose /run is its own
// too (systemd-analyze leaves files of its own there).
TEST(ServiceUnit, SystemdAcceptsTheShippedUnit) {
    if (testing::run_child({"sh", "-c", "command -v systemd-analyze"}).exit_code != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    const std::string script =
        "set -e; mount -n --make-rprivate /; mount -n -t tmpfs tmpfs /run; mount -n -t tmpfs tmpfs /usr/local; "
        "mkdir /usr/local/bin; "
        ": > /usr/local/bin/tamber-worker; mount -n --bind \"$1\" /usr/local/bin/tamber-worker; "
        "exec systemd-analyze verify \"$2\"";
    const auto checked = testing::run_child(
        {"unshare", "--mount", "--", "sh", "-c", script, "verify-unit", TMBR_WORKER_BINARY, kShippedUnit.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    // A directive systemd does not know, or a value it cannot parse, is only
    // a warning for it: the check wants none.
    EXPECT_EQ(checked.out + checked.err, "");
}

}  // namespace
}  // namespace tamber_worker
