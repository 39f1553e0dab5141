/*
 * Answers MOUNT and NFSv3 calls on a loopback socket from tables that a test fills in. One thread
 * polls the listener, a wake pipe and the client connections; libnfs decodes a call and runs its
 * handler on that thread. Handlers reach the server through a process-wide pointer, so one server
 * can exist at a time. A mutex guards the scripts, tables and call log, which the test's thread
 * sets and reads while the server runs. No file system stands behind the replies: written data is
 * dropped, and creating or removing a name changes no table.
 */
#include "support/scripted_nfs_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <stdexcept>

#include <nfsc/libnfs-zdr.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>

namespace tamber_worker::testing {

struct ScriptedNfsServer::State {
    mutable std::mutex mutex;
    std::function<WriteReply(std::size_t, std::uint64_t, std::uint32_t)> write_script;
    std::function<std::array<char, 8>(std::size_t)> commit_script;
    std::uint32_t write_max = 65536;
    std::map<std::string, std::vector<Entry>> directories;
    // Keyed by entry name, while the two maps around it are keyed by file handle.
    std::map<std::string, std::pair<std::string, std::optional<nfs::NfsAttributes>>> objects;
    std::map<std::string, nfs::NfsAttributes> attributes;
    bool stalled = false;
    std::optional<std::pair<std::string, bool>> endless;  // directory handle, dot pages
    std::vector<Call> calls;
};

namespace {

// The handlers of libnfs's server side get no user pointer: the one server
// of the process is reached through this.
std::mutex g_server_mutex;
// Set before the serving thread starts and cleared after it has ended, so handlers can use it
// without taking g_server_mutex.
ScriptedNfsServer::State* g_state = nullptr;

ScriptedNfsServer::State& state() { return *g_state; }

// Handles are counted bytes without a terminator, so the length has to be passed.
std::string handle_text(const nfs_fh3& handle) { return {handle.data.data_val, handle.data.data_len}; }

// The result borrows the string's bytes. The string must outlive the reply call that encodes it,
// which is why callers keep handles in locals of the whole handler.
nfs_fh3 wire(const std::string& handle) {
    nfs_fh3 fh{};
    fh.data.data_len = static_cast<u_int>(handle.size());
    fh.data.data_val = const_cast<char*>(handle.data());
    return fh;
}

fattr3 attributes_of(const nfs::NfsAttributes& attributes) {
    fattr3 out{};
    // `kind` uses the protocol's own numbering, where 1 is a regular file and 2 a directory.
    out.type = static_cast<ftype3>(attributes.kind);
    out.mode = 0755;
    out.nlink = 1;
    out.size = attributes.size;
    out.used = attributes.size;
    return out;
}

// Decoded arguments are not always aligned for their type: copied out first.
template <class Args>
Args args_of(const rpc_msg* call) {
    // A shallow copy: names and handles inside still point into the decoded call, so handlers copy
    // what they keep into strings.
    Args args;
    std::memcpy(static_cast<void*>(&args), call->body.cbody.args, sizeof args);
    return args;
}

// Logs a call for `calls()`. `name` is the handle for GETATTR and READDIRPLUS and the entry name
// for LOOKUP, CREATE, REMOVE and RMDIR; for READDIRPLUS `offset` carries the cookie. It takes the
// mutex itself, so a caller must not hold it.
void record(int procedure, std::uint64_t offset = 0, std::uint32_t count = 0, std::string name = {}) {
    const std::lock_guard lock(state().mutex);
    state().calls.push_back({procedure, offset, count, std::move(name)});
}

// Handlers pass pointers to their own locals, which relies on the result being encoded before this
// returns.
int reply(rpc_context* rpc, rpc_msg* call, void* result, zdrproc_t encode) {
    return rpc_send_reply(rpc, call, result, encode, 4096);
}

int mount_null(rpc_context* rpc, rpc_msg* call) { return reply(rpc, call, nullptr, (zdrproc_t)libnfs_zdr_void); }

// Gives the handle "root" for whatever path is asked. GETATTR knows that handle as a directory,
// and tests use it as the key for the root's listing.
int mount_mnt(rpc_context* rpc, rpc_msg* call) {
    static char root[] = "root";
    static int flavors[] = {1};
    mountres3 result{};
    result.fhs_status = MNT3_OK;
    result.mountres3_u.mountinfo.fhandle.fhandle3_len = 4;
    result.mountres3_u.mountinfo.fhandle.fhandle3_val = root;
    result.mountres3_u.mountinfo.auth_flavors.auth_flavors_len = 1;
    result.mountres3_u.mountinfo.auth_flavors.auth_flavors_val = flavors;
    return reply(rpc, call, &result, (zdrproc_t)zdr_mountres3);
}

int mount_umnt(rpc_context* rpc, rpc_msg* call) { return reply(rpc, call, nullptr, (zdrproc_t)libnfs_zdr_void); }

int nfs_null(rpc_context* rpc, rpc_msg* call) { return reply(rpc, call, nullptr, (zdrproc_t)libnfs_zdr_void); }

int nfs_fsinfo(rpc_context* rpc, rpc_msg* call) {
    FSINFO3res result{};
    result.status = NFS3_OK;
    {
        const std::lock_guard lock(state().mutex);
        // A client takes its largest WRITE from this value, so a small one makes it split its data
        // into more calls.
        result.FSINFO3res_u.resok.wtmax = state().write_max;
    }
    result.FSINFO3res_u.resok.rtmax = 65536;
    return reply(rpc, call, &result, (zdrproc_t)zdr_FSINFO3res);
}

int nfs_getattr(rpc_context* rpc, rpc_msg* call) {
    const auto arguments = args_of<GETATTR3args>(call);
    const auto* args = &arguments;
    const std::string handle = handle_text(args->object);
    record(NFS3_GETATTR, 0, 0, handle);
    GETATTR3res result{};
    result.status = NFS3_OK;
    // An unknown handle is no error: "root" is a directory and other handles are empty files,
    // unless the test has set attributes.
    nfs::NfsAttributes attributes{.kind = handle == "root" ? 2U : 1U, .size = 0};
    {
        const std::lock_guard lock(state().mutex);
        if (auto found = state().attributes.find(handle); found != state().attributes.end()) attributes = found->second;
    }
    result.GETATTR3res_u.resok.obj_attributes = attributes_of(attributes);
    return reply(rpc, call, &result, (zdrproc_t)zdr_GETATTR3res);
}

int nfs_lookup(rpc_context* rpc, rpc_msg* call) {
    const auto arguments = args_of<LOOKUP3args>(call);
    const auto* args = &arguments;
    const std::string name = args->what.name;
    record(NFS3_LOOKUP, 0, 0, name);
    LOOKUP3res result{};
    // Declared outside the locked block because the reply borrows its bytes after the lock is
    // gone.
    std::string handle;
    std::optional<nfs::NfsAttributes> attributes;
    {
        const std::lock_guard lock(state().mutex);
        // Looks at the name alone and not at the directory handle, so an object can be found
        // inside itself. That is how a directory that contains itself is scripted.
        auto found = state().objects.find(name);
        if (found == state().objects.end()) {
            result.status = NFS3ERR_NOENT;
            return reply(rpc, call, &result, (zdrproc_t)zdr_LOOKUP3res);
        }
        handle = found->second.first;
        attributes = found->second.second;
    }
    result.status = NFS3_OK;
    result.LOOKUP3res_u.resok.object = wire(handle);
    // Without attributes the flag stays 0 from the zeroed result, and the client has to ask for
    // them with GETATTR.
    if (attributes) {
        result.LOOKUP3res_u.resok.obj_attributes.attributes_follow = 1;
        result.LOOKUP3res_u.resok.obj_attributes.post_op_attr_u.attributes = attributes_of(*attributes);
    }
    return reply(rpc, call, &result, (zdrproc_t)zdr_LOOKUP3res);
}

int nfs_create(rpc_context* rpc, rpc_msg* call) {
    const auto arguments = args_of<CREATE3args>(call);
    const auto* args = &arguments;
    record(NFS3_CREATE, 0, 0, args->where.name);
    // Created files all share this handle. The new name is not entered in the objects, so a later
    // LOOKUP finds it only if the test has set it.
    static char file[] = "file";
    CREATE3res result{};
    result.status = NFS3_OK;
    result.CREATE3res_u.resok.obj.handle_follows = 1;
    result.CREATE3res_u.resok.obj.post_op_fh3_u.handle.data.data_len = 4;
    result.CREATE3res_u.resok.obj.post_op_fh3_u.handle.data.data_val = file;
    return reply(rpc, call, &result, (zdrproc_t)zdr_CREATE3res);
}

int nfs_write(rpc_context* rpc, rpc_msg* call) {
    const auto arguments = args_of<WRITE3args>(call);
    const auto* args = &arguments;
    std::size_t index = 0;
    std::function<ScriptedNfsServer::WriteReply(std::size_t, std::uint64_t, std::uint32_t)> script;
    {
        const std::lock_guard lock(state().mutex);
        // Counts the WRITEs logged so far, before this one is recorded, so the first gets 0. With
        // GETATTR, WRITE, WRITE in the log, the next WRITE has index 2.
        for (const auto& made : state().calls) index += made.procedure == NFS3_WRITE ? 1 : 0;
        script = state().write_script;
    }
    record(NFS3_WRITE, args->offset, args->count);
    // Runs on a copy of the script with the mutex released, so a script may itself call the
    // server's methods without a deadlock.
    const ScriptedNfsServer::WriteReply scripted =
        script ? script(index, args->offset, args->count) : ScriptedNfsServer::WriteReply{};
    WRITE3res result{};
    result.status = static_cast<nfsstat3>(scripted.status);
    if (scripted.status == NFS3_OK) {
        // For a WRITE of 4096 bytes, a scripted count of 100 reports a short write, 0 reports no
        // progress, and no count reports 4096. The number is not checked against the request, so
        // over-long counts go out too.
        result.WRITE3res_u.resok.count = scripted.count.value_or(args->count);
        result.WRITE3res_u.resok.committed = static_cast<stable_how>(scripted.committed);
        std::memcpy(result.WRITE3res_u.resok.verf, scripted.verifier.data(), 8);
    }
    return reply(rpc, call, &result, (zdrproc_t)zdr_WRITE3res);
}

int nfs_commit(rpc_context* rpc, rpc_msg* call) {
    std::size_t index = 0;
    std::function<std::array<char, 8>(std::size_t)> script;
    {
        const std::lock_guard lock(state().mutex);
        for (const auto& made : state().calls) index += made.procedure == NFS3_COMMIT ? 1 : 0;
        script = state().commit_script;
    }
    record(NFS3_COMMIT);
    COMMIT3res result{};
    result.status = NFS3_OK;
    // Without a script this is the verifier that an unscripted WRITE reports, so the two match. A
    // different one tells the client that the server may have lost its unstable writes.
    const std::array<char, 8> verifier = script ? script(index) : ScriptedNfsServer::WriteReply{}.verifier;
    std::memcpy(result.COMMIT3res_u.resok.verf, verifier.data(), 8);
    return reply(rpc, call, &result, (zdrproc_t)zdr_COMMIT3res);
}

// Succeeds for any name and leaves the tables alone: a removed entry is still listed and found
// afterwards. RMDIR behaves the same, also for a directory with entries.
int nfs_remove(rpc_context* rpc, rpc_msg* call) {
    const auto arguments = args_of<REMOVE3args>(call);
    const auto* args = &arguments;
    record(NFS3_REMOVE, 0, 0, args->object.name);
    REMOVE3res result{};
    result.status = NFS3_OK;
    return reply(rpc, call, &result, (zdrproc_t)zdr_REMOVE3res);
}

int nfs_rmdir(rpc_context* rpc, rpc_msg* call) {
    const auto arguments = args_of<RMDIR3args>(call);
    const auto* args = &arguments;
    record(NFS3_RMDIR, 0, 0, args->object.name);
    RMDIR3res result{};
    result.status = NFS3_OK;
    return reply(rpc, call, &result, (zdrproc_t)zdr_RMDIR3res);
}

int nfs_readdirplus(rpc_context* rpc, rpc_msg* call) {
    const auto arguments = args_of<READDIRPLUS3args>(call);
    const auto* args = &arguments;
    const std::string directory = handle_text(args->dir);
    record(NFS3_READDIRPLUS, args->cookie, 0, directory);
    READDIRPLUS3res result{};
    result.status = NFS3_OK;
    std::vector<ScriptedNfsServer::Entry> entries;
    bool stalled = false;
    std::optional<bool> endless_dots;
    {
        // Takes everything needed in one locked step, then builds the page from copies. A stalled
        // server wins over an endless directory, and that over a fixed listing.
        const std::lock_guard lock(state().mutex);
        stalled = state().stalled;
        if (state().endless && state().endless->first == directory) endless_dots = state().endless->second;
        if (auto found = state().directories.find(directory); found != state().directories.end()) {
            entries = found->second;
        }
    }
    if (stalled) {
        // No entries and no eof: the client is told to go on but gets no new cookie to go on from.
        result.READDIRPLUS3res_u.resok.reply.eof = 0;
        return reply(rpc, call, &result, (zdrproc_t)zdr_READDIRPLUS3res);
    }
    if (endless_dots) {
        // Cookie 0 gives the file "f0" with cookie 1, and cookie 1 gives "f1" with cookie 2. Dot
        // pages repeat "." while the cookie still advances.
        std::string name = *endless_dots ? "." : "f" + std::to_string(args->cookie);
        entryplus3 out{};
        out.fileid = args->cookie + 10;
        out.name = name.data();
        out.cookie = args->cookie + 1;
        out.name_attributes.attributes_follow = 1;
        out.name_attributes.post_op_attr_u.attributes = attributes_of({.kind = 1, .size = 1});
        out.name_handle.handle_follows = 1;
        out.name_handle.post_op_fh3_u.handle = wire(name);
        result.READDIRPLUS3res_u.resok.reply.entries = &out;
        // Cookie 9998 gives 9999 and no eof; cookie 9999 reaches 10000 and ends the listing, so
        // even a client without a limit of its own stops.
        result.READDIRPLUS3res_u.resok.reply.eof = args->cookie + 1 >= 10000 ? 1 : 0;
        return reply(rpc, call, &result, (zdrproc_t)zdr_READDIRPLUS3res);
    }
    // All entries in one page, linked in order.
    std::list<entryplus3> wire_entries;
    // Filled completely before pointers are taken: a later reallocation would move short strings
    // and leave `out.name` dangling. The entries sit in a std::list for a like reason, as
    // `nextentry` needs stable addresses.
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) names.push_back(entry.name);
    entryplus3* previous = nullptr;
    std::uint64_t cookie = 0;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        entryplus3& out = wire_entries.emplace_back();
        // Clears the follow flags and `nextentry`, so an entry without attributes or a handle says
        // so on the wire, and the last one ends the chain.
        std::memset(&out, 0, sizeof out);
        out.fileid = index + 10;
        out.name = names[index].data();
        // The first entry gets fileid 10 and cookie 1, the second 11 and 2. The request's cookie
        // plays no part here.
        out.cookie = ++cookie;
        if (entries[index].attributes) {
            out.name_attributes.attributes_follow = 1;
            out.name_attributes.post_op_attr_u.attributes = attributes_of(*entries[index].attributes);
        }
        if (entries[index].handle) {
            out.name_handle.handle_follows = 1;
            out.name_handle.post_op_fh3_u.handle = wire(*entries[index].handle);
        }
        if (previous != nullptr) {
            previous->nextentry = &out;
        } else {
            result.READDIRPLUS3res_u.resok.reply.entries = &out;
        }
        previous = &out;
    }
    // An empty or unknown directory also ends here, as a page without entries.
    result.READDIRPLUS3res_u.resok.reply.eof = 1;
    return reply(rpc, call, &result, (zdrproc_t)zdr_READDIRPLUS3res);
}

// libnfs hands the decoder an argument buffer it has not cleared, and its
// string decoder writes through a pointer it finds there: clear it first.
template <class Args, uint32_t (*Decode)(ZDR*, Args*)>
uint32_t decode_cleared(ZDR* zdrs, Args* args) {
    std::memset(static_cast<void*>(args), 0, sizeof *args);
    return Decode(zdrs, args);
}

template <class Args, uint32_t (*Decode)(ZDR*, Args*)>
zdrproc_t cleared() {
    // The service table has one untyped decoder type, hence the cast. Decoder and argument type
    // are bound as template parameters, so they cannot be mixed up.
    return reinterpret_cast<zdrproc_t>(&decode_cleared<Args, Decode>);
}

// The last column is the size of the argument buffer, so it must name the same type as the
// decoder. The table below has the same rule, and there the handler's `args_of` type must agree as
// well.
service_proc g_mount_procs[] = {
    {MOUNT3_NULL, mount_null, (zdrproc_t)libnfs_zdr_void, 0},
    {MOUNT3_MNT, mount_mnt, cleared<dirpath, zdr_dirpath>(), sizeof(dirpath)},
    {MOUNT3_UMNT, mount_umnt, cleared<dirpath, zdr_dirpath>(), sizeof(dirpath)},
};

service_proc g_nfs_procs[] = {
    {NFS3_NULL, nfs_null, (zdrproc_t)libnfs_zdr_void, 0},
    {NFS3_GETATTR, nfs_getattr, cleared<GETATTR3args, zdr_GETATTR3args>(), sizeof(GETATTR3args)},
    {NFS3_LOOKUP, nfs_lookup, cleared<LOOKUP3args, zdr_LOOKUP3args>(), sizeof(LOOKUP3args)},
    {NFS3_WRITE, nfs_write, cleared<WRITE3args, zdr_WRITE3args>(), sizeof(WRITE3args)},
    {NFS3_CREATE, nfs_create, cleared<CREATE3args, zdr_CREATE3args>(), sizeof(CREATE3args)},
    {NFS3_REMOVE, nfs_remove, cleared<REMOVE3args, zdr_REMOVE3args>(), sizeof(REMOVE3args)},
    {NFS3_RMDIR, nfs_rmdir, cleared<RMDIR3args, zdr_RMDIR3args>(), sizeof(RMDIR3args)},
    {NFS3_READDIRPLUS, nfs_readdirplus, cleared<READDIRPLUS3args, zdr_READDIRPLUS3args>(), sizeof(READDIRPLUS3args)},
    {NFS3_FSINFO, nfs_fsinfo, cleared<FSINFO3args, zdr_FSINFO3args>(), sizeof(FSINFO3args)},
    {NFS3_COMMIT, nfs_commit, cleared<COMMIT3args, zdr_COMMIT3args>(), sizeof(COMMIT3args)},
};

}  // namespace

ScriptedNfsServer::ScriptedNfsServer() : state_(std::make_unique<State>()) {
    {
        const std::lock_guard lock(g_server_mutex);
        if (g_state != nullptr) throw std::logic_error("one scripted NFS server at a time");
        // Set before the thread starts, since handlers read it without a check.
        g_state = state_.get();
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address has port 0, so bind lets the kernel pick one and getsockname reads it back. The
    // order matters: the port is known only after the bind.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(wake_) != 0) {
        throw std::runtime_error("scripted NFS server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedNfsServer::~ScriptedNfsServer() {
    (void)::write(wake_[1], "x", 1);
    // The byte written to the pipe ends the poll. The descriptors are closed after the join
    // because the thread still polls them until then.
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    // Cleared last, when no handler can run any more; after this another server may be created.
    const std::lock_guard lock(g_server_mutex);
    g_state = nullptr;
}

void ScriptedNfsServer::serve() {
    std::vector<rpc_context*> clients;
    for (;;) {
        // Slot 0 is the wake pipe, slot 1 the listener, and client i sits in slot i + 2. The list
        // is rebuilt each round, because a client with a queued reply also waits to write.
        std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (rpc_context* client : clients) {
            polled.push_back({rpc_get_fd(client), static_cast<short>(rpc_which_events(client)), 0});
        }
        // A failed poll, such as one interrupted by a signal, is tried again. A timeout goes on
        // with no events set and changes nothing.
        if (::poll(polled.data(), polled.size(), 1000) < 0) continue;
        if (polled[0].revents != 0) break;
        if ((polled[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                rpc_context* client = rpc_init_server_context(fd);
                rpc_register_service(client, MOUNT_PROGRAM, MOUNT_V3, g_mount_procs,
                                     sizeof g_mount_procs / sizeof g_mount_procs[0]);
                rpc_register_service(client, NFS_PROGRAM, NFS_V3, g_nfs_procs, sizeof g_nfs_procs / sizeof g_nfs_procs[0]);
                clients.push_back(client);
            }
        }
        std::vector<rpc_context*> alive;
        // Bounded by the polled slots and not by `clients`, which may have just grown. With two
        // clients polled and one accepted, `polled` has 4 slots and this loop visits clients 0 and
        // 1.
        for (std::size_t index = 0; index + 2 < polled.size(); ++index) {
            rpc_context* client = clients[index];
            const short events = polled[index + 2].revents;
            // The handlers run inside rpc_service. A negative result means the connection is
            // finished, so its context is destroyed and not carried over.
            if (events != 0 && rpc_service(client, events) < 0) {
                rpc_destroy_context(client);
                continue;
            }
            alive.push_back(client);
        }
        // Carries over the client accepted in this round, which had no slot yet; in the example
        // above it starts at index 2.
        for (std::size_t index = polled.size() - 2; index < clients.size(); ++index) alive.push_back(clients[index]);
        clients = std::move(alive);
    }
    for (rpc_context* client : clients) rpc_destroy_context(client);
}

nfs::NfsOrigin ScriptedNfsServer::origin() const {
    nfs::NfsOrigin origin;
    origin.host = "127.0.0.1";
    origin.export_path = "/scripted";
    // One listener serves both programs, so both ports are the same.
    origin.nfs_port = port_;
    origin.mount_port = port_;
    return origin;
}

// Applies from the next WRITE on. The index it receives counts from the server's start, not from
// this call.
void ScriptedNfsServer::on_write(std::function<WriteReply(std::size_t, std::uint64_t, std::uint32_t)> script) {
    const std::lock_guard lock(state_->mutex);
    state_->write_script = std::move(script);
}

void ScriptedNfsServer::on_commit(std::function<std::array<char, 8>(std::size_t)> script) {
    const std::lock_guard lock(state_->mutex);
    state_->commit_script = std::move(script);
}

void ScriptedNfsServer::set_write_max(std::uint32_t bytes) {
    const std::lock_guard lock(state_->mutex);
    // Reaches a client through its next FSINFO, so it has to be set before the client asks.
    state_->write_max = bytes;
}

void ScriptedNfsServer::set_directory(const std::string& handle, std::vector<Entry> entries) {
    const std::lock_guard lock(state_->mutex);
    state_->directories[handle] = std::move(entries);
}

void ScriptedNfsServer::set_object(const std::string& name, std::string handle,
                                   std::optional<nfs::NfsAttributes> attributes) {
    const std::lock_guard lock(state_->mutex);
    state_->objects[name] = {std::move(handle), attributes};
}

void ScriptedNfsServer::set_attributes(const std::string& handle, nfs::NfsAttributes attributes) {
    const std::lock_guard lock(state_->mutex);
    state_->attributes[handle] = attributes;
}

void ScriptedNfsServer::stall_listings() {
    const std::lock_guard lock(state_->mutex);
    state_->stalled = true;
}

void ScriptedNfsServer::endless_listing(const std::string& handle, bool dot_pages) {
    const std::lock_guard lock(state_->mutex);
    // Holds one directory: a second call replaces the first.
    state_->endless.emplace(handle, dot_pages);
}

std::vector<ScriptedNfsServer::Call> ScriptedNfsServer::calls() const {
    const std::lock_guard lock(state_->mutex);
    // Returns a copy, so a test can walk it while the server goes on logging.
    return state_->calls;
}

std::size_t ScriptedNfsServer::count_of(int procedure) const {
    std::size_t count = 0;
    // The lock is taken inside calls(). NULL, FSINFO and the MOUNT procedures are not logged, so
    // they do not count here.
    for (const Call& call : calls()) count += call.procedure == procedure ? 1 : 0;
    return count;
}

}  // namespace tamber_worker::testing
