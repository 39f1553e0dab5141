// The worker's own configuration, read once from the process environment at
// start-up and then handed whole to the connection supervisor. Bad values fall
// back to their defaults with one warning each; the failures are the settings
// that would change the host's identity (a node id that cannot be used, made
// or kept; a cluster name relays would not answer).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "core/trusted_file.hpp"
#include "core/worker_error.hpp"

namespace tamber_worker::core {

// Where the node id is kept: ".tamber-node-id" in the folder HOME names
// (`home_setting`); without one, where the worker's user keeps its own files:
// its home folder in the password database when that is a folder, else the
// worker's state folder /var/lib/tamber (made when missing). Never a folder
// every user may write, such as /tmp, nor the root folder.
inline constexpr std::string_view kNodeIdFileName = ".tamber-node-id";
struct NodeIdPlace {
    std::filesystem::path path;
    // The folder may be made (the state folder); $HOME or a home folder never is.
    bool make_folder = false;
};

// Where starts without HOME kept the node id before: read once, when no id is
// kept at the place above, and only when it serves as a trusted file there.
inline constexpr std::string_view kEarlierNodeIdPath = "/tmp/.tamber-node-id";
// Where starts with an empty HOME, or HOME=/, kept it before: the same.
inline constexpr std::string_view kEarlierRootNodeIdPath = "/.tamber-node-id";

// HOME as the worker takes it, read here and nowhere else. Unset, empty or not
// UTF-8 (said among the settings that are no text), it names no folder. The
// root folder ("/", however spelled) is no home either: it is taken as unset,
// and said once at start (`problem`). Any other value names the folder of the
// node id file, as given.
struct HomeSetting {
    // The value, when set, not empty and UTF-8.
    std::optional<std::string> value;
    // The folder of the node id file it names.
    std::optional<std::filesystem::path> folder;
    // Why a value that is set names no folder, said of the value ("is the root folder, …").
    std::optional<std::string> problem;
    // Without a folder: where earlier starts with this HOME kept the node id.
    std::filesystem::path earlier_node_id;
};
[[nodiscard]] HomeSetting home_setting();

// How the node id file's folder is taken: read beneath it as `folders` opens
// it, and a new id written whole beneath it by `write` (an error text naming
// the file, why and the fix). Start-up gives the judgement from `/` of
// node/trusted_file.hpp; the default opens the folder as the kernel resolves it.
struct NodeIdStore {
    TrustedFolders folders;
    std::function<std::expected<void, std::string>(const NodeIdPlace& place, std::string_view id)> write;
};

struct WorkerConfig {
    // TMBR_CONTROLLER_URLS: comma-separated, pieces trimmed, empty pieces dropped.
    std::vector<std::string> controller_urls;
    // NODE_LABELS: one JSON object whose values are all strings.
    std::map<std::string, std::string> labels;
    // DISCOVERY_ENABLED: unset → on only without controller addresses; set → off only for "false" (any case).
    bool discovery_enabled = true;
    std::string cluster = "default";
    std::uint16_t discovery_port = 48700;
    std::optional<std::string> display_name;
    std::uint16_t health_port = 8001;
    std::string health_bind = "127.0.0.1";
    std::optional<std::string> self_enroll_file;
    std::string node_id;

    // Whether a controller address can name a controller at all. The rule
    // belongs to the enrollment code, which this layer cannot see, so start-up
    // hands it in; without one every address is kept.
    using AddressCheck = std::function<bool(std::string_view)>;

    // Reads every variable; fails on a NODE_ID or TMBR_CLUSTER that cannot
    // serve (another id or cluster would make the host another node or join
    // it elsewhere without a word), and when a new node id cannot be made (a predictable id would
    // collide across hosts) or kept.
    // Controller addresses that `usable` refuses, or that hold a control
    // character, are dropped with a warning; so is a value that is not UTF-8.
    // The node id is read and kept as `node_ids` takes its folder.
    [[nodiscard]] static std::expected<WorkerConfig, WorkerError> from_env(const AddressCheck& usable = {},
                                                                           const NodeIdStore& node_ids = {});
};

// The variable's value, or nothing when it is unset, empty or not valid UTF-8.
[[nodiscard]] std::optional<std::string> env_var_nonempty(const char* name);

// The variable's bytes, or nothing when it is unset or empty; a value that is
// not UTF-8 is kept, so that its reader can say it as a bad value.
[[nodiscard]] std::optional<std::string> env_var_bytes(const char* name);

// A value as it can be shown in a log line: bytes that are not UTF-8 replaced.
[[nodiscard]] std::string shown_setting_value(std::string_view value);

// Says once per setting and value, as a WARN, that a value does not read and
// what the worker uses instead.
void warn_ignored_setting(std::string_view name, std::string_view value, std::string_view used);

// Says once per setting, value and problem, as a WARN, that a value reads but
// cannot serve (`problem`: what is wrong with it) and what the worker does
// instead; false when it was said before.
bool warn_unusable_setting(std::string_view name, std::string_view value, std::string_view problem,
                           std::string_view used);

// `warn_ignored_setting` for a value that is not UTF-8 (shown with its bad
// bytes replaced), else `warn_unusable_setting` with the problem.
void warn_bad_setting(std::string_view name, std::string_view value, std::string_view problem, std::string_view used);

// Says once per setting and value, as a WARN, that a relative path is taken
// against the working directory, and the path that gives.
void warn_relative_path_setting(std::string_view name, std::string_view value);

// The longest NODE_ID taken, in bytes: it travels in every registration and
// names files.
inline constexpr std::size_t kNameSettingLimit = 128;

// The longest TMBR_CLUSTER taken, in bytes: relays answer only a cluster of 1
// to 64 bytes, so a longer one would wait for discovery for ever.
inline constexpr std::size_t kClusterLimit = 64;

// The longest names the controller shows, in bytes: a host name as DNS allows
// it, and a display name.
inline constexpr std::size_t kHostNameLimit = 253;
inline constexpr std::size_t kDisplayNameLimit = 128;

// Why a TMBR_CLUSTER value cannot name the cluster (not UTF-8, blank, longer
// than `kClusterLimit`, holding a control character); nothing when it can.
[[nodiscard]] std::optional<std::string> cluster_problem(std::string_view cluster);

// Why a name the controller shows (a host name, a display name) cannot be
// sent: not UTF-8, blank, longer than `limit` bytes, or holding a control
// character; nothing when it can.
[[nodiscard]] std::optional<std::string> shown_name_problem(std::string_view name, std::size_t limit);

// Why a NODE_ID value cannot name this node as one word (too long, not UTF-8,
// blank, or holding white space, a control character or a path separator
// within the blanks around it); nothing when it can.
[[nodiscard]] std::optional<std::string> node_id_problem(std::string_view id);
[[nodiscard]] bool usable_node_id(std::string_view id);

// A setting's value for an error text: quoted and escaped, a long one cut.
[[nodiscard]] std::string quoted_setting_value(std::string_view value);

// How a setting that takes one of a few words compares a value with them.
enum class WordMatch {
    Exact,
    IgnoringAsciiCase,
    TrimmedIgnoringAsciiCase,  // ASCII white space around the value is ignored too
};

// Says once, as `warn_ignored_setting` does, when a setting that takes one of
// `words` holds another value; `used` is what the worker does instead. An
// unset value (nothing) is never warned about.
void warn_unless_word(std::string_view name, const std::optional<std::string>& value,
                      std::initializer_list<std::string_view> words, WordMatch match, std::string_view used);

// The log settings are read when logging is set up, before anything can be
// logged: this says afterwards, once, which of their values did not read.
void warn_unread_log_settings();

// The variable as a port by the port rule (decimal 0..65535, optional leading
// "+"), else `fallback` (with a WARN when the value does not read).
[[nodiscard]] std::uint16_t env_u16_or(const char* name, std::uint16_t fallback);

// As `env_u16_or` for a port that peers are told of, where 0 (a port of the
// kernel's choosing, which peers could not be told) gives `fallback` too and is
// warned about as a value that cannot serve.
[[nodiscard]] std::uint16_t env_nonzero_u16_or(const char* name, std::uint16_t fallback);

// A decimal number made only of ASCII digits after an optional leading "+",
// at most `max`; nothing for anything else (signs, blanks, overflow, empty).
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);

// Why a file of the node's identity (the node id file, the machine id file)
// at `path`, whose status is `file`, lets another user choose it; none when
// it does not. In a folder others may write (/tmp when HOME is unset) only a
// file of the worker's own user that others may not write serves.
[[nodiscard]] std::optional<std::string> foreign_file_in_shared_folder(const std::filesystem::path& path,
                                                                       const struct stat& file);

[[nodiscard]] NodeIdPlace node_id_place();
[[nodiscard]] std::filesystem::path node_id_path();

// Fills the buffer with secure random bytes; false when the source fails.
using RandomFill = std::function<bool(std::span<unsigned char>)>;

// NODE_ID when set; else the trimmed content of the node id file; else a new
// version 4 UUID, written whole to that file. A NODE_ID that cannot name the
// node, a node id file that is there and cannot serve (another user's link or
// file in a folder others may write, not UTF-8, blank, too long, an id NODE_ID
// would refuse), or a new id that cannot be kept, fails (a config error naming
// the fix): each would make the host another node to the controller without a
// word.
[[nodiscard]] std::expected<std::string, WorkerError> load_node_id(const NodeIdStore& store = {});
[[nodiscard]] std::expected<std::string, WorkerError> load_node_id(const RandomFill& random,
                                                                   const NodeIdStore& store = {});

// The canonical lower-case text of 16 random bytes with the version 4 and
// RFC 4122 variant bits set.
[[nodiscard]] std::string format_uuid_v4(std::array<unsigned char, 16> bytes);

}  // namespace tamber_worker::core
