/*
 * Answers the two host folder commands, one listing sub-folders and one creating a folder. Both
 * run the received text through validation, then resolve the links of its existing part, then ask
 * the node path policy for a verdict. Only after that do they open or create anything, and both
 * resolve and judge once more, because the file system can change in between. Browsing packs its
 * problems into the JSON reply, while creating returns them as command errors. No state is kept
 * between calls, so the order of the checks within a call is what upholds the policy.
 */
#include "hardware/host_module.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "node/engine_runtime.hpp"
#include "protocol/record_support.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::hardware {

namespace fs = std::filesystem;
using router::CommandError;

namespace {

// These strings must stay equal to the ones compared in handle_host_command, or a listed command
// ends in its "owns no command" error.
constexpr std::array<std::string_view, 2> kHostCommands = {"cmd:host_mkdir", "cmd:host_browse"};

// For text that goes into replies and messages. File system calls and policy checks take the path
// itself, so a byte replaced here cannot change which folder is used.
std::string path_text(const fs::path& path) { return util::utf8_lossy(path.native()); }

std::string_view verdict_text(node::PathVerdict::Kind kind) {
    switch (kind) {
        case node::PathVerdict::Kind::Denied:
            return "denied";
        case node::PathVerdict::Kind::Traversable:
            return "traversable";
        // Selectable leaves the switch for the shared return below, which also gives the function
        // a value after the switch.
        case node::PathVerdict::Kind::Selectable:
            break;
    }
    return "selectable";
}

json::Value host_scope_json() {
    json::Value scope = json::Value::object();
    scope["root"] = kHostScopeRoot;
    scope["reason"] = kHostScopeReason;
    return scope;
}

void host_verdict_fields(json::Value& object, const node::PathVerdict& verdict) {
    object["verdict"] = verdict_text(verdict.kind);
    object["reason"] = verdict.reason;
}

// Carries a failure as ordinary reply data, since host_browse returns a plain value and has no
// error channel.
json::Value host_error_json(std::string text) {
    json::Value reply = json::Value::object();
    reply["error"] = std::move(text);
    reply["scope"] = host_scope_json();
    return reply;
}

// A payload that is no object, lacks the key or holds a non-string gives an empty string. The
// callers differ on it: browsing falls back to the root, creating refuses it.
std::string payload_path(const json::Value& payload) {
    if (!payload.is_object() || !payload.contains("path") || !payload["path"].is_string()) return {};
    return payload["path"].get<std::string>();
}

node::PathVerdict judge(const fs::path& path) { return node::node_path_policy(path.native()); }

// The root has nothing after its slash and gives null, which marks the top for the caller; "/srv"
// gives "/".
json::Value parent_of(const fs::path& path) {
    if (!path.has_relative_path()) return nullptr;
    return path_text(path.parent_path());
}

// Tests by really opening the folder instead of reading its mode bits. The error_code overload
// reports a refusal without throwing.
bool can_open_directory(const fs::path& path) {
    std::error_code error;
    fs::directory_iterator entries(path, error);
    return !error;
}

// Creates the missing folders of `path` (an absolute path whose existing part
// has no symbolic link) one component at a time, never following a link:
// a folder swapped for a link on the way is refused, not entered. Gives the
// folders it created, outermost first.
std::expected<std::vector<fs::path>, std::error_code> create_without_following(const fs::path& path) {
    std::vector<fs::path> created;
    // The walk holds one open descriptor for the folder reached so far and looks up the next name
    // relative to it. Renaming or swapping a parent that was already passed therefore cannot
    // redirect the later steps.
    int directory = ::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (directory < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    fs::path reached = "/";
    for (const auto& component : path.relative_path()) {
        // A trailing slash yields an empty last component, which openat would reject as not found.
        if (component.empty()) continue;
        reached /= component;
        // A link at this name fails with an error other than ENOENT, so it skips the creation
        // branch and is returned as an error below.
        int next = ::openat(directory, component.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // The process umask still narrows this mode. EEXIST means somebody else made the entry
            // since the open above; it is then used if it is a real folder, but not recorded as
            // ours, so a later rollback leaves it alone.
            if (::mkdirat(directory, component.c_str(), 0777) == 0) {
                created.push_back(reached);
            } else if (errno != EEXIST) {
                // errno is copied before close, which may overwrite it.
                const std::error_code error(errno, std::generic_category());
                ::close(directory);
                return std::unexpected(error);
            }
            // Opened with the same no-follow flags, so an entry swapped for a link right after its
            // creation is refused too.
            next = ::openat(directory, component.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Kept for the check after close; the parent can be released now because the child, if
        // opened, has its own descriptor.
        const int open_errno = errno;
        ::close(directory);
        if (next < 0) return std::unexpected(std::error_code(open_errno, std::generic_category()));
        directory = next;
    }
    ::close(directory);
    return created;
}

// Goes backwards because the list is outermost first: with /a/b and /a/b/c created, c must go
// before b can be empty. rmdir refuses a folder that has content, so anything put there meanwhile
// survives, and its result is ignored.
void remove_created(const std::vector<fs::path>& created) {
    for (auto folder = created.rbegin(); folder != created.rend(); ++folder) ::rmdir(folder->c_str());
}

std::string error_text(const std::error_code& error) { return error.message(); }

}  // namespace

// Trimming serves the blank test alone; the text is checked and returned untrimmed. " /srv" is
// thus refused as not absolute, and trailing spaces stay part of the name.
std::expected<std::string, CommandError> validate_host_path(const std::string& path) {
    if (util::trim_white_space(path).empty()) return std::unexpected(CommandError::bad_payload("path is required"));
    if (!path.starts_with('/')) return std::unexpected(CommandError::bad_payload("path must be absolute"));
    // System calls read a path up to its first NUL, so a path holding one would be judged as one
    // name and opened as a shorter one.
    if (auto problem = protocol::nul_byte_problem("path", path)) {
        return std::unexpected(CommandError::bad_payload(std::move(*problem)));
    }
    // Compares whole components: "/a/../b" is refused while "/a/x..y" passes.
    for (const auto& component : fs::path(path)) {
        if (component == "..") return std::unexpected(CommandError::message("path traversal ('..') is not allowed"));
    }
    return path;
}

// With /link pointing to /srv/data and nothing below it, "/link/new/x" climbs to /link, which
// resolves to /srv/data, and the result is /srv/data/new/x.
std::expected<fs::path, CommandError> resolve_host_path(const fs::path& path) {
    fs::path ancestor = path;
    std::error_code error;
    // A failed lookup counts as missing and the climb goes on. A dangling link is missing too, so
    // its own name lands in the unresolved rest, where the no-follow creation refuses it.
    while (!fs::exists(ancestor, error)) {
        // Stops the climb at the root or at an empty path, whose parent would be itself.
        if (!ancestor.has_relative_path()) return std::unexpected(CommandError::message("path has no resolvable absolute ancestor"));
        ancestor = ancestor.parent_path();
    }
    const fs::path canonical = fs::canonical(ancestor, error);
    if (error) {
        return std::unexpected(
            CommandError::message(fmt::format("cannot resolve {}: {}", path_text(ancestor), error_text(error))));
    }
    // A purely textual difference, taken against the ancestor as written and not its canonical
    // form, because only the former is a prefix of the path.
    const auto rest = path.lexically_relative(ancestor);
    if (rest.empty() || rest.native().starts_with("..")) {
        return std::unexpected(CommandError::message(fmt::format("cannot resolve candidate {}", path_text(path))));
    }
    fs::path resolved = canonical;
    for (const auto& component : rest) {
        // When the whole path exists the rest is ".", and skipping it leaves the canonical path
        // unchanged.
        if (component != ".") resolved /= component;
    }
    return resolved;
}

json::Value host_browse(const json::Value& payload) {
    std::string requested = payload_path(payload);
    // A missing or blank path starts the browsing at the root.
    if (util::trim_white_space(requested).empty()) requested.assign(1, '/');
    const auto valid = validate_host_path(requested);
    if (!valid) return host_error_json(valid.error().display());
    const auto resolved = resolve_host_path(*valid);
    if (!resolved) return host_error_json(resolved.error().display());
    // Judged before the existence check, so a denied path is answered with the policy's reason and
    // not with whether it exists.
    const auto resolved_verdict = judge(*resolved);
    if (resolved_verdict.kind == node::PathVerdict::Kind::Denied) return host_error_json(resolved_verdict.reason);

    std::error_code error;
    const fs::path canonical = fs::canonical(*valid, error);
    // A path that cannot be resolved is a normal answer here: the verdict tells the caller whether
    // host_mkdir would accept it.
    if (error) {
        json::Value reply = json::Value::object();
        reply["path"] = path_text(*resolved);
        reply["exists"] = false;
        reply["parent"] = parent_of(*resolved);
        reply["dirs"] = json::Value::array();
        reply["scope"] = host_scope_json();
        host_verdict_fields(reply, resolved_verdict);
        return reply;
    }
    // The path was resolved a second time, so this result gets its own verdict before the folder
    // is opened.
    const auto verdict = judge(canonical);
    if (verdict.kind == node::PathVerdict::Kind::Denied) return host_error_json(verdict.reason);
    fs::directory_iterator entries(canonical, error);
    if (error) return host_error_json(fmt::format("cannot read directory: {}", error_text(error)));

    std::vector<std::pair<std::string, json::Value>> dirs;
    // A read error part way ends the loop, and the folders gathered so far are still returned.
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const std::string name = path_text(entries->path().filename());
        // Dot folders are hidden, with .cache let through.
        if (name.starts_with('.') && name != ".cache") continue;
        std::error_code entry_error;
        // The entry is judged by where it leads, so a link into a denied tree is left out. The
        // reply pairs the link's own name with the target's path. The separate error variable lets
        // a dangling link be skipped without ending the listing.
        const fs::path target = fs::canonical(entries->path(), entry_error);
        if (entry_error || !fs::is_directory(target, entry_error)) continue;
        const auto entry_verdict = judge(target);
        if (entry_verdict.kind == node::PathVerdict::Kind::Denied) continue;
        json::Value entry = json::Value::object();
        entry["name"] = name;
        entry["path"] = path_text(target);
        host_verdict_fields(entry, entry_verdict);
        // A folder that cannot be opened stays in the list with a note, unlike a denied one, which
        // is dropped.
        if (!can_open_directory(target)) entry["error"] = "permission denied";
        dirs.emplace_back(name, std::move(entry));
    }
    // Orders by the bytes of the name, so "B" comes before "a"; names that are equal as text keep
    // the order in which they were read.
    std::ranges::stable_sort(dirs, {}, [](const auto& entry) -> const std::string& { return entry.first; });
    json::Value listed = json::Value::array();
    for (auto& [name, entry] : dirs) listed.push_back(std::move(entry));

    json::Value reply = json::Value::object();
    reply["path"] = path_text(canonical);
    reply["exists"] = true;
    reply["parent"] = parent_of(canonical);
    reply["dirs"] = std::move(listed);
    reply["scope"] = host_scope_json();
    host_verdict_fields(reply, verdict);
    return reply;
}

router::CommandResult host_mkdir(const json::Value& payload) {
    const auto valid = validate_host_path(payload_path(payload));
    if (!valid) return std::unexpected(valid.error());
    const auto resolved = resolve_host_path(*valid);
    if (!resolved) return std::unexpected(resolved.error());
    const auto verdict = judge(*resolved);
    // Traversable is refused as well: such a folder may be browsed through but is no place to
    // create in.
    if (verdict.kind != node::PathVerdict::Kind::Selectable) return std::unexpected(CommandError::message(verdict.reason));

    // The resolved path is created, not the one received: a link placed on
    // the way after the check is refused rather than followed.
    const auto created = create_without_following(*resolved);
    if (!created) {
        return std::unexpected(
            CommandError::message(fmt::format("cannot create {}: {}", path_text(*valid), error_text(created.error()))));
    }
    std::error_code error;
    // Resolves the path as received, to see where it leads now that the folders exist.
    const fs::path canonical = fs::canonical(*valid, error);
    if (error) {
        return std::unexpected(
            CommandError::message(fmt::format("created but cannot verify {}: {}", path_text(*valid), error_text(error))));
    }
    const auto final_verdict = judge(canonical);
    if (final_verdict.kind != node::PathVerdict::Kind::Selectable) {
        // Undoes just what this call made; folders that were already there are not in the list.
        remove_created(*created);
        return std::unexpected(CommandError::message(final_verdict.reason));
    }
    json::Value reply = json::Value::object();
    // Also the answer when the folder existed beforehand, in which case nothing was created.
    reply["ok"] = true;
    reply["path"] = path_text(canonical);
    reply["exists"] = true;
    return reply;
}

std::span<const std::string_view> HostModule::commands() const { return kHostCommands; }

router::CommandResult HostModule::handle_host_command(std::string_view type, const json::Value& payload) {
    if (type == "cmd:host_browse") return host_browse(payload);
    if (type == "cmd:host_mkdir") return host_mkdir(payload);
    return std::unexpected(CommandError::capability_unavailable(fmt::format("host owns no command {}", type)));
}

// The type and payload are taken by value, so the coroutine frame owns them for as long as it
// runs.
boost::asio::awaitable<router::CommandResult> HostModule::handle(std::string type, json::Value payload,
                                                                 const router::ModuleContext& /*context*/) {
    co_return handle_host_command(type, payload);
}

router::Capability HostModule::describe(const router::ModuleContext& /*context*/) const {
    // Under the process runtime the module reports itself unavailable, with the reason in the
    // detail text.
    if (node::engine_runtime_name() == "process") {
        return {.name = "host", .available = false, .detail = "host filesystem controls unavailable in process runtime"};
    }
    return {.name = "host",
            .available = true,
            .detail = fmt::format("fixed browse scope {}; system paths excluded", kHostScopeRoot)};
}

std::unique_ptr<router::Module> make_host_module() { return std::make_unique<HostModule>(); }

}  // namespace tamber_worker::hardware
