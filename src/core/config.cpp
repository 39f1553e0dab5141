#include "core/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include "core/folder_writers.hpp"
#include "core/mount_table.hpp"
#include "core/trusted_file.hpp"
#include "util/log.hpp"

#include "util/ascii.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::core {

namespace {

const log::Target config_logger{"tamber_worker::core::config"};

// The worker's state folder: where the node id is kept without HOME and a home folder.
constexpr std::string_view kStateFolder = "/var/lib/tamber";

// The UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhitespace = {
    "\t",           "\n",           "\v",           "\f",           "\r",
    " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

struct ControllerUrls {
    std::vector<std::string> kept;
    bool dropped = false;  // an empty piece, or one that `usable` refused
};

bool holds_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

ControllerUrls split_controller_urls(std::string_view value, const WorkerConfig::AddressCheck& usable) {
    ControllerUrls urls;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view piece = trim_whitespace(value.substr(0, comma));
        // A control character is in no host name: the address could never be reached.
        if (!piece.empty() && !holds_control_character(piece) && (!usable || usable(piece))) {
            urls.kept.emplace_back(piece);
        } else {
            urls.dropped = true;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return urls;
}

// What the worker connects to instead of the addresses it dropped.
std::string controller_urls_used(const WorkerConfig& config) {
    if (!config.controller_urls.empty()) return fmt::format("{}", fmt::join(config.controller_urls, ","));
    return config.discovery_enabled
               ? "no controller address: the enrolled controller's address, or LAN discovery when not enrolled"
               : "no controller address: the enrolled controller's address (LAN discovery is off)";
}

bool matches_word(std::string_view value, std::string_view word, WordMatch match) {
    if (match == WordMatch::Exact) return value == word;
    if (match == WordMatch::TrimmedIgnoringAsciiCase) {
        while (!value.empty() && util::is_ascii_space(value.front())) value.remove_prefix(1);
        while (!value.empty() && util::is_ascii_space(value.back())) value.remove_suffix(1);
    }
    return util::equal_ignoring_ascii_case(value, word);
}

// Anything but one JSON object of strings gives no labels.
std::map<std::string, std::string> parse_labels(const std::string& value) {
    std::map<std::string, std::string> labels;
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return labels;
    for (const auto& [key, item] : parsed.items()) {
        if (!item.is_string()) return {};
        labels[key] = item.get<std::string>();
    }
    return labels;
}

bool os_random(std::span<unsigned char> bytes) {
    return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "no error detail";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

std::optional<std::string> foreign_file_in_shared_folder(const std::filesystem::path& path, const struct stat& file) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // Judged on the folder opened, by its access ACL where it has one: an
    // entry that lets another user write counts as the mode bits do.
    const util::UniqueFd opened(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folder {};
    if (!opened.valid() || ::fstat(opened.get(), &folder) != 0) return std::nullopt;
    if (!others_may_write(opened.get(), folder, ::geteuid(), parent.string())) return std::nullopt;
    if (file.st_uid != ::geteuid()) {
        return fmt::format("lies in {}, a folder other users may write, and is owned by uid {}", parent.string(),
                           file.st_uid);
    }
    // A link's own mode means nothing: its owner alone may change it in a sticky folder.
    if (!S_ISLNK(file.st_mode) && (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fmt::format("lies in {}, a folder other users may write, and others may write it (mode {:04o})",
                           parent.string(), file.st_mode & 07777);
    }
    return std::nullopt;
}

namespace {

// The node id kept in the file at `path`: none when there is no file. A file
// that is there and cannot serve is an error naming the file and the fix; it
// is never replaced, since a new id would make the host another node to the
// controller without a word. A link is followed only when the worker's user
// (or root) made it, as configuration management does; another user's link
// could make the worker adopt an id of their choosing.
std::expected<std::optional<std::string>, std::string> read_node_id_file(const std::filesystem::path& path,
                                                                          const TrustedFolders& folders) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(fmt::format("cannot be read: {}", std::generic_category().message(errno)));
    }
    // In a folder others may write, the entry itself (the link, not what it leads to) decides.
    if (!S_ISLNK(entry.st_mode) || (entry.st_uid == 0 || entry.st_uid == ::geteuid())) {
        if (auto foreign = foreign_file_in_shared_folder(path, entry)) return std::unexpected(std::move(*foreign));
    }
    auto read = read_trusted_file(path, kIdFileLimit, Links::FollowTrusted, ::geteuid(), folders);
    if (!read) {
        using Kind = TrustedFileError::Kind;
        const TrustedFileError& error = read.error();
        switch (error.kind) {
            case Kind::NotFound: return std::nullopt;
            case Kind::DanglingLink: return std::unexpected(std::string("is a symbolic link to a missing file"));
            case Kind::TooLarge:
                if (error.size > 0) {
                    return std::unexpected(fmt::format("is {} bytes long (a node id is at most {} bytes)", error.size,
                                                       kNameSettingLimit));
                }
                return std::unexpected(fmt::format("is longer than {} bytes (a node id is at most {} bytes)",
                                                   kIdFileLimit, kNameSettingLimit));
            case Kind::Unreadable:
                return std::unexpected(fmt::format("cannot be read: {}", std::generic_category().message(error.error)));
            case Kind::NotTrusted:
                // Another user or group who may write it: what takes that write away.
                if (!error.why.starts_with("is owned by")) {
                    return std::unexpected(fmt::format("{} ({})", error.why, error.fix));
                }
                return std::unexpected(error.why);
            default: return std::unexpected(error.why);
        }
    }
    std::expected<std::optional<std::string>, std::string> result = std::optional<std::string>(std::move(read->bytes));
    if (!result || !*result) return result;
    // The content is the id as NODE_ID would give it, blanks around it aside.
    const std::string& content = **result;
    if (!util::is_valid_utf8(content)) return std::unexpected(std::string("is not valid UTF-8"));
    const std::string_view id = trim_whitespace(content);
    if (id.empty()) return std::unexpected(std::string("is blank"));
    if (auto problem = node_id_problem(id)) return std::unexpected(fmt::format("holds an id that {}", *problem));
    return std::optional<std::string>(std::string(id));
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    auto strip_one = [&](bool front) {
        for (std::string_view space : kWhitespace) {
            if (front ? text.starts_with(space) : text.ends_with(space)) {
                front ? text.remove_prefix(space.size()) : text.remove_suffix(space.size());
                return true;
            }
        }
        return false;
    };
    while (strip_one(true)) {
    }
    while (strip_one(false)) {
    }
    return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> env_var_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_var_bytes(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string shown_setting_value(std::string_view value) {
    return util::is_valid_utf8(value) ? std::string(value) : util::utf8_lossy(value);
}

namespace {

// Each kind of warning is said once per setting and value in a process: a
// setting read at start and again where it is used is warned about once.
bool first_warning(std::string_view kind, std::string_view name, std::string_view value) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> warned;
    std::lock_guard lock(mutex);
    return warned.insert(fmt::format("{}:{}={}", kind, name, value)).second;
}

}  // namespace

void warn_ignored_setting(std::string_view name, std::string_view value, std::string_view used) {
    // Readers that take the bytes as they are may hand in a value that is not UTF-8.
    const std::string shown = shown_setting_value(value);
    if (!first_warning("ignored", name, shown)) return;
    config_logger.warn("a setting is ignored: its value does not read", {{"setting", name}, {"value", shown}, {"using", used}});
}

bool warn_unusable_setting(std::string_view name, std::string_view value, std::string_view problem,
                           std::string_view used) {
    // A value whose fault changes (a file that was a folder is now too large) is said again.
    if (!first_warning(fmt::format("unusable ({})", problem), name, value)) return false;
    config_logger.warn("a setting cannot serve as set",
                       {{"setting", name}, {"value", value}, {"problem", problem}, {"using", used}});
    return true;
}

void warn_bad_setting(std::string_view name, std::string_view value, std::string_view problem, std::string_view used) {
    if (!util::is_valid_utf8(value)) {
        warn_ignored_setting(name, value, used);
        return;
    }
    warn_unusable_setting(name, value, problem, used);
}

void warn_relative_path_setting(std::string_view name, std::string_view value) {
    if (!first_warning("relative", name, value)) return;
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::current_path(error);
    const std::string base = error ? std::string("(unknown)") : directory.string();
    config_logger.warn("a relative path setting is resolved against the working directory",
                       {{"setting", name},
                        {"value", value},
                        {"working_directory", base},
                        {"using", error ? std::string(value) : (directory / value).lexically_normal().string()}});
}

std::optional<std::string> node_id_problem(std::string_view id) {
    if (id.size() > kNameSettingLimit) return fmt::format("is {} bytes long (at most {})", id.size(), kNameSettingLimit);
    if (!util::is_valid_utf8(id)) return std::string("is not valid UTF-8");
    // Blanks around the id are kept as set (the id is used unchanged); within
    // it they would split it wherever it is written as one word.
    const std::string_view word = trim_whitespace(id);
    if (word.empty()) return std::string("is blank");
    for (std::size_t at = 0; at < word.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(word[at]);
        if (c < 0x20 || c == 0x7f) return std::string("holds a control character");
        if (c == '/' || c == '\\') return std::string("holds a path separator");
        const std::string_view rest = word.substr(at);
        if (std::ranges::any_of(kWhitespace, [&](std::string_view space) { return rest.starts_with(space); })) {
            return std::string("holds a blank");
        }
    }
    return std::nullopt;
}

bool usable_node_id(std::string_view id) { return !node_id_problem(id).has_value(); }

std::optional<std::string> shown_name_problem(std::string_view name, std::size_t limit) {
    if (!util::is_valid_utf8(name)) return std::string("is not valid UTF-8");
    if (trim_whitespace(name).empty()) return std::string("is blank");
    if (name.size() > limit) return fmt::format("is {} bytes long (at most {})", name.size(), limit);
    if (holds_control_character(name)) return std::string("holds a control character");
    return std::nullopt;
}

std::optional<std::string> cluster_problem(std::string_view cluster) {
    return shown_name_problem(cluster, kClusterLimit);
}

std::string quoted_setting_value(std::string_view value) {
    // Enough of a long value to recognise it; the whole of it would flood the line.
    constexpr std::size_t kShown = 64;
    if (!util::is_valid_utf8(value)) {
        // Bytes that are no text are shown as their values.
        std::string shown;
        for (const unsigned char c : value.substr(0, kShown)) {
            if (c >= 0x80) shown += fmt::format("\\x{:02x}", c);
            else shown.push_back(static_cast<char>(c));
        }
        return fmt::format("{}{}", json::errors::quoted(shown),
                           value.size() > kShown ? fmt::format("… ({} bytes)", value.size()) : "");
    }
    if (value.size() <= kShown) return json::errors::quoted(value);
    std::size_t cut = kShown;
    // Cut before a UTF-8 continuation byte, never inside a character.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}… ({} bytes)", json::errors::quoted(value.substr(0, cut)), value.size());
}

void warn_unless_word(std::string_view name, const std::optional<std::string>& value,
                      std::initializer_list<std::string_view> words, WordMatch match, std::string_view used) {
    if (!value) return;
    const bool known = std::any_of(words.begin(), words.end(),
                                   [&](std::string_view word) { return matches_word(*value, word, match); });
    if (!known) warn_ignored_setting(name, *value, used);
}

void warn_unread_log_settings() {
    if (const std::optional<std::string> level = env_var_nonempty("SPDLOG_LEVEL"); level && !log::parse_filter(*level)) {
        warn_ignored_setting("SPDLOG_LEVEL", *level, "info");
    }
    warn_unless_word("TMBR_LOG_FORMAT", env_var_nonempty("TMBR_LOG_FORMAT"), {"json", "text"},
                     WordMatch::TrimmedIgnoringAsciiCase, "text");
}

std::uint16_t env_u16_or(const char* name, std::uint16_t fallback) {
    const std::optional<std::string> value = env_var_bytes(name);
    if (!value) return fallback;
    // Bytes that are not UTF-8 are no number either.
    const auto port = parse_decimal(*value, 65535);
    if (!port) warn_ignored_setting(name, *value, fmt::format("{}", fallback));
    return static_cast<std::uint16_t>(port.value_or(fallback));
}

std::uint16_t env_nonzero_u16_or(const char* name, std::uint16_t fallback) {
    const std::uint16_t port = env_u16_or(name, fallback);
    if (port != 0) return port;
    // 0 reads as a port: the kernel's choice, which could not be told to the peers that need it.
    if (env_var_bytes(name)) {
        warn_unusable_setting(name, *env_var_bytes(name),
                              "port 0 lets the kernel choose a port, which the peers that connect to it could not "
                              "be told",
                              fmt::format("{}", fallback));
    }
    return fallback;
}

// The home folder of the worker's user in the password database, when it names a folder.
std::optional<std::filesystem::path> password_home() {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    const std::filesystem::path home(found->pw_dir);
    struct stat status {};
    if (!home.is_absolute() || ::stat(home.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return home;
}

HomeSetting home_setting() {
    HomeSetting home;
    home.value = env_var_bytes("HOME");
    if (!home.value || !util::is_valid_utf8(*home.value)) {
        // Empty is unset; but earlier starts kept an empty HOME's id in "/".
        const char* raw = std::getenv("HOME");
        home.earlier_node_id = raw != nullptr && *raw == '\0' ? kEarlierRootNodeIdPath : kEarlierNodeIdPath;
        home.value.reset();
        return home;
    }
    if (std::filesystem::path(*home.value).lexically_normal() == "/") {
        home.problem = fmt::format("is the root folder, where no user keeps files (the node id file would be {})",
                                   kEarlierRootNodeIdPath);
        home.earlier_node_id = kEarlierRootNodeIdPath;
        return home;
    }
    home.folder = std::filesystem::path(*home.value);
    return home;
}

namespace {

NodeIdPlace node_id_place(const HomeSetting& home) {
    if (home.folder) return {.path = fmt::format("{}/{}", home.folder->string(), kNodeIdFileName)};
    if (const std::optional<std::filesystem::path> own = password_home()) return {.path = *own / kNodeIdFileName};
    return {.path = std::filesystem::path(kStateFolder) / kNodeIdFileName, .make_folder = true};
}

}  // namespace

NodeIdPlace node_id_place() { return node_id_place(home_setting()); }

std::filesystem::path node_id_path() { return node_id_place().path; }

std::string format_uuid_v4(std::array<unsigned char, 16> bytes) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

std::expected<std::string, WorkerError> load_node_id(const NodeIdStore& store) { return load_node_id(os_random, store); }

namespace {

// A new id written whole through a fresh temporary file, so that a link at
// the path is replaced rather than followed; the error without the path.
std::expected<void, std::string> keep_node_id(const NodeIdPlace& place, std::string_view id, const NodeIdStore& store) {
    if (store.write) return store.write(place, id);
    if (place.make_folder) {
        std::error_code error;
        std::filesystem::create_directories(place.path.parent_path(), error);
        if (error) return std::unexpected(error.message());
    }
    if (auto written = util::write_file_atomic(place.path, id, {.mode = 0644}); !written) {
        return std::unexpected(written.error().message());
    }
    return {};
}

// The id a start without HOME kept in /tmp before: taken over once into the
// new place when it still reads as a trusted file (root's, or the worker's
// user's, in the sticky /tmp) and holds an id. Another user's file there is
// said and left alone: nobody can stop the start, or choose its id, with one.
std::optional<std::string> earlier_node_id(const NodeIdPlace& place, const std::filesystem::path& earlier,
                                           const NodeIdStore& store) {
    auto kept = read_node_id_file(earlier, store.folders);
    if (kept && !*kept) return std::nullopt;
    if (!kept) {
        config_logger.warn("a node id file of earlier starts without HOME is not taken; a new id is made",
                           {{"path", earlier.string()}, {"problem", kept.error()}, {"kept_in", place.path.string()}});
        return std::nullopt;
    }
    if (auto written = keep_node_id(place, **kept, store); !written) {
        config_logger.warn("the node id of earlier starts without HOME cannot be kept in its new place",
                           {{"path", earlier.string()}, {"kept_in", place.path.string()}, {"error", written.error()}});
        return std::nullopt;
    }
    config_logger.info("the node id of earlier starts without HOME is kept in its new place",
                       {{"path", earlier.string()}, {"kept_in", place.path.string()}});
    return std::move(**kept);
}

}  // namespace

std::expected<std::string, WorkerError> load_node_id(const RandomFill& random, const NodeIdStore& store) {
    if (const char* raw = std::getenv("NODE_ID"); raw != nullptr && *raw != '\0') {
        const std::string configured(raw);
        // Another id in its place would make this host a new node to the
        // controller without a word: the start ends, naming the fix.
        if (const std::optional<std::string> problem = node_id_problem(configured)) {
            return std::unexpected(WorkerError::config(fmt::format(
                "NODE_ID {} {}: set NODE_ID to one word of at most {} bytes (no blanks, control characters or "
                "slashes), or unset it to use the node id in {}",
                quoted_setting_value(configured), *problem, kNameSettingLimit, node_id_path().string())));
        }
        return configured;
    }

    const HomeSetting home = home_setting();
    const NodeIdPlace place = node_id_place(home);
    const std::filesystem::path& path = place.path;
    // A file in a folder's place holds no node id file: HOME is at fault, not the file.
    if (struct stat folder {}; home.folder && ::stat(home.folder->c_str(), &folder) == 0 && !S_ISDIR(folder.st_mode)) {
        return std::unexpected(WorkerError::config(fmt::format(
            "HOME {} {}: set HOME to an existing folder the worker may write (the node id file is $HOME/{}), or unset "
            "it to keep the node id in {}, or set NODE_ID",
            quoted_setting_value(*home.value), S_ISREG(folder.st_mode) ? "is a file, not a folder" : "is not a folder",
            kNodeIdFileName, node_id_place(HomeSetting{}).path.string())));
    }
    // On a disk that is not mounted, the id would be made on the file system
    // beneath, and another one read once the disk is mounted: a new node each time.
    if (const auto disk = unmounted_disk_of(path)) {
        return std::unexpected(WorkerError::config(fmt::format(
            "the node id file {}; mount the disk there (the id is kept on it), or set HOME to a folder on a disk that "
            "is mounted (the node id file is $HOME/{}), or set NODE_ID",
            unmounted_disk_text(path, *disk), kNodeIdFileName)));
    }
    auto kept = read_node_id_file(path, store.folders);
    if (!kept) {
        return std::unexpected(WorkerError::config(fmt::format(
            "the node id file {} {}: write the node's id (one word of at most {} bytes) into it as the worker's user, "
            "or remove it to make a new id (the host then joins as a new node), or set NODE_ID",
            path.string(), kept.error(), kNameSettingLimit)));
    }
    if (*kept) return std::move(**kept);
    if (!home.folder) {
        if (std::optional<std::string> earlier = earlier_node_id(place, home.earlier_node_id, store)) {
            return std::move(*earlier);
        }
    }

    std::array<unsigned char, 16> bytes{};
    if (!random(bytes)) {
        return std::unexpected(WorkerError::io(
            fmt::format("cannot make a node id: the secure random source failed ({})", openssl_error_text())));
    }
    std::string node_id = format_uuid_v4(bytes);
    // An id that cannot be kept would be another one at the next start: a new
    // node to the controller each time.
    if (auto written = keep_node_id(place, node_id, store); !written) {
        return std::unexpected(WorkerError::config(fmt::format(
            "cannot keep a new node id in {}: {}; set HOME to an existing folder the worker may write (the node id "
            "file is $HOME/{}), or set NODE_ID",
            path.string(), written.error(), kNodeIdFileName)));
    }
    return node_id;
}

std::expected<WorkerConfig, WorkerError> WorkerConfig::from_env(const AddressCheck& usable,
                                                                const NodeIdStore& node_ids) {
    WorkerConfig config;
    const std::optional<std::string> urls = env_var_bytes("TMBR_CONTROLLER_URLS");
    ControllerUrls split;
    if (urls && util::is_valid_utf8(*urls)) split = split_controller_urls(*urls, usable);
    // Bytes that are not UTF-8 name no address: the whole value is dropped.
    if (urls && !util::is_valid_utf8(*urls)) split.dropped = true;
    config.controller_urls = std::move(split.kept);
    const std::optional<std::string> discovery = env_var_bytes("DISCOVERY_ENABLED");
    // Any case, as the other switches; bytes that are not UTF-8 are another word.
    config.discovery_enabled = discovery ? !matches_word(*discovery, "false", WordMatch::TrimmedIgnoringAsciiCase)
                                         : config.controller_urls.empty();
    // Kept, an address that can never work would be retried for ever.
    if (split.dropped) {
        warn_ignored_setting("TMBR_CONTROLLER_URLS", *urls, controller_urls_used(config));
    }
    warn_unless_word("DISCOVERY_ENABLED", discovery, {"false", "true"}, WordMatch::TrimmedIgnoringAsciiCase, "true");
    if (std::optional<std::string> labels = env_var_nonempty("NODE_LABELS")) {
        config.labels = parse_labels(*labels);
        const bool none = labels->find_first_not_of(" \t\r\n") == std::string::npos ||
                          nlohmann::ordered_json::parse(*labels, nullptr, false) == nlohmann::ordered_json::object();
        if (config.labels.empty() && !none) warn_ignored_setting("NODE_LABELS", *labels, "no labels");
    }
    if (std::optional<std::string> cluster = env_var_bytes("TMBR_CLUSTER")) {
        // Another cluster in its place would join this host to the wrong one;
        // one that relays do not answer would wait for discovery for ever.
        if (const std::optional<std::string> problem = cluster_problem(*cluster)) {
            return std::unexpected(WorkerError::config(fmt::format(
                "TMBR_CLUSTER {} {}: set a cluster name of 1 to {} bytes of UTF-8 text without control characters "
                "(relays answer no other), or unset it for \"default\"",
                quoted_setting_value(*cluster), *problem, kClusterLimit)));
        }
        config.cluster = *cluster;
    }
    // Peers are told the port: one of the kernel's choosing could not be told.
    config.discovery_port = env_nonzero_u16_or("TMBR_DISCOVERY_PORT", 48700);
    if (std::optional<std::string> name = env_var_bytes("NODE_DISPLAY_NAME")) {
        // The controller shows it: one that cannot be shown is not sent.
        if (const std::optional<std::string> problem = shown_name_problem(*name, kDisplayNameLimit)) {
            warn_bad_setting("NODE_DISPLAY_NAME", *name, *problem, "the host name");
        } else {
            config.display_name = std::move(*name);
        }
    }
    config.health_port = env_u16_or("TMBR_WORKER_HEALTH_PORT", 8001);
    if (std::optional<std::string> bind = env_var_nonempty("TMBR_HEALTH_BIND")) config.health_bind = *bind;
    config.self_enroll_file = env_var_nonempty("TMBR_SELF_ENROLL_FILE");

    std::expected<std::string, WorkerError> node_id = load_node_id(node_ids);
    if (!node_id) return std::unexpected(std::move(node_id.error()));
    config.node_id = std::move(*node_id);
    return config;
}

}  // namespace tamber_worker::core
