/*
 * Turns a folder of raw model files into a published repository in two passes. The hashing pass
 * lists the folder, reads each file through an open descriptor, and builds the manifest whose root
 * digest names the snapshot. The import pass takes that result, fills a staging directory by
 * copying, hard-linking or renaming, writes a verification marker and hands the staging over for
 * publication. The list of source files carries the state between the passes: the digest goes with
 * a copy, the recorded identity is compared again for a link or a move. Hashing must therefore
 * finish first.
 */
#include "model_import/private_import.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/staging_area.hpp"
#include "cache/tree_removal.hpp"
#include "model_import/fs_walk.hpp"
#include "model_import/plan.hpp"
#include "model_import/publish.hpp"
#include "model_import/source_reads.hpp"
#include "cache/weights_manifest.hpp"
#include "cache/weights_manifest.hpp"
#include "util/atomic_file.hpp"
#include "util/hashing.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::model_import {

namespace {

// The top of a signed 32-bit integer. A larger figure counts as not found, so the lookup goes on
// to its next key.
constexpr std::uint64_t kMaxArchitectureFigure = 2147483647;
// Up to this value a double holds whole numbers exactly, so a size within it survives a JSON
// reader that stores numbers as doubles.
constexpr std::uint64_t kProtocolLimit = 9007199254740991;  // 2^53 - 1
constexpr std::string_view kHashDetail = "hashing private model files";

// Keeps the status-change time as well as the modification time; the hashing pass compares both,
// the staging check leaves the former out.
FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size), info.st_mtim, info.st_ctim};
}

// Compares down to the nanosecond, so two writes within one second still differ where the file
// system records finer times.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Leaves `changed` out on purpose: adding a hard link alters the inode's link count and with it
// the status-change time, so a freshly linked file would otherwise look modified.
bool same_content_identity(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified);
}

// Reads a figure from a JSON integer or from decimal text, so 4096 and " +4096 " both give 4096.
// Zero, negatives, fractions such as 12.5 and text such as "12a" give nothing.
std::optional<std::uint64_t> figure_of(const json::Value& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // Signed values are tested while still signed; read as unsigned, -1 would wrap to
        // 18446744073709551615.
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 1) return std::nullopt;
        const auto figure = value.get<std::uint64_t>();
        if (figure >= 1 && figure <= kMaxArchitectureFigure) return figure;
        return std::nullopt;
    }
    if (value.is_string()) {
        std::string_view text = util::trim_white_space(value.get_ref<const std::string&>());
        // std::from_chars takes no leading plus, so one is dropped here. A second one, as in
        // "++8", fails the digit test below.
        if (text.starts_with('+')) text.remove_prefix(1);
        if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        std::uint64_t figure = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), figure);
        // Digits alone can still overflow 64 bits; twenty nines end here with an out-of-range
        // error.
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        if (figure >= 1 && figure <= kMaxArchitectureFigure) return figure;
    }
    return std::nullopt;
}

// A key that is present with an unusable value does not end the search: with the keys
// "hidden_size" and "n_embd", an object holding null for the first and 768 for the second gives
// 768. A null `object` gives nothing, which lets a caller pass no second object.
std::optional<std::uint64_t> lookup_in(const json::Value* object, std::span<const std::string_view> keys) {
    if (object == nullptr || !object->is_object()) return std::nullopt;
    for (const std::string_view key : keys) {
        const auto found = object->find(std::string(key));
        if (found == object->end()) continue;
        if (auto figure = figure_of(*found)) return figure;
    }
    return std::nullopt;
}

// Answers nothing on any failure, without saying which; the caller then leaves the architecture
// figures unset and goes on.
std::optional<json::Value> read_config(const fs::path& file, const TreeAccess& access, const SourceWait& wait) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the
    // regular-file test below then turns it away.
    auto opened = open_source(access, file, O_RDONLY | O_NONBLOCK, wait);
    if (!opened) return std::nullopt;
    auto status = opened->status();
    // The size is checked before anything is read, so the buffer never grows past
    // kConfigReadLimit.
    if (!status || !S_ISREG(status->st_mode) || static_cast<std::uintmax_t>(status->st_size) > kConfigReadLimit) {
        return std::nullopt;
    }
    std::string text;
    while (text.size() < static_cast<std::size_t>(status->st_size)) {
        auto read = opened->read(text.size(), static_cast<std::size_t>(status->st_size) - text.size());
        // A read may return fewer bytes than asked, hence the loop. An empty one before the
        // expected size means the file became shorter, and a cut-off text is dropped instead of
        // parsed.
        if (!read || read->empty()) return std::nullopt;
        text.append(reinterpret_cast<const char*>(read->data()), read->size());
    }
    auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

// Lays out what the repository needs besides its files: the metadata sidecar, refs/main and the
// parent folder of the snapshots. The snapshot folder itself is left to the caller, because a move
// renames the source folder to that name.
ImportResult<> write_private_repository_staging(const fs::path& staging, const cache::PrivateModelMetadata& metadata) {
    for (const fs::path& dir : {staging, staging / "refs", staging / "snapshots"}) {
        if (auto ensured = ensure_import_dir(dir); !ensured) return ensured;
    }
    const std::string text = json::dump_pretty(metadata.to_json());
    // The temporary name lies in the same directory as the final one, so the rename stays within
    // one file system and replaces the sidecar in a single step.
    const fs::path temporary = staging / ".tmbr-private.json.tmp";
    if (auto written = util::write_file_atomic(temporary, text); !written) {
        return std::unexpected(ModelImportError::io("write private model metadata: " + written.error().message()));
    }
    if (std::rename(temporary.c_str(), (staging / cache::kPrivateSidecarName).c_str()) != 0) {
        return std::unexpected(io_failure("publish private model metadata", errno));
    }
    // The ref holds the root digest, which is also the snapshot folder's name, so reading
    // refs/main leads to the snapshot. It comes from the metadata's copy of the manifest, which
    // must agree with the one the folder is named from.
    if (auto written = util::write_file_atomic(staging / "refs" / "main", metadata.manifest.root_sha256); !written) {
        return std::unexpected(ModelImportError::io("write private model revision: " + written.error().message()));
    }
    return {};
}

// The files into `snapshot` of the staging `staging`, copied (with their
// resume records beside the staging) or linked.
ImportResult<> materialise_private_files(const std::vector<PrivateSourceFile>& files, const fs::path& staging,
                                         const fs::path& snapshot, bool copy, const ImportOperation& operation,
                                         const ImportProgress& progress, std::uint64_t total,
                                         cache::DiskReservation* reservation) {
    if (auto ensured = ensure_import_dir(snapshot); !ensured) return ensured;
    for (const PrivateSourceFile& file : files) {
        // Counts 0 bytes, so the figures stay put; the point is the result, which can end the loop
        // before another file is begun.
        if (auto step = advance_import_progress(operation, progress, "materialising private model files", 0, total);
            !step) {
            return step;
        }
        const fs::path destination = snapshot / file.rel_path;
        if (auto parents = ensure_import_parent_dirs(snapshot, file.rel_path); !parents) return parents;
        if (copy) {
            // Linking passes no reservation because it writes no file data; a copy without one is
            // refused.
            if (reservation == nullptr) return std::unexpected(ModelImportError::rejected("copy has no disk reservation"));
            // `access` owns what the request below points to, so it has to stay alive until the
            // copy returns.
            auto access = operation.raw_file_access(file.source_path);
            if (!access) return std::unexpected(ModelImportError::changed(access.error()));
            const CopyRequest request{file.source_path,
                                      destination,
                                      file.size_bytes,
                                      "copying private model files",
                                      total,
                                      reservation,
                                      file.sha256,
                                      access->get(),
                                      import_resume_record_path(staging, file.rel_path)};
            if (auto copied = copy_import_file(request, operation, progress); !copied) return copied;
            continue;
        }
        // link(2) fails with EEXIST when the name is taken, so an entry left there by an earlier
        // attempt must go first.
        if (auto removed = remove_stale_import_entry(destination); !removed) return removed;
        // The source path is a link's resolved target, so the new name is a hard link to the file
        // that was hashed and not to a symlink. Across file systems link(2) fails with EXDEV, and
        // that is reported instead of falling back to a copy.
        if (::link(file.source_path.c_str(), destination.c_str()) != 0) {
            return std::unexpected(io_failure(fmt::format("hardlink {} without fallback", file.source_path.string()), errno));
        }
        // A link takes no time per byte, so the file's whole size is counted in one step.
        if (auto step = advance_import_progress(operation, progress, "linking private model files", file.size_bytes, total);
            !step) {
            return step;
        }
    }
    return {};
}

// A linked or moved file is the very file that was hashed only while its
// identity is unchanged; otherwise the verification marker would vouch for a
// digest the file no longer has.
ImportResult<> check_staged_identities(const std::vector<PrivateSourceFile>& files, const fs::path& snapshot) {
    for (const PrivateSourceFile& file : files) {
        auto status = target_status(snapshot / file.rel_path);
        // A staged file whose status cannot be read is treated like a changed one.
        if (!status || !same_content_identity(identity_of(*status), file.identity)) {
            return std::unexpected(ModelImportError::changed(
                fmt::format("{} changed while it was being imported; probe the folder again", file.rel_path)));
        }
    }
    return {};
}

}  // namespace

fs::path snapshot_dir(const fs::path& repo_dir, std::string_view revision) {
    return repo_dir / "snapshots" / std::string(revision);
}

// Appends to the one `files` vector through the whole recursion, building paths from the prefix:
// "a" and "b.bin" give "a/b.bin". `root` is passed down unchanged because links are held against
// the top folder, not the current one. After an error the vector holds a partial list.
ImportResult<> walk_private_model_tree(const fs::path& root, const fs::path& dir, const std::string& prefix,
                                       unsigned depth, std::vector<PrivateSourceFile>& files,
                                       bool& has_absolute_symlink) {
    // The top folder has depth 0. Links to directories are refused below, so a link cannot lead
    // the recursion in a circle.
    if (depth > kMaxSourceDepth) {
        return std::unexpected(
            ModelImportError::rejected(fmt::format("source tree exceeds the maximum depth of {}", kMaxSourceDepth)));
    }
    auto names = list_dir_names(dir, true);
    if (!names) return std::unexpected(io_failure("read private model folder", names.error().error));
    for (const std::string& name : *names) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        // The path becomes a string in the manifest's JSON, and JSON text is UTF-8.
        if (!util::is_valid_utf8(rel)) return std::unexpected(ModelImportError::rejected("private model path is not valid UTF-8"));
        if (auto valid = cache::check_relative_path(rel, "private model file path"); !valid) {
            return std::unexpected(ModelImportError::rejected(valid.error()));
        }
        // Tests the bare name at each level, so "sub/.tmbr.x" is refused just as ".tmbr.x" is.
        if (name.starts_with(".tmbr.")) {
            return std::unexpected(
                ModelImportError::rejected(fmt::format("private model source contains reserved Tamber entry {}", rel)));
        }
        const fs::path path = dir / name;
        // This must describe the entry itself and not what it points to, or the link branch below
        // could not be reached.
        auto status = entry_status(path);
        if (!status) return std::unexpected(io_failure("inspect private model entry", status.error()));
        if (S_ISDIR(status->st_mode)) {
            if (auto walked = walk_private_model_tree(root, path, rel, depth + 1, files, has_absolute_symlink);
                !walked) {
                return walked;
            }
        } else if (S_ISREG(status->st_mode)) {
            // The digest and the identity stay blank here; hash_private_model_task fills them from
            // the file it opens.
            files.push_back({rel, path, {}, static_cast<std::uint64_t>(status->st_size), {}});
        } else if (S_ISLNK(status->st_mode)) {
            auto target = link_target(path);
            // An absolute target still names the old place once the folder has moved, so the flag
            // bars Move. A target that cannot be read is counted as absolute too.
            if (!target || target->starts_with('/')) has_absolute_symlink = true;
            auto resolved = canonical_path(path);
            if (!resolved) return std::unexpected(io_failure("resolve private model symlink", resolved.error()));
            // The test uses the fully resolved path, since a relative target with ".." or a chain
            // of links can leave the folder as well: from /m/a, a link ending at /m/b/w.bin is
            // refused.
            if (!lies_within(*resolved, root)) {
                return std::unexpected(
                    ModelImportError::changed(fmt::format("private model symlink {} escapes its source", rel)));
            }
            auto resolved_status = target_status(*resolved);
            if (!resolved_status) {
                return std::unexpected(io_failure("inspect private model symlink target", resolved_status.error()));
            }
            if (!S_ISREG(resolved_status->st_mode)) {
                return std::unexpected(ModelImportError::rejected(
                    fmt::format("private model symlink {} does not target a regular file", rel)));
            }
            // Recorded under the link's own path but with the target's path and size. A 5 GB file
            // plus a link to it therefore gives two entries, hashed separately and adding 10 GB to
            // the total.
            files.push_back({rel, *resolved, {}, static_cast<std::uint64_t>(resolved_status->st_size), {}});
        } else {
            return std::unexpected(ModelImportError::rejected(fmt::format("unsupported private model entry {}", rel)));
        }
    }
    return {};
}

std::optional<std::uint64_t> lookup_architecture_value(const json::Value* first, const json::Value* second,
                                                       std::span<const std::string_view> keys) {
    // Any usable key in `first` beats the whole of `second`: "n_head" 12 in the first wins over
    // "num_attention_heads" 16 in the second.
    if (auto found = lookup_in(first, keys)) return found;
    return lookup_in(second, keys);
}

cache::PrivateModelArchitecture architecture_from_config(const json::Value& config) {
    const json::Value* nested = nullptr;
    // The first of these names that holds an object is taken, and the others are not looked at.
    for (const char* key : {"text_config", "llm_config", "language_config"}) {
        const auto found = config.find(key);
        if (found != config.end() && found->is_object()) {
            nested = &*found;
            break;
        }
    }
    const json::Value* first = nested != nullptr ? nested : &config;
    // With a nested section, the top level serves as the fallback for each figure separately, so
    // the figures of one model may come from both places.
    const json::Value* second = nested != nullptr ? &config : nullptr;
    using Keys = std::initializer_list<std::string_view>;
    // The span points into the braced list's array, which lives only for the call, so the lookup
    // must not keep it.
    auto lookup = [&](Keys keys) { return lookup_architecture_value(first, second, std::span(keys.begin(), keys.size())); };
    cache::PrivateModelArchitecture architecture;
    architecture.num_attention_heads = lookup({"num_attention_heads", "n_head", "num_heads"});
    architecture.num_key_value_heads = lookup({"num_key_value_heads", "num_kv_heads", "n_head_kv"});
    // A config without its own key/value count describes plain multi-head attention, with one
    // key/value head per attention head. If both are missing, both stay unset.
    if (!architecture.num_key_value_heads) architecture.num_key_value_heads = architecture.num_attention_heads;
    architecture.max_position_embeddings =
        lookup({"max_position_embeddings", "n_positions", "max_sequence_length", "seq_length", "n_ctx"});
    architecture.hidden_size = lookup({"hidden_size", "n_embd", "d_model"});
    architecture.num_hidden_layers = lookup({"num_hidden_layers", "n_layer", "num_layers"});
    return architecture;
}

// Lists, sorts and sizes the folder before hashing anything, then builds the manifest and the
// metadata from the digests. The first file that fails ends the pass, and no partial result is
// returned.
ImportResult<PrivateHashResult> hash_private_model_task(const ImportOperation& operation, const fs::path& source,
                                                        ImportProgress& progress) {
    progress.emit_detail(kHashDetail);
    PrivateHashResult result;
    // Listed as every walk of an import source is: ended by the operation's
    // cancel, the worker's shutdown, or a source that stops answering.
    using Listing = std::pair<std::vector<PrivateSourceFile>, bool>;
    // The job captures the path by value and fills a listing of its own, so it depends on none of
    // this call's locals.
    auto listed = walk_import_source<Listing>(operation, source, [source]() -> ImportResult<Listing> {
        Listing listing;
        if (auto walked = walk_private_model_tree(source, source, "", 0, listing.first, listing.second); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
        return listing;
    });
    if (!listed) return std::unexpected(std::move(listed.error()));
    result.files = std::move(listed->first);
    result.has_absolute_symlink = listed->second;
    // The manifest records follow this order, so it does not depend on how the folder happened to
    // be listed. Names compare as text: "model-10.bin" comes before "model-2.bin".
    std::ranges::stable_sort(result.files, {}, &PrivateSourceFile::rel_path);
    for (const PrivateSourceFile& file : result.files) {
        // The wrap-around test comes first, because a wrapped sum could be small enough to pass
        // the limit. Sizes come from the listing, so an oversized model is refused before any
        // hashing.
        if (__builtin_add_overflow(result.total_size, file.size_bytes, &result.total_size) ||
            result.total_size > kProtocolLimit) {
            return std::unexpected(ModelImportError::rejected("private model size exceeds the protocol limit"));
        }
    }
    // Directories are not recorded, so a folder holding nothing but empty subfolders is refused
    // here too.
    if (result.files.empty()) return std::unexpected(ModelImportError::rejected("raw model folder contains no files to import"));

    std::vector<protocol::ManifestFile> records;
    const SourceWait wait{[&operation] { return operation.cancelled(); }};
    // A source whose file system (or owner's process) stops answering ends
    // the hashing, as a cancel or a shutdown does.
    const auto source_failure = [&](std::string_view what, const std::string& shown, int error,
                                    const TreeAccess& by) -> ModelImportError {
        // Asked first, so that a read that ended because of a cancel is reported as the cancel and
        // not as an input/output error.
        if (operation.cancelled()) return ModelImportError::cancelled();
        return ModelImportError::io(fmt::format("{} {}: {}", what, shown, source_error_text(error, &by)));
    };
    for (PrivateSourceFile& file : result.files) {
        if (auto step = advance_import_progress(operation, progress, kHashDetail, 0, result.total_size); !step) {
            return std::unexpected(std::move(step.error()));
        }
        const std::string shown = file.source_path.string();
        // What is hashed is the file opened, judged by its descriptor (with
        // another user's rights for a source that user can change).
        auto file_access = operation.raw_file_access(file.source_path);
        if (!file_access) return std::unexpected(ModelImportError::changed(file_access.error()));
        // Refers into `file_access`, which must outlive the open and the error texts below.
        const TreeAccess& access = **file_access;
        auto opened = open_source(access, file.source_path, O_RDONLY | O_NONBLOCK, wait);
        if (!opened) {
            return std::unexpected(
                source_failure("open", shown + " for hashing" + access.rights_text(), opened.error(), access));
        }
        // From here to the end of the loop body `source` is the open file, hiding the parameter
        // that names the folder.
        SourceFile& source = *opened;
        auto before = source.status();
        if (!before) return std::unexpected(source_failure("inspect", shown + " before hashing", before.error(), access));
        // The total and the progress figures were summed from the listed sizes, so a file that no
        // longer has its listed size cannot be counted correctly.
        if (!S_ISREG(before->st_mode) || static_cast<std::uint64_t>(before->st_size) != file.size_bytes) {
            return std::unexpected(ModelImportError::changed(
                fmt::format("{} changed size before hashing; probe the folder again", shown)));
        }
        util::Sha256 hasher;
        // Reads until an empty read and not until the expected size. Bytes appended meanwhile are
        // hashed too, and the status taken afterwards then shows the change.
        for (std::uint64_t offset = 0;;) {
            if (auto step = advance_import_progress(operation, progress, kHashDetail, 0, result.total_size); !step) {
                return std::unexpected(std::move(step.error()));
            }
            auto read = source.read(offset, kSourceReadBytes);
            if (!read) return std::unexpected(source_failure("read", shown + " for hashing", read.error(), access));
            if (read->empty()) break;
            hasher.update(*read);
            offset += read->size();
            progress.advance(kHashDetail, read->size(), result.total_size);
        }
        auto after = source.status();
        if (!after) return std::unexpected(source_failure("inspect", shown + " after hashing", after.error(), access));
        const FileIdentity first = identity_of(*before);
        const FileIdentity second = identity_of(*after);
        // Here the status-change time counts as well: a program can set a modification time back
        // after writing, but not this one. Nothing in the import has linked or moved the file yet,
        // so a difference means someone else touched it.
        if (!same_content_identity(first, second) || !same_time(first.changed, second.changed)) {
            return std::unexpected(ModelImportError::changed(
                fmt::format("{} changed while it was being hashed; probe the folder again", shown)));
        }
        // Stored once both statuses agree, so the identity belongs to the bytes behind the digest
        // next to it.
        file.identity = first;
        file.sha256 = util::to_hex(hasher.finish());
        records.push_back({file.rel_path, file.sha256, file.size_bytes});
    }
    result.manifest.version = 1;
    result.manifest.files = std::move(records);
    result.manifest.total_size = result.total_size;
    // Computed after the last record is in, since it covers the whole list; it becomes the
    // revision and the snapshot folder's name.
    result.manifest.root_sha256 = protocol::manifest_root_sha256(result.manifest.files);

    // The config as hashed: the file it names (a link's target), with the same rights.
    const auto config_file = std::ranges::find(result.files, std::string("config.json"), &PrivateSourceFile::rel_path);
    // Matches the top-level config.json alone, not one in a subfolder. When it is absent, too
    // large or not a JSON object, the import goes on without architecture figures.
    if (config_file != result.files.end()) {
        if (auto access = operation.raw_file_access(config_file->source_path)) {
            if (auto config = read_config(config_file->source_path, **access, wait)) {
                result.metadata.architecture = architecture_from_config(*config);
            }
        }
    }
    const auto& slug = operation.request().slug;
    if (!slug) return std::unexpected(ModelImportError::rejected("private import lost its slug"));
    result.metadata.version = 1;
    // The slug "demo" gives the handle "tmbr/demo".
    result.metadata.handle = "tmbr/" + *slug;
    result.metadata.manifest = result.manifest;
    return result;
}

// Each mode fills the staging in its own way, then all three share the publication at the end.
// `hashed` must come from the same source folder, as its paths, sizes and identities are used
// without listing the folder again.
ImportResult<> import_private_model_task(const ImportOperation& operation, const PrivateHashResult& hashed,
                                         const fs::path& staging, const fs::path& destination,
                                         ImportProgress& progress) {
    using protocol::ImportMode;
    const ImportMode mode = operation.mode();
    const std::string& root = hashed.manifest.root_sha256;
    const fs::path staged_snapshot = snapshot_dir(staging, root);
    const fs::path source(operation.request().path);

    if (mode == ImportMode::Copy) {
        progress.reset("copying private model files");
        // Unlike the other two modes, a copy does not reset the staging here, and the resume sizes
        // read below count bytes already staged.
        if (auto created = create_import_staging(operation, staging, root); !created) return created;
        if (auto written = write_private_repository_staging(staging, hashed.metadata); !written) return written;
        std::uint64_t resumed = 0;
        for (const PrivateSourceFile& file : hashed.files) {
            // Files up to kRecopiedFileBytes count as nothing kept. The minimum stops a staged
            // file longer than its source from being credited with more than the source's size.
            const auto kept =
                file.size_bytes > kRecopiedFileBytes
                    ? std::min(file.size_bytes, staged_file_resume_size(staged_snapshot, file.rel_path).value_or(0))
                    : 0;
            if (__builtin_add_overflow(resumed, kept, &resumed)) {
                return std::unexpected(ModelImportError::rejected("private copy progress overflow"));
            }
        }
        // Reserves just what is still to be written: of 12 GB with 5 GB kept, 7 GB. With
        // everything kept it asks for 0.
        auto reservation = cache::DiskReservation::reserve(
            staging, hashed.total_size > resumed ? hashed.total_size - resumed : 0);
        if (!reservation) return std::unexpected(ModelImportError::io(reservation.error().display()));
        if (auto copied = materialise_private_files(hashed.files, staging, staged_snapshot, true, operation, progress,
                                                    hashed.total_size, &*reservation);
            !copied) {
            return copied;
        }
        auto identity = import_staging_identity_path(staging);
        if (!identity) return std::unexpected(std::move(identity.error()));
        // Reached once all files are copied, so a copy that fails earlier leaves this file in
        // place. A file already gone is no failure.
        if (::unlink(identity->c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(io_failure("remove import staging identity", errno));
        }
    } else if (mode == ImportMode::Link) {
        progress.reset("linking private model files");
        if (auto reset = reset_import_staging(operation, staging); !reset) return reset;
        // Linking stores no second copy of the data, so no bytes are asked for, yet a refused
        // reservation still ends the import.
        auto reservation = cache::DiskReservation::reserve(staging, 0);
        if (!reservation) return std::unexpected(ModelImportError::io(reservation.error().display()));
        if (auto written = write_private_repository_staging(staging, hashed.metadata); !written) return written;
        if (auto linked = materialise_private_files(hashed.files, staging, staged_snapshot, false, operation, progress,
                                                    hashed.total_size, nullptr);
            !linked) {
            return linked;
        }
        if (auto same = check_staged_identities(hashed.files, staged_snapshot); !same) return same;
    } else {
        constexpr std::string_view kDetail = "moving private model folder";
        progress.reset(kDetail);
        // Tested before the staging is reset, so this refusal leaves both the source and the
        // staging as they were.
        if (hashed.has_absolute_symlink) {
            return std::unexpected(ModelImportError::rejected(
                "raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy"));
        }
        if (auto reset = reset_import_staging(operation, staging); !reset) return reset;
        auto reservation = cache::DiskReservation::reserve(staging, 0);
        if (!reservation) return std::unexpected(ModelImportError::io(reservation.error().display()));
        // Must come before the rename, because it creates the "snapshots" folder that the source
        // is moved into.
        if (auto written = write_private_repository_staging(staging, hashed.metadata); !written) return written;
        // The last point at which a stop leaves the source folder where it was.
        if (auto step = advance_import_progress(operation, progress, kDetail, 0, hashed.total_size); !step) return step;
        // One rename(2) takes the whole tree, so the source folder itself becomes the snapshot. It
        // fails with EXDEV across file systems, and no copy is tried instead.
        if (std::rename(source.c_str(), staged_snapshot.c_str()) != 0) {
            return std::unexpected(io_failure("move private model folder", errno));
        }
        progress.advance(kDetail, hashed.total_size, hashed.total_size);
    }

    // The marker goes beside the name in the hub held since the start.
    auto area = import_staging_area(operation);
    if (!area) return std::unexpected(std::move(area.error()));
    const std::string name = destination.filename().string();
    // Check, marker and publication are gathered into one result, so that a failure of any of them
    // reaches the same cleanup below.
    auto publication = [&]() -> ImportResult<> {
        // A copied file is a new inode with a different identity, so the comparison fits only
        // linked and moved files. It runs right before the marker, which vouches for the digests.
        if (mode != ImportMode::Copy) {
            if (auto same = check_staged_identities(hashed.files, staged_snapshot); !same) return same;
        }
        if (auto marked = cache::write_verification_marker_at((*area)->hub_fd(), name, staged_snapshot,
                                                                 hashed.manifest, operation.context().node_id);
            !marked) {
            return std::unexpected(ModelImportError::weights(marked.error()));
        }
        PublishRequest request{staging,    destination, hashed.metadata.handle, root, operation.context().node_id,
                               "import",   mode != ImportMode::Move};
        // After a move the staged snapshot is the user's own folder and not a second copy, and the
        // publication is told so.
        request.staging_holds_source = mode == ImportMode::Move;
        request.is_private = true;
        request.size_bytes = hashed.total_size;
        return publish_imported_repository(request, operation);
    }();
    if (publication) return publication;

    // A marker must not stay behind under this name when the publication it was written for has
    // failed.
    cache::remove_verification_marker_at((*area)->hub_fd(), name);
    // Copy and Link left the source folder in place, so there is nothing to put back, and their
    // staging stays.
    if (mode != ImportMode::Move) return publication;
    // Kept as the start of any later message, so a failed cleanup does not hide why the
    // publication failed.
    std::string text = publication.error().display();
    if (entry_status(staged_snapshot) && !entry_status(source)) {
        // When the folder cannot be renamed back, the function returns before the removal below,
        // and the staging still holds the files.
        if (std::rename(staged_snapshot.c_str(), source.c_str()) != 0) {
            return std::unexpected(ModelImportError::io(
                fmt::format("{}; restore private source after failed publication: {}", text, system_text(errno))));
        }
    }
    if (entry_status(staging)) {
        auto staged = staging_name_in(**area, staging);
        if (!staged) return std::unexpected(std::move(staged.error()));
        if (auto removed = (*area)->remove(*staged); !removed) {
            return std::unexpected(ModelImportError::io(
                fmt::format("{}; remove failed private import staging: {}", text, removed.error().display())));
        }
    }
    // The publication's error is returned even when the cleanup went well, since the model was not
    // imported.
    return publication;
}

}  // namespace tamber_worker::model_import
