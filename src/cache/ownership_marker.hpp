// The ownership marker ".tmbr.lock" beside a repository directory: the worker
// staged, imported or seeded this model and may delete it again. Only its
// presence carries meaning inside the worker, and only as the worker writes
// it: a plain file of the worker's user beside a folder of the worker's user
// (another user can put any entry under any name in a hub others may write,
// and root can be led through a link to its own files). Every question of
// ownership goes through `workers_marker_at`; the content is a record for
// people and other tools:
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

// The one rule of the marker: the entry at the marker's name beside the
// repository folder `dir_name` of the hub folder held open as `hub` is the
// worker's marker, read without following a link: a plain file (a link, a
// folder or anything else is none, whoever owns it) of the worker's user
// (`workers_entry_in`) with no other name (a hard link to another of the
// worker's files is not one the worker wrote). It says nothing of the folder:
// the folder is judged on its own (`Repository::open`), and a marker never
// makes another user's folder the worker's.
[[nodiscard]] bool workers_marker_at(int hub, std::string_view dir_name);

// The repository at `repo_dir` is the worker's own: the folder (not a link)
// is the worker's user's (`Repository::open`) and its marker is the worker's
// (`workers_marker_at`).
[[nodiscard]] bool has_ownership_marker(const std::filesystem::path& repo_dir);

// Removes the marker beside `dir_name` in the hub folder `hub` when it is the
// worker's (`workers_marker_at`); another user's entry under the name is left
// there. Errors are ignored.
void remove_workers_marker_at(int hub, std::string_view dir_name);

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
