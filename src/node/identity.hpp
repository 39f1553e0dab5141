// The identity directory: everything that makes this host a known worker (the
// enrollment record, the client key and certificate, the controller CA, the
// data gateway's key and certificate and the session tokens).
//
// There is no lock: every file is replaced whole by a rename, so a reader sees
// the old or the new content, never a part.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/worker_error.hpp"

namespace tamber_worker::node {

// TMBR_IDENTITY_DIR when set to valid UTF-8 (verbatim, not trimmed), else
// "/etc/tamber/identity". Evaluated on every call.
[[nodiscard]] std::filesystem::path identity_dir();

// "identity.json".
struct IdentityMeta {
    std::string worker_id;
    std::string org_id;
    std::string role;
    // Expiry of the client certificate, "YYYY-MM-DDTHH:MM:SS[.SSS]Z".
    std::string not_after;
    // Pin of the controller CA as enrollment saw it; connections compute the
    // pin from "ca.pem" instead.
    std::string spki_pin;
    // "wss://{host}:{port}/ws/worker".
    std::string controller_url;

    bool operator==(const IdentityMeta&) const = default;
};

// The record as written: the six keys in declaration order, indented by two
// spaces, no line end after the closing brace.
[[nodiscard]] std::string identity_meta_text(const IdentityMeta& meta);
// Strict reading: all six keys required and strings, a repeated key refused,
// other keys ignored, the positional array form accepted; the error text
// carries line and column.
[[nodiscard]] std::expected<IdentityMeta, std::string> parse_identity_meta(std::string_view text);

// What `load_identity` returns: the record and the three PEM texts as read.
struct WorkerIdentity {
    IdentityMeta meta;
    std::string key_pem;
    std::string cert_pem;
    std::string ca_pem;
};

// Reads the identity of `dir`. `NotEnrolled` only when "identity.json" does not
// exist; any other failure (unreadable record, damaged record, a missing or
// unreadable PEM file) is an `IdentityStore` error, so that a damaged store is
// never taken for an unenrolled host and overwritten. The four files are read
// beneath the folder as it was opened and judged from `/` once: one set.
[[nodiscard]] std::expected<WorkerIdentity, core::WorkerError> load_identity(const std::filesystem::path& dir);

// Replaces `target` whole with mode 0600: a hidden temporary file beside it
// (".{name}.{uuid}.tmp", created exclusively), synced, renamed over the
// target, then the directory synced, each step beneath the folder as it was
// opened and judged from `/` once. On failure the old file is untouched and
// no temporary file is left.
[[nodiscard]] std::expected<void, core::WorkerError> write_private_file(const std::filesystem::path& target,
                                                                  std::string_view bytes);

// The files an enrollment writes.
struct IdentityFiles {
    std::string key_pem;
    std::string cert_pem;
    std::string ca_pem;
    IdentityMeta meta;
};

// Writes a complete identity into `dir` (created with its parents; its mode set
// to 0700 where possible), replacing an existing one as a set: every new file
// is written and synced first, and only then are they moved into place, with
// "identity.json" last. A failure before that point leaves the old identity
// untouched; a failure while moving puts the old files back. "key.pem",
// "cert.pem" and "identity.json" get mode 0600, "ca.pem" (public) 0644. The
// folder is opened and judged from `/` once and every step is taken beneath
// that descriptor: the set lands whole in the folder judged, whatever its
// path leads to meanwhile.
[[nodiscard]] std::expected<void, core::WorkerError> write_identity_files(const std::filesystem::path& dir,
                                                                    const IdentityFiles& files);

// A fresh random UUID version 4, lower-case 8-4-4-4-12. Fails with
// `CertificateGeneration` "could not generate installation UUID" when the
// system's random source fails.
[[nodiscard]] std::expected<std::string, core::WorkerError> random_uuid_v4();

// A file written and synced under a hidden temporary name in a folder the
// caller holds, not yet in place. The caller renames or links it beneath that
// same folder, or removes it.
struct StagedFile {
    // The entry names in the folder: the hidden temporary, and the file's own.
    std::string temporary;
    std::string name;
    // The file as the caller named it, for messages.
    std::filesystem::path target;
};

// Creates ".{name}.{uuid}.tmp" exclusively with `mode` (set again explicitly,
// so the umask cannot narrow or widen it) beneath `folder`, the descriptor of
// the target's folder as it was opened and judged (node::open_trusted_folder_of),
// writes `bytes` and syncs them. The name is `target`'s last part ("file" when
// it has none). Nothing is left behind on failure.
[[nodiscard]] std::expected<StagedFile, core::WorkerError> stage_file(int folder, const std::filesystem::path& target,
                                                                std::string_view bytes, mode_t mode);

// Reads a whole file as text; invalid UTF-8 is an error ("stream did not
// contain valid UTF-8"). The error text is the I/O error's own, without a path.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

namespace identity_detail {
// Test seam: the Nth move into place of `write_identity_files` (counted from 1
// over all later calls) fails with EIO; 0 turns it off.
void fail_nth_identity_move(int n);
}  // namespace identity_detail

}  // namespace tamber_worker::node
