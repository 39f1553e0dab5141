// The ownership marker ".tmbr.lock" beside a repository directory: the worker
// staged, imported or seeded this model and may delete it again. Only its
// existence carries meaning inside the worker, and only beside a folder of
// the worker's user (another user can put a file under any name in a hub
// others may write); the content is a record for people and other tools:
//   {"repo":"org/name","revision":"…"|null,"node_id":"…","staged_at":1700000000,
//    "source":"upstream","by":"tamber-worker"}
// compact, no line end, no version field.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamber_worker::cache {

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
[[nodiscard]] std::uint64_t unix_now_secs();

// The marker's JSON text, stamped now. `source` is "extra", "copy", "origin",
// "peer", "upstream", "import", "selected-folder-import" or "seed".
[[nodiscard]] std::string lock_record_json(std::string_view repo_id, const std::optional<std::string>& revision,
                                           std::string_view node_id, std::string_view source);

// The repository at `repo_dir` is the worker's own: the folder (not a link)
// and the entry at the marker path are both the worker's user's, and the
// marker is present following links (a dangling link is absent, a directory
// present). A marker never makes another user's folder the worker's, and
// another user's marker never makes a folder the worker's.
[[nodiscard]] bool has_ownership_marker(const std::filesystem::path& repo_dir);

// Writes the marker whole beside the repository, as `write_ownership_marker_at`
// does from the hub folder (opened without following its last component).
[[nodiscard]] std::expected<void, std::string> write_ownership_marker(const std::filesystem::path& repo_dir,
                                                                      std::string_view record);

// The marker of the repository folder `dir_name` in the hub folder held open
// as `hub` (a hub others may write, such as a shared origin's): the name is
// free or holds a plain file, so a marker can go there. Nothing is written.
[[nodiscard]] std::expected<void, std::string> check_ownership_marker_place(int hub, std::string_view dir_name);

// Writes that marker whole through the hub's descriptor: a new file under a
// name chosen at random, synced, renamed over the marker's name, and found
// there afterwards. A folder or anything but a plain file at the name is
// refused; a link there is replaced, never written through.
[[nodiscard]] std::expected<void, std::string> write_ownership_marker_at(int hub, std::string_view dir_name,
                                                                         std::string_view record);

}  // namespace tamber_worker::cache
