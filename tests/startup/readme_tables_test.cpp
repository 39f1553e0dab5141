// The README's settings tables and its list of the starts that end with
// status 1, walked against the code: a setting the code reads, or a start it
// can end with a text of its own, that the README does not list fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tamber_worker {
namespace {

namespace fs = std::filesystem;

const fs::path kReadmeSourceDir = TMBR_SOURCE_DIR;

std::string text_of_source(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The lines of the README section under the heading `title`, up to the next heading.
std::string readme_section(const std::string& title) {
    std::istringstream lines(text_of_source(kReadmeSourceDir / "README.md"));
    std::string section;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#")) {
            inside = line.ends_with(" " + title);
            continue;
        }
        if (inside) section += line + "\n";
    }
    return section;
}

// The text with every run of blanks and line ends made one space, as a
// Markdown reader shows it.
std::string as_shown(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// The variables named in the first column of the section's tables.
std::set<std::string> readme_table_variables(const std::string& section) {
    std::set<std::string> names;
    std::istringstream lines(section);
    const std::regex name("`([A-Z][A-Z0-9_]+)`");
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("| `")) continue;
        const std::string first = line.substr(0, line.find(" | ", 2));
        for (std::sregex_iterator found(first.begin(), first.end(), name), end; found != end; ++found) {
            names.insert((*found)[1]);
        }
    }
    return names;
}

// The sources of the system, each with its path from the source tree.
std::vector<std::pair<std::string, std::string>> system_sources() {
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& entry : fs::recursive_directory_iterator(kReadmeSourceDir / "src")) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
        sources.emplace_back(fs::relative(path, kReadmeSourceDir).string(), text_of_source(path));
    }
    return sources;
}

// The variables the code reads: every "TMBR_…" name it spells, and every name
// handed to one of the environment readers or the settings check's tables.
std::map<std::string, std::string> variables_the_code_reads() {
    const std::regex own_name(R"re("(TMBR_[A-Z0-9_]+)")re");
    const std::regex read_name(
        R"re(\b(?:getenv|env_var_nonempty|env_var_bytes|env_nonblank|env_utf8|env_os_nonempty|numeric_env|trimmed_env|env_u16_or|env_nonzero_u16_or|environment_text|host_name_setting|announced_image_digest)\(\s*"([A-Z][A-Z0-9_]+)")re");
    const std::regex table_name(R"re(\{"([A-Z][A-Z0-9_]+)", (?:Expect::|"))re");
    std::map<std::string, std::string> names;  // name → where it is read first
    for (const auto& [path, text] : system_sources()) {
        for (const std::regex* pattern : {&own_name, &read_name}) {
            for (std::sregex_iterator found(text.begin(), text.end(), *pattern), end; found != end; ++found) {
                names.emplace((*found)[1], path);
            }
        }
        if (path.ends_with("settings_check.cpp")) {
            for (std::sregex_iterator found(text.begin(), text.end(), table_name), end; found != end; ++found) {
                names.emplace((*found)[1], path);
            }
        }
    }
    return names;
}

TEST(ReadmeTables, EverySettingTheCodeReadsIsInTheSettingsTables) {
    const std::set<std::string> listed = readme_table_variables(readme_section("Environment"));
    ASSERT_GT(listed.size(), 40u) << "the README's settings tables were not found";
    // Not settings of the worker: the system's own, and what the worker
    // gives the host's app container (named in "The node manifest").
    const std::set<std::string> not_settings{"PATH", "TMBR_CLAIM_CODE", "TMBR_PORT"};
    for (const auto& [name, where] : variables_the_code_reads()) {
        if (not_settings.contains(name)) continue;
        EXPECT_TRUE(listed.contains(name)) << name << " is read in " << where
                                           << " but is not in the README's settings tables";
    }
}

// The error texts of the starts that end with status 1, as the code spells
// them (the first text given to a WorkerError made there), and what the
// README's "Exit statuses" says of each: a start that ends with a new text
// needs a line here and its fix under "Exit statuses".
struct FatalStart {
    std::string code_text;    // the start of the text in the code
    std::string readme_text;  // within the README's "Exit statuses"
};

const std::vector<FatalStart> kFatalStarts{
    {"NODE_ID {} {}: set NODE_ID to one word", "`config: NODE_ID \"rack/7\" holds a path separator: …`"},
    {"the node id file {} {}: write the node's id", "`config: the node id file /root/.tamber-node-id is blank: …`"},
    {"cannot make a node id: the secure random source failed", "`io: cannot make a node id: the secure random"},
    {"cannot keep a new node id in {}: {}; set HOME", "`config: cannot keep a new node id in"},
    {"TMBR_CLUSTER {} {}: set a cluster name", "`config: TMBR_CLUSTER \"…\" is 65 bytes long (at most 64): …`"},
    {"the machine id file {} {}: {}", "`config: the machine id file /etc/tamber/machine-id is empty: …`"},
    {"the machine id file {} is a folder", "`config: the machine id file … is a folder"},
    {"the machine id file {}: set TMBR_MACHINE_ID_FILE to a file path on the disk",
     "`config: the machine id file /proc/tamber-id is on the kernel's /proc file system"},
    {"the folder {} of the machine id file {} is missing", "a folder that is missing (it is never made"},
    {"the machine id file {}; mount the disk there", "`config: the machine id file /srv/ids/machine-id lies on a disk"},
    {"the node id file {}; mount the disk there", "`config: the node id file /srv/ids/.tamber-node-id lies on a"},
    {"the identity folder {}; mount the disk there", "`config: the identity folder /srv/ids/identity lies"},
    {"{}: {}: the installation id is kept in {}", "`io: /etc/tamber/machine-id: Read-only file system: the"},
    {"{}: {} (restore the file, or remove {} and enroll the host again)",
     "`identity store: /etc/tamber/identity/identity.json: …`"},
    {"{}: {}", "`identity store: …`"},
    {"TMBR_SELF_ENROLL_FILE requires a controller URL", "`config: TMBR_SELF_ENROLL_FILE requires a"},
    {"worker is not enrolled and LAN discovery is disabled", "`config: worker is not enrolled and LAN discovery is disabled"},
    {"the connection supervisor failed", "`config: the connection supervisor failed`"},
    {"controller URL {} carries a query/fragment", "`… carries a query/fragment …`"},
    {"controller URL {} has an unsupported scheme", "`… has an unsupported scheme …`"},
    {"controller URL {} carries a path", "`config: controller URL … carries a path …`"},
    {"HOME {} {}: set HOME to an existing folder", "`config: HOME \"/srv/worker\" is a file, not a folder: …`"},
    {"/proc/self/exe: {}: the worker reads its own executable", "`io: /proc/self/exe: No such file or directory:"},
};

// Texts of errors made in the start's files that end no start: the caller
// drops the address with a warning. "Exit statuses" must not list them.
const std::vector<std::string> kNotFatalStarts{"bad port in {}", "no host in {}"};

// The files the start reads its settings, identity and node lock in.
const std::vector<std::string> kStartSources{
    "src/core/config.cpp",      "src/node/host_facts.cpp",    "src/node/identity.cpp",
    "src/startup/run_worker.cpp", "src/startup/prelude.cpp", "src/enrollment/controller_url.cpp",
};

TEST(ReadmeTables, EveryStartThatEndsWithStatusOneIsUnderExitStatusesWithItsFix) {
    const std::string exit_statuses = as_shown(readme_section("Exit statuses"));
    ASSERT_NE(exit_statuses.find("- `1`:"), std::string::npos) << "the README's \"Exit statuses\" was not found";
    const std::regex made(
        R"re(WorkerError::(?:config|io|identity_store)\(\s*(?:fmt::format\(\s*)?"((?:[^"\\]|\\.)*)")re");
    std::set<std::string> matched;
    for (const std::string& source : kStartSources) {
        const std::string text = text_of_source(kReadmeSourceDir / source);
        ASSERT_FALSE(text.empty()) << source;
        for (std::sregex_iterator found(text.begin(), text.end(), made), end; found != end; ++found) {
            const std::string spelled = (*found)[1];
            if (std::ranges::find(kNotFatalStarts, spelled) != kNotFatalStarts.end()) continue;
            // The longest known start it begins with ("{}: {}" begins many).
            const FatalStart* known = nullptr;
            for (const FatalStart& start : kFatalStarts) {
                if (spelled.starts_with(start.code_text) &&
                    (known == nullptr || start.code_text.size() > known->code_text.size())) {
                    known = &start;
                }
            }
            EXPECT_TRUE(known != nullptr) << source << " ends a start with \"" << spelled
                                          << "\": list it under the README's \"Exit statuses\" with its fix, and here";
            if (known != nullptr) matched.insert(known->code_text);
        }
    }
    for (const FatalStart& start : kFatalStarts) {
        EXPECT_TRUE(matched.contains(start.code_text)) << "no longer in the code: " << start.code_text;
        EXPECT_NE(exit_statuses.find(as_shown(start.readme_text)), std::string::npos)
            << "the README's \"Exit statuses\" does not say " << start.readme_text;
    }
    for (const std::string& spelled : kNotFatalStarts) {
        const std::string shown = spelled.substr(0, spelled.find(" {}"));
        EXPECT_EQ(exit_statuses.find("`config: " + shown), std::string::npos)
            << "the README's \"Exit statuses\" lists \"" << shown << "\", which ends no start";
    }
    // The node lock's own texts, and the host paths of its starts.
    for (const char* said : {"cannot acquire the tamber-worker node lock at", "`/run` read-only", "`/run/lock` a file",
                             "`/etc/tamber` read-only", "`TMBR_MACHINE_ID_FILE` on `/proc`", "A full `/run`",
                             "A full `/etc/tamber`", "`/proc` missing"}) {
        EXPECT_NE(exit_statuses.find(said), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace tamber_worker
