// The write side of the libnfs session: CREATE, WRITE, COMMIT, MKDIR,
// SYMLINK, RENAME, REMOVE, RMDIR, FSSTAT and the recursive removal.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "nfs/libnfs_session.hpp"
#include "nfs/rpc_connection.hpp"

namespace tamber_worker::nfs {

namespace {

// The modes of what the worker makes in the origin: readable by every reader.
constexpr std::uint32_t kNewFolderMode = 0755;
constexpr std::uint32_t kNewFileMode = 0644;

}  // namespace

namespace {

// Directories nested deeper than this below a removed name are taken for a
// cycle the server reports, not for a real tree.
constexpr std::uint32_t kRemoveDepthLimit = 64;
// A write loop restarts a file at most this often after a server restart.
constexpr int kWriteRestarts = 3;

}  // namespace

// FSSTAT reports on the file system its handle lies on, so the figures cover that whole file
// system and not just what lies below root_.
asio::awaitable<NfsResult<NfsSpace>> LibnfsSession::fsstat() {
    // The server's status travels beside the value, which keeps two failures apart: an error from
    // run_call is passed on as it stands, while a status other than NFS3_OK is turned into a text
    // here.
    struct SpaceReply {
        int status = NFS3_OK;
        NfsSpace space;
    };
    // The shape of each RPC method below: the first lambda fills the arguments and starts the
    // call, the second copies what is needed out of the decoded reply. Code after the await works
    // on that copy alone and never reaches back into libnfs's memory.
    auto reply = co_await run_call<SpaceReply>(
        *connection_, "fsstat",
        [this](rpc_context* rpc, rpc_cb callback, void* box) {
            FSSTAT3args args{};
            args.fsroot = wire_handle(root_);
            return rpc_nfs3_fsstat_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<FSSTAT3res*>(data);
            SpaceReply copied{.status = static_cast<int>(result->status), .space = {}};
            // The reply is a union whose resok arm is filled only on NFS3_OK, so it must not be
            // read before the status is checked.
            if (result->status == NFS3_OK) {
                copied.space.total_bytes = result->FSSTAT3res_u.resok.tbytes;
                // abytes is the space this caller may use, which can be less than the file
                // system's free space (fbytes) when the server holds some in reserve.
                copied.space.free_bytes = result->FSSTAT3res_u.resok.abytes;
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin fsstat: {}", nfs_status_name(reply->status)));
    co_return reply->space;
}

// Returns the handle of the file under `name`, made now or already there. With `truncate` the size
// is set to 0 in the same call; without it no size is sent. The arguments are held by reference
// across the awaits, so the caller must keep them alive until the result is in.
asio::awaitable<NfsResult<NfsFileHandle>> LibnfsSession::create(const NfsFileHandle& directory,
                                                                const std::string& name, bool truncate) {
    auto reply = co_await run_call<HandleReply>(
        *connection_, "create",
        [&directory, &name, truncate](rpc_context* rpc, rpc_cb callback, void* box) {
            CREATE3args args{};
            args.where.dir = wire_handle(directory);
            args.where.name = const_cast<char*>(name.c_str());
            // UNCHECKED makes an existing file of that name a success instead of an error.
            // write_file depends on this: it replaces existing files, and it calls create again
            // for the same name on a restart.
            args.how.mode = UNCHECKED;
            // A mode is always given: a server that squashes root makes the
            // file another user's, who must still be able to read it.
            args.how.createhow3_u.obj_attributes =
                truncate ? attributes_to_set(std::uint64_t{0}, kNewFileMode) : attributes_to_set(std::nullopt, kNewFileMode);
            return rpc_nfs3_create_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<CREATE3res*>(data);
            HandleReply copied{.status = static_cast<int>(result->status), .handle = {}, .attributes = {}};
            // NFSv3 lets a server report success without sending the new handle. The handle then
            // stays empty and the lookup after the call fetches it.
            if (result->status == NFS3_OK && result->CREATE3res_u.resok.obj.handle_follows != 0) {
                copied.handle = handle_of(result->CREATE3res_u.resok.obj.post_op_fh3_u.handle);
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(fmt::format("nfs origin create {}: {}", name, nfs_status_name(reply->status)));
    }
    if (reply->handle) co_return std::move(*reply->handle);
    // Reached only when the file was created but no handle came back. The name is looked up once,
    // and if it is not found either, the call fails, since the caller could not write without a
    // handle.
    auto found = co_await lookup(directory, name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(fmt::format("nfs origin create {}: no handle returned", name));
    co_return std::move((*found)->handle);
}

// Makes one folder and returns its handle. Unlike create, a name that already exists is an error,
// because the server answers MKDIR with NFS3ERR_EXIST and no status but NFS3_OK is accepted here.
asio::awaitable<NfsResult<NfsFileHandle>> LibnfsSession::mkdir(const NfsFileHandle& directory, const std::string& name) {
    auto reply = co_await run_call<HandleReply>(
        *connection_, "mkdir",
        [&directory, &name](rpc_context* rpc, rpc_cb callback, void* box) {
            MKDIR3args args{};
            args.where.dir = wire_handle(directory);
            args.where.name = const_cast<char*>(name.c_str());
            // Without a mode the server may make a folder no one but root can
            // enter, which fails every step after it on an export that squashes root.
            args.attributes = attributes_to_set(std::nullopt, kNewFolderMode);
            return rpc_nfs3_mkdir_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<MKDIR3res*>(data);
            HandleReply copied{.status = static_cast<int>(result->status), .handle = {}, .attributes = {}};
            // As in create, the handle is optional in a successful reply and must be tested before
            // it is read.
            if (result->status == NFS3_OK && result->MKDIR3res_u.resok.obj.handle_follows != 0) {
                copied.handle = handle_of(result->MKDIR3res_u.resok.obj.post_op_fh3_u.handle);
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(fmt::format("nfs origin mkdir {}: {}", name, nfs_status_name(reply->status)));
    }
    if (reply->handle) co_return std::move(*reply->handle);
    // A second round trip, made only when the reply carried no handle.
    auto found = co_await lookup(directory, name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(fmt::format("nfs origin mkdir {}: no handle returned", name));
    co_return std::move((*found)->handle);
}

// Sends one WRITE and reports what the server did with it, which may be less than was asked: the
// count can be short and the data may still be uncommitted. Callers that need all bytes stored go
// through write_all, which handles both cases. `data` is a view, so its bytes must outlive the
// await.
asio::awaitable<NfsResult<NfsWriteReply>> LibnfsSession::write(const NfsFileHandle& file, std::uint64_t offset,
                                                               std::string_view data) {
    struct WriteReply {
        int status = NFS3_OK;
        NfsWriteReply reply;
    };
    auto reply = co_await run_call<WriteReply>(
        *connection_, "write",
        [&file, offset, data](rpc_context* rpc, rpc_cb callback, void* box) {
            WRITE3args args{};
            args.file = wire_handle(file);
            args.offset = offset;
            // The wire count has 32 bits, so `data` must be smaller than 4 GiB. write_all keeps to
            // this by sending no more than write_size_ bytes at a time.
            args.count = static_cast<count3>(data.size());
            // Asks the server to have data and metadata on stable storage before it replies, which
            // normally spares the COMMIT.
            args.stable = FILE_SYNC;
            args.data.data_len = static_cast<u_int>(data.size());
            args.data.data_val = const_cast<char*>(data.data());
            return rpc_nfs3_write_async(rpc, callback, &args, box);
        },
        [](void* reply_data) {
            const auto* result = static_cast<WRITE3res*>(reply_data);
            WriteReply copied{.status = static_cast<int>(result->status), .reply = {}};
            if (result->status == NFS3_OK) {
                const WRITE3resok& ok = result->WRITE3res_u.resok;
                copied.reply.count = ok.count;
                // The level the server says it reached, not the one asked for. Anything weaker
                // than FILE_SYNC counts as uncommitted, so DATA_SYNC also leads to a COMMIT in
                // write_all.
                copied.reply.file_sync = ok.committed == FILE_SYNC;
                copied.reply.verifier = verifier_of(ok.verf);
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin write: {}", nfs_status_name(reply->status)));
    co_return reply->reply;
}

// Has the server flush the file and returns its write verifier. Success alone does not prove that
// earlier writes survived: the caller must compare the verifier with the one its WRITE returned.
asio::awaitable<NfsResult<NfsVerifier>> LibnfsSession::commit(const NfsFileHandle& file) {
    struct CommitReply {
        int status = NFS3_OK;
        NfsVerifier verifier{};
    };
    auto reply = co_await run_call<CommitReply>(
        *connection_, "commit",
        [&file](rpc_context* rpc, rpc_cb callback, void* box) {
            COMMIT3args args{};
            args.file = wire_handle(file);
            // Offset 0 with count 0 means from the start to the end of the file, so the commit
            // covers every write made to it, not just the last piece.
            args.offset = 0;
            args.count = 0;
            return rpc_nfs3_commit_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<COMMIT3res*>(data);
            CommitReply copied{.status = static_cast<int>(result->status)};
            if (result->status == NFS3_OK) copied.verifier = verifier_of(result->COMMIT3res_u.resok.verf);
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin commit: {}", nfs_status_name(reply->status)));
    co_return reply->verifier;
}

// Writes `data` at `base` in pieces, each one stable before the next is sent. With a write size of
// 4 and 10 bytes, the pieces are 4, 4 and 2; if the server takes only 3 of the first, the next
// piece starts at base + 3. Empty data sends nothing and counts as stored. On an error or a
// changed verifier, the pieces written before it stay in the file.
asio::awaitable<NfsResult<NfsWriteOutcome>> LibnfsSession::write_all(const NfsFileHandle& file, std::uint64_t base,
                                                                    std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        // The last piece is cut to what is left, so substr never reaches past the end of the data.
        const std::size_t piece = std::min<std::size_t>(write_size_, data.size() - written);
        auto reply = co_await write(file, base + written, data.substr(written, piece));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        // Without this check, a server that keeps accepting nothing would hold the loop here
        // forever, as `written` would not move.
        if (reply->count == 0) co_return std::unexpected("nfs origin write: server accepted zero bytes");
        // A count above what was sent would move `written` over bytes that never left the worker,
        // and the file would be reported as stored with a hole in it.
        if (reply->count > piece) {
            co_return std::unexpected(
                fmt::format("nfs origin write: server accepted {} bytes of {} sent", reply->count, piece));
        }
        // Advances by what the server took, not by the piece sent, so the rest of a short write
        // goes out again in the next round.
        written += reply->count;
        // Since write asks for FILE_SYNC, this runs only when the server reports a weaker level.
        // Committing before the next piece means that a changed verifier puts only the current
        // piece in doubt.
        if (!reply->file_sync) {
            auto committed = co_await commit(file);
            if (!committed) co_return std::unexpected(std::move(committed.error()));
            // A verifier that changed between the WRITE and its COMMIT means
            // the server restarted and may have dropped the uncommitted data.
            if (*committed != reply->verifier) co_return NfsWriteOutcome::verifier_changed;
        }
    }
    co_return NfsWriteOutcome::stored;
}

// Replaces the file's content, starting over from an empty file whenever write_all reports a
// changed verifier. The replacement is not atomic: readers can see the file empty or partly
// written, and an error leaves it that way. Errors other than a changed verifier end the call at
// once.
asio::awaitable<NfsResult<void>> LibnfsSession::write_file(const NfsFileHandle& directory, const std::string& name,
                                                           const std::string& bytes) {
    for (int attempt = 0;; ++attempt) {
        // The whole file is replaced: an existing, longer file is cut first.
        auto handle = co_await create(directory, name, true);
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        auto outcome = co_await write_all(*handle, 0, bytes);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (*outcome == NfsWriteOutcome::stored) co_return NfsResult<void>{};
        // `attempt` counts from 0, so with a limit of 3 the attempts 0 and 1 may be followed by
        // another, and attempt 2 ends in the error: three full writes at most.
        if (attempt + 1 >= kWriteRestarts) {
            co_return std::unexpected(fmt::format("nfs origin write: the server kept restarting while {} was written", name));
        }
    }
}

// Writes into an existing file without cutting it or touching the bytes outside the range. Unlike
// write_file it does not start over: a changed verifier becomes an error, and the caller decides
// whether to send the range again.
asio::awaitable<NfsResult<void>> LibnfsSession::write_at(const NfsFileHandle& file, std::uint64_t offset,
                                                         const std::string& bytes) {
    auto outcome = co_await write_all(file, offset, bytes);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (*outcome == NfsWriteOutcome::verifier_changed) {
        co_return std::unexpected("nfs origin write: the server restarted before the data was committed");
    }
    co_return NfsResult<void>{};
}

// Makes a link holding `target` exactly as given; the text is neither resolved nor checked for
// existence. A name that is already taken is an error.
asio::awaitable<NfsResult<void>> LibnfsSession::symlink(const NfsFileHandle& directory, const std::string& name,
                                                        const std::string& target) {
    auto reply = co_await run_call<StatusReply>(
        *connection_, "symlink",
        [&directory, &name, &target](rpc_context* rpc, rpc_cb callback, void* box) {
            SYMLINK3args args{};
            args.where.dir = wire_handle(directory);
            args.where.name = const_cast<char*>(name.c_str());
            // No size or mode is passed, unlike in create and mkdir: the permissions that matter
            // are those of the file the link leads to.
            args.symlink.symlink_attributes = attributes_to_set();
            args.symlink.symlink_data = const_cast<char*>(target.c_str());
            return rpc_nfs3_symlink_async(rpc, callback, &args, box);
        },
        [](void* data) { return StatusReply{static_cast<int>(static_cast<SYMLINK3res*>(data)->status)}; });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(fmt::format("nfs origin symlink {}: {}", name, nfs_status_name(reply->status)));
    }
    co_return NfsResult<void>{};
}

// A move whose two directories are the same.
asio::awaitable<NfsResult<void>> LibnfsSession::rename(const NfsFileHandle& directory, const std::string& from,
                                                       const std::string& to) {
    co_return co_await move(directory, from, directory, to);
}

// One RENAME call, so the server does the step as a whole and there is no copy to fall back on:
// directories on different file systems make it fail with the server's status. A missing `from` is
// an error too, in contrast to remove and rmdir.
asio::awaitable<NfsResult<void>> LibnfsSession::move(const NfsFileHandle& from_directory, const std::string& from,
                                                     const NfsFileHandle& to_directory, const std::string& to) {
    auto reply = co_await run_call<StatusReply>(
        *connection_, "rename",
        [&from_directory, &to_directory, &from, &to](rpc_context* rpc, rpc_cb callback, void* box) {
            RENAME3args args{};
            args.from.dir = wire_handle(from_directory);
            args.from.name = const_cast<char*>(from.c_str());
            args.to.dir = wire_handle(to_directory);
            args.to.name = const_cast<char*>(to.c_str());
            return rpc_nfs3_rename_async(rpc, callback, &args, box);
        },
        [](void* data) { return StatusReply{static_cast<int>(static_cast<RENAME3res*>(data)->status)}; });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(
            fmt::format("nfs origin rename {} → {}: {}", from, to, nfs_status_name(reply->status)));
    }
    co_return NfsResult<void>{};
}

// Removes one entry that is not a directory; a symbolic link goes itself, not its target.
asio::awaitable<NfsResult<void>> LibnfsSession::remove(const NfsFileHandle& directory, const std::string& name) {
    auto reply = co_await run_call<StatusReply>(
        *connection_, "remove",
        [&directory, &name](rpc_context* rpc, rpc_cb callback, void* box) {
            REMOVE3args args{};
            args.object.dir = wire_handle(directory);
            args.object.name = const_cast<char*>(name.c_str());
            return rpc_nfs3_remove_async(rpc, callback, &args, box);
        },
        [](void* data) { return StatusReply{static_cast<int>(static_cast<REMOVE3res*>(data)->status)}; });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A name that is already gone is the wanted end state. This lets a removal be repeated after a
    // failure, and lets remove_tree_level carry on when another client deleted an entry after it
    // was listed.
    if (reply->status != NFS3_OK && reply->status != NFS3ERR_NOENT) {
        co_return std::unexpected(fmt::format("nfs origin remove {}: {}", name, nfs_status_name(reply->status)));
    }
    co_return NfsResult<void>{};
}

// Removes an empty directory. One that still has entries is refused by the server and comes back
// as an error; one that is already gone is a success, as in remove.
asio::awaitable<NfsResult<void>> LibnfsSession::rmdir(const NfsFileHandle& directory, const std::string& name) {
    auto reply = co_await run_call<StatusReply>(
        *connection_, "rmdir",
        [&directory, &name](rpc_context* rpc, rpc_cb callback, void* box) {
            RMDIR3args args{};
            args.object.dir = wire_handle(directory);
            args.object.name = const_cast<char*>(name.c_str());
            return rpc_nfs3_rmdir_async(rpc, callback, &args, box);
        },
        [](void* data) { return StatusReply{static_cast<int>(static_cast<RMDIR3res*>(data)->status)}; });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK && reply->status != NFS3ERR_NOENT) {
        co_return std::unexpected(fmt::format("nfs origin rmdir {}: {}", name, nfs_status_name(reply->status)));
    }
    co_return NfsResult<void>{};
}

// Starts the walk at depth 0, the level of the named entry itself. A name that is not a directory
// is removed as a single file.
asio::awaitable<NfsResult<void>> LibnfsSession::remove_tree(const NfsFileHandle& directory, const std::string& name) {
    co_return co_await remove_tree_level(directory, name, 0);
}

// Removes depth first, as RMDIR takes only empty directories. For a directory a holding b/c and d,
// where b is listed first, the order is c, b, d, a. The first error ends the walk and leaves the
// rest in place; calling again goes on with what is left.
asio::awaitable<NfsResult<void>> LibnfsSession::remove_tree_level(const NfsFileHandle& directory,
                                                                  const std::string& name, std::uint32_t depth) {
    // Depths 0 to 64 are worked on and 65 fails, before anything at that level is looked up or
    // removed. Entries removed earlier in the walk stay removed.
    if (depth > kRemoveDepthLimit) co_return std::unexpected("nfs origin: tree too deep to remove");
    auto found = co_await lookup(directory, name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // An absent name is a success, so removing a tree twice is no error.
    if (!*found) co_return NfsResult<void>{};
    // Refers into `found`, which lives in the coroutine's frame, so the handle stays valid across
    // the awaits below.
    const NfsFound& object = **found;
    // Only an object known to be a directory is entered. A symbolic link is therefore removed as
    // an entry and never followed out of the tree, and an object without attributes is handled as
    // a file.
    if (!object.attributes || !object.attributes->is(NfsEntryKind::directory)) {
        co_return co_await remove(directory, name);
    }
    // The whole listing is read before the first removal, so deleting entries cannot disturb a
    // directory read still in progress.
    auto entries = co_await read_dir_all(object.handle);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const NfsDirEntry& entry : *entries) {
        // Decided from the attributes sent with the listing, which may be absent; an entry without
        // them goes to remove. For a directory, the recursive call looks the name up again and so
        // goes by its current type.
        const bool is_directory = entry.attributes && entry.attributes->is(NfsEntryKind::directory);
        NfsResult<void> removed;
        if (is_directory) {
            removed = co_await remove_tree_level(object.handle, entry.name, depth + 1);
        } else {
            removed = co_await remove(object.handle, entry.name);
        }
        if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    // Comes last, when each listed entry is gone. An entry another client added after the listing
    // makes the server refuse, and that error is returned instead of the new entry being deleted.
    co_return co_await rmdir(directory, name);
}

}  // namespace tamber_worker::nfs
