/*
 * Speaks NFSv3 to one export through libnfs: finds the server, mounts, and then offers lookups,
 * listings and reads as coroutines. Opening resolves the host, asks the portmapper for ports the
 * origin leaves out, gets the root handle from the MOUNT service, connects to the NFS service,
 * descends into the subpath and asks for the transfer sizes. The calls that follow share that one
 * connection, and their decoders copy what they need out of libnfs's reply inside the callback. A
 * session should be closed before it is destroyed, because only close tells the server about the
 * unmount.
 */
#include "nfs/libnfs_session.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "nfs/rpc_connection.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::nfs {

namespace {

// Used when the server names no size or does not answer the question: 256 KiB.
constexpr std::uint32_t kDefaultTransferSize = 262'144;
// Upper limit for one READ or WRITE, 1 MiB, whatever more the server offers. read_small_file uses
// it as its limit too.
constexpr std::uint32_t kMaxTransferSize = 1'048'576;
// In READDIRPLUS, dircount bounds the names and cookies of a page, and maxcount the whole reply
// with attributes and handles.
constexpr std::uint32_t kReaddirDircount = 65'536;
constexpr std::uint32_t kReaddirMaxcount = 524'288;

constexpr int kMountProgram = 100005;
constexpr int kMountVersion = 3;
constexpr int kNfsProgram = 100003;
constexpr int kNfsVersion = 3;
constexpr int kPortmapPort = 111;

// ---------------------------------------------------------------------------
// Connect and mount

struct Mounted {
    // The connection to the NFS service. The ones used for the portmapper and the mount are shut
    // by the time this struct is built.
    std::shared_ptr<RpcConnection> connection;
    NfsFileHandle root;
    // Kept so that close can reach the MOUNT service again without asking the portmapper.
    std::uint16_t mount_port = 0;
};

// The reply carries nothing of interest, so the decoder returns true for any call that succeeds;
// failure arrives as a CallFailure. `address` is captured by reference and must live until the
// coroutine ends.
asio::awaitable<std::expected<void, CallFailure>> connect(RpcConnection& connection, const std::string& address,
                                                          int port, Clock::time_point deadline) {
    auto connected = co_await connection.call<bool>(
        [&address, port](rpc_context* rpc, rpc_cb callback, void* box) {
            return rpc_connect_async(rpc, address.c_str(), port, callback, box);
        },
        [](void*) { return true; }, deadline);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::expected<void, CallFailure>{};
}

// Asks for the TCP port of one RPC program. The connection must already be connected to the
// portmapper.
asio::awaitable<std::expected<std::uint16_t, CallFailure>> portmap_port(RpcConnection& connection, int program,
                                                                         int version, std::string_view service,
                                                                         Clock::time_point deadline) {
    auto port = co_await connection.call<std::uint32_t>(
        [program, version](rpc_context* rpc, rpc_cb callback, void* box) {
            return rpc_pmap2_getport_async(rpc, program, version, IPPROTO_TCP, callback, box);
        },
        [](void* data) { return *static_cast<std::uint32_t*>(data); }, deadline);
    if (!port) co_return std::unexpected(std::move(port.error()));
    // The portmapper answers 0 for a program that is not registered, and a value above 65535 would
    // be cut by the cast below. The text starts with PROG_UNAVAIL because connect_and_mount
    // searches for that word to add its hint about NFSv4.
    if (*port == 0 || *port > std::numeric_limits<std::uint16_t>::max()) {
        co_return std::unexpected(CallFailure{
            false, fmt::format("PROG_UNAVAIL: the portmapper knows no {} version 3 service over TCP", service)});
    }
    co_return static_cast<std::uint16_t>(*port);
}

// One connect-and-mount attempt, bounded as a whole by 8 seconds. libnfs
// picks the source port itself: it tries the reserved ports from 512 up
// and falls back to an ordinary one, so `privileged` changes nothing here.
asio::awaitable<NfsResult<Mounted>> connect_and_mount(const NfsOrigin& origin, const std::string& address,
                                                      bool /*privileged*/) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // A single deadline shared by every step, so a slow portmapper leaves less time for the mount
    // and the final connect.
    const Clock::time_point deadline = Clock::now() + kNfsMountLimit;
    const std::string label = origin_label(origin);
    // An origin without ids is accessed as user and group 0.
    const std::uint32_t uid = origin.uid.value_or(0);
    const std::uint32_t gid = origin.gid.value_or(0);
    auto failed = [&](const CallFailure& failure) -> std::string {
        // Once the deadline has passed, any failure is reported as a missing answer, even if the
        // last step gave another text.
        if (failure.timed_out || Clock::now() >= deadline) {
            return fmt::format("nfs origin: {} did not answer after {}s", label, kNfsMountLimit.count());
        }
        // Both spellings of each error are looked for, since the text may come from libnfs or from
        // portmap_port.
        const bool no_v3 = failure.text.find("PROG_UNAVAIL") != std::string::npos ||
                           failure.text.find("ProgUnavail") != std::string::npos ||
                           failure.text.find("PROG_MISMATCH") != std::string::npos ||
                           failure.text.find("ProgMismatch") != std::string::npos;
        return fmt::format("nfs origin: mount {} failed: {}{}", label, failure.text,
                           no_v3 ? " (the server offers no NFSv3 service — it may be NFSv4-only; declare an "
                                   "already-mounted path instead)"
                                 : "");
    };
    // Portmapper, MOUNT and NFS are separate services on separate ports, so each gets a connection
    // of its own with the same ids.
    auto fresh = [&]() { return RpcConnection::create(executor, uid, gid); };

    std::uint16_t mount_port = origin.mount_port.value_or(0);
    std::uint16_t nfs_port = origin.nfs_port.value_or(0);
    // With both ports given the portmapper is not contacted at all, so such an origin works even
    // where port 111 cannot be reached. With one given, only the other is asked for.
    if (!origin.mount_port || !origin.nfs_port) {
        const auto portmap = fresh();
        if (!portmap) co_return std::unexpected(failed({false, "cannot create an RPC context"}));
        // An inner coroutine gathers the early exits, so the shutdown below runs on each of them.
        // It captures locals by reference and is awaited in the same expression that creates it,
        // which keeps the closure alive until it finishes; storing the awaitable for later would
        // not.
        auto ports = co_await [&]() -> asio::awaitable<std::expected<void, CallFailure>> {
            if (auto connected = co_await connect(*portmap, address, kPortmapPort, deadline); !connected) {
                co_return std::unexpected(std::move(connected.error()));
            }
            if (!origin.mount_port) {
                auto port = co_await portmap_port(*portmap, kMountProgram, kMountVersion, "MOUNT", deadline);
                if (!port) co_return std::unexpected(std::move(port.error()));
                mount_port = *port;
            }
            if (!origin.nfs_port) {
                auto port = co_await portmap_port(*portmap, kNfsProgram, kNfsVersion, "NFS", deadline);
                if (!port) co_return std::unexpected(std::move(port.error()));
                nfs_port = *port;
            }
            co_return std::expected<void, CallFailure>{};
        }();
        portmap->shutdown();
        if (!ports) co_return std::unexpected(failed(ports.error()));
    }

    const auto mount = fresh();
    if (!mount) co_return std::unexpected(failed({false, "cannot create an RPC context"}));
    // Same pattern as for the ports: whichever way the mount ends, the connection is shut once,
    // right after.
    auto root = co_await [&]() -> asio::awaitable<std::expected<NfsFileHandle, CallFailure>> {
        if (auto connected = co_await connect(*mount, address, mount_port, deadline); !connected) {
            co_return std::unexpected(std::move(connected.error()));
        }
        struct MountReply {
            int status = 0;
            NfsFileHandle root;
        };
        auto reply = co_await mount->call<MountReply>(
            [&origin](rpc_context* rpc, rpc_cb callback, void* box) {
                // The cast is there because libnfs declares the path as a plain char pointer.
                return rpc_mount3_mnt_async(rpc, callback, const_cast<char*>(origin.export_path.c_str()), box);
            },
            [](void* data) {
                const auto* result = static_cast<mountres3*>(data);
                MountReply copied{.status = static_cast<int>(result->fhs_status), .root = {}};
                if (result->fhs_status == MNT3_OK) {
                    // The handle lies in libnfs's reply, which is released after the callback, so
                    // its bytes are copied. Its length varies from server to server.
                    const fhandle3& handle = result->mountres3_u.mountinfo.fhandle;
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(handle.fhandle3_val);
                    copied.root.assign(bytes, bytes + handle.fhandle3_len);
                }
                return copied;
            },
            deadline);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        // The RPC itself succeeded here, but the server refused the export, for instance because
        // it does not exist or access is denied.
        if (reply->status != MNT3_OK) {
            co_return std::unexpected(CallFailure{false, mountstat3_to_str(reply->status)});
        }
        co_return std::move(reply->root);
    }();
    mount->shutdown();
    if (!root) co_return std::unexpected(failed(root.error()));

    // Only this third connection outlives the function. It is made last, so a failed mount never
    // opens it.
    const auto connection = fresh();
    if (!connection) co_return std::unexpected(failed({false, "cannot create an RPC context"}));
    if (auto connected = co_await connect(*connection, address, nfs_port, deadline); !connected) {
        connection->shutdown();
        co_return std::unexpected(failed(connected.error()));
    }
    co_return Mounted{.connection = connection, .root = std::move(*root), .mount_port = mount_port};
}

// A server that reports 0 gets the default of 262144; 65536 stays as it is; 4 MiB is lowered to 1
// MiB. The result is never 0, which the read loops rely on to move forward.
std::uint32_t transfer_size(std::uint32_t maximum) {
    if (maximum == 0) return kDefaultTransferSize;
    return std::min(maximum, kMaxTransferSize);
}

}  // namespace

// A status for which libnfs returns no name becomes its number, such as NFS3ERR_12345.
std::string nfs_status_name(int status) {
    const char* name = nfsstat3_to_str(status);
    return name != nullptr ? std::string(name) : fmt::format("NFS3ERR_{}", status);
}

LibnfsSession::LibnfsSession(std::shared_ptr<RpcConnection> connection, NfsOrigin origin, std::string address,
                             std::uint16_t mount_port, NfsFileHandle root, std::uint32_t read_size,
                             std::uint32_t write_size)
    : connection_(std::move(connection)),
      origin_(std::move(origin)),
      address_(std::move(address)),
      mount_port_(mount_port),
      root_(std::move(root)),
      read_size_(read_size),
      write_size_(write_size) {}

// Shuts the connection without an unmount, because a destructor cannot wait for a coroutine.
// Shutting it again after close is expected.
LibnfsSession::~LibnfsSession() {
    if (connection_) connection_->shutdown();
}

// Builds a session ready for use or returns the reason as text. Failures before the session exists
// need no clean-up here; a failure in the subpath has to go through close, since the server has
// recorded the mount by then.
asio::awaitable<NfsResult<std::unique_ptr<LibnfsSession>>> LibnfsSession::open(const NfsOrigin& origin) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;

    std::string address;
    boost::system::error_code literal_error;
    const asio::ip::address literal = asio::ip::make_address(origin.host, literal_error);
    // A literal address is used directly, without asking the resolver.
    if (!literal_error) {
        address = literal.to_string();
    } else {
        asio::ip::tcp::resolver resolver(executor);
        // as_tuple delivers the error as a value, so a failed lookup becomes a returned error
        // rather than an exception.
        auto [error, results] = co_await resolver.async_resolve(
            origin.host, std::to_string(origin.nfs_port.value_or(2049)), asio::as_tuple(asio::use_awaitable));
        if (error) co_return std::unexpected(fmt::format("nfs origin: resolve host {}: {}", origin.host, error.message()));
        std::optional<asio::ip::address> chosen;
        // Takes the first IPv4 address, or the first address of any kind when there is none. For
        // IPv6, IPv4, IPv6 it picks the second; for two IPv6 entries, the first.
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) {
                chosen = entry.endpoint().address();
                break;
            }
            if (!chosen) chosen = entry.endpoint().address();
        }
        if (!chosen) co_return std::unexpected(fmt::format("nfs origin: host {} has no address", origin.host));
        address = chosen->to_string();
    }

    auto mounted = co_await connect_and_mount(origin, address, true);
    // The second attempt starts a new deadline, so a silent server can hold the caller for about
    // twice the mount limit. The error reported is that of the second attempt.
    if (!mounted) mounted = co_await connect_and_mount(origin, address, false);
    if (!mounted) co_return std::unexpected(std::move(mounted.error()));

    // The session is created before the subpath is walked because lookup is one of its methods. It
    // starts at the root of the export with default sizes, both replaced below.
    auto session = std::make_unique<LibnfsSession>(mounted->connection, origin, address, mounted->mount_port,
                                                   mounted->root, kDefaultTransferSize, kDefaultTransferSize);
    if (origin.subpath) {
        NfsFileHandle current = session->root_;
        std::string_view rest = *origin.subpath;
        // Takes one component per turn. "a//b/" gives "a", an empty one that is skipped, then "b";
        // after the last component `rest` is empty and the loop ends.
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string component(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (component.empty()) continue;
            auto found = co_await session->lookup(current, component);
            std::optional<std::string> failure;
            // A failed call keeps its own text; a missing entry and one known not to be a
            // directory both read "not found". An entry whose attributes the server left out is
            // let through, as NFSv3 allows them to be absent.
            if (!found) {
                failure = std::move(found.error());
            } else if (!*found || ((*found)->attributes && !(*found)->attributes->is(NfsEntryKind::directory))) {
                failure = fmt::format("nfs origin: subpath component \"{}\" not found under {}", component,
                                      origin_label(origin));
            }
            if (failure) {
                // The export was mounted: unmount it before giving up.
                co_await session->close();
                co_return std::unexpected(std::move(*failure));
            }
            current = std::move((*found)->handle);
        }
        // From here the subpath is the session's root, and the FSINFO call below asks about it
        // rather than the export's top.
        session->root_ = std::move(current);
    }

    struct SizesReply {
        int status = NFS3_OK;
        std::uint32_t rtmax = 0;
        std::uint32_t wtmax = 0;
    };
    // Asks for the largest READ and WRITE the server takes. The answer is only an improvement: if
    // the call or its status fails, the session opens with the defaults.
    auto sizes = co_await run_call<SizesReply>(
        *session->connection_, "fsinfo",
        [&session](rpc_context* rpc, rpc_cb callback, void* box) {
            // libnfs encodes the arguments before the async call returns, so they may live on the
            // stack of this lambda. The other calls below do the same.
            FSINFO3args args{};
            args.fsroot = wire_handle(session->root_);
            return rpc_nfs3_fsinfo_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<FSINFO3res*>(data);
            SizesReply copied{.status = static_cast<int>(result->status)};
            if (result->status == NFS3_OK) {
                copied.rtmax = result->FSINFO3res_u.resok.rtmax;
                copied.wtmax = result->FSINFO3res_u.resok.wtmax;
            }
            return copied;
        });
    if (sizes && sizes->status == NFS3_OK) {
        session->read_size_ = transfer_size(sizes->rtmax);
        session->write_size_ = transfer_size(sizes->wtmax);
    }
    co_return std::move(session);
}

// Ends the session and tells the server. The flag is set before the first suspension, so a second
// close returns at once even while the first is still waiting for the server.
asio::awaitable<void> LibnfsSession::close() {
    if (closed_) co_return;
    closed_ = true;
    // The connection stays, shut: a call made after the close fails with
    // "the connection is closed" instead of reaching a freed context.
    connection_->shutdown();
    // UMNT on a connection of its own to the MOUNT service, at most 2 s;
    // whatever it gives is ignored.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Uses the same ids as the mount did. If no context can be made the unmount is skipped, as
    // close has no way to report an error.
    const auto mount = RpcConnection::create(executor, origin_.uid.value_or(0), origin_.gid.value_or(0));
    if (!mount) co_return;
    // One limit covers both the connect and the UMNT call.
    const Clock::time_point deadline = Clock::now() + kNfsUnmountLimit;
    // Goes to the address and MOUNT port found when the session was opened, without a new
    // resolution.
    if (auto connected = co_await connect(*mount, address_, mount_port_, deadline); connected) {
        (void)co_await mount->call<bool>(
            [this](rpc_context* rpc, rpc_cb callback, void* box) {
                return rpc_mount3_umnt_async(rpc, callback, const_cast<char*>(origin_.export_path.c_str()), box);
            },
            [](void*) { return true; }, deadline);
    }
    mount->shutdown();
}

// Has three outcomes: an error, an empty optional when the name does not exist, or the entry
// found. Callers must test both layers before using the handle.
asio::awaitable<NfsLookupResult> LibnfsSession::lookup(const NfsFileHandle& directory, const std::string& name) {
    auto reply = co_await run_call<HandleReply>(
        *connection_, "lookup",
        [&directory, &name](rpc_context* rpc, rpc_cb callback, void* box) {
            LOOKUP3args args{};
            args.what.dir = wire_handle(directory);
            args.what.name = const_cast<char*>(name.c_str());
            return rpc_nfs3_lookup_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<LOOKUP3res*>(data);
            HandleReply copied{.status = static_cast<int>(result->status), .handle = {}, .attributes = {}};
            if (result->status == NFS3_OK) {
                // Handle and attributes are copied while the reply is still valid. The attributes
                // stay empty when the server did not send them.
                copied.handle = handle_of(result->LOOKUP3res_u.resok.object);
                copied.attributes = attributes_of(result->LOOKUP3res_u.resok.obj_attributes);
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A missing name is an ordinary answer, which lets callers tell it from a failed call or a
    // refused access.
    if (reply->status == NFS3ERR_NOENT) co_return std::optional<NfsFound>{};
    if (reply->status != NFS3_OK) {
        co_return std::unexpected(fmt::format("nfs origin lookup {}: {}", name, nfs_status_name(reply->status)));
    }
    // The handle is filled by the decoder only for NFS3_OK, which the checks above have
    // established.
    co_return NfsFound{.handle = std::move(*reply->handle), .attributes = reply->attributes};
}

// Unlike a lookup or a listing, a successful GETATTR always carries attributes, so the result
// needs no optional. This makes it the fallback for entries that came without them.
asio::awaitable<NfsResult<NfsAttributes>> LibnfsSession::getattr(const NfsFileHandle& object) {
    struct AttributesReply {
        int status = NFS3_OK;
        NfsAttributes attributes;
    };
    auto reply = co_await run_call<AttributesReply>(
        *connection_, "getattr",
        [&object](rpc_context* rpc, rpc_cb callback, void* box) {
            GETATTR3args args{};
            args.object = wire_handle(object);
            return rpc_nfs3_getattr_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<GETATTR3res*>(data);
            AttributesReply copied{.status = static_cast<int>(result->status), .attributes = {}};
            if (result->status == NFS3_OK) copied.attributes = attributes_from(result->GETATTR3res_u.resok.obj_attributes);
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin getattr: {}", nfs_status_name(reply->status)));
    co_return reply->attributes;
}

// Fetches one page of a listing. The first call passes cookie 0 and a zeroed verifier; each later
// one must pass the cookie and verifier of the page before it, together, since the server uses the
// verifier to judge whether the cookie still holds.
asio::awaitable<NfsResult<NfsDirPage>> LibnfsSession::readdirplus_page(const NfsFileHandle& directory,
                                                                       std::uint64_t cookie,
                                                                       const NfsVerifier& verifier) {
    struct PageReply {
        int status = NFS3_OK;
        NfsDirPage page;
    };
    auto reply = co_await run_call<PageReply>(
        *connection_, "readdirplus",
        [&directory, cookie, &verifier](rpc_context* rpc, rpc_cb callback, void* box) {
            READDIRPLUS3args args{};
            args.dir = wire_handle(directory);
            args.cookie = cookie;
            std::memcpy(args.cookieverf, verifier.data(), verifier.size());
            args.dircount = kReaddirDircount;
            args.maxcount = kReaddirMaxcount;
            return rpc_nfs3_readdirplus_async(rpc, callback, &args, box);
        },
        [cookie](void* data) {
            const auto* result = static_cast<READDIRPLUS3res*>(data);
            PageReply copied{.status = static_cast<int>(result->status), .page = {}};
            // Starts as the cookie asked for, so a page without entries returns it unchanged and
            // read_dir_bounded can see that the listing stands still.
            copied.page.cookie = cookie;
            if (result->status != NFS3_OK) return copied;
            const READDIRPLUS3resok& ok = result->READDIRPLUS3res_u.resok;
            copied.page.verifier = verifier_of(ok.cookieverf);
            copied.page.eof = ok.reply.eof != 0;
            // libnfs decodes the entries into memory that is not always
            // aligned for them: each one is copied out before it is read.
            for (const void* next = ok.reply.entries; next != nullptr;) {
                entryplus3 entry;
                std::memcpy(&entry, next, sizeof entry);
                next = entry.nextentry;
                // Taken before "." and ".." are skipped, so a page that holds only those two still
                // moves the listing on.
                copied.page.cookie = entry.cookie;
                const std::string name = util::utf8_lossy(entry.name != nullptr ? entry.name : "");
                if (name == "." || name == "..") continue;
                NfsDirEntry copied_entry{.name = name, .attributes = attributes_of(entry.name_attributes), .handle = {}};
                // The server may leave the handle out, in which case it stays empty and
                // read_dir_bounded looks the name up.
                if (entry.name_handle.handle_follows != 0) {
                    copied_entry.handle = handle_of(entry.name_handle.post_op_fh3_u.handle);
                }
                copied.page.entries.push_back(std::move(copied_entry));
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin readdir: {}", nfs_status_name(reply->status)));
    co_return std::move(reply->page);
}

// Turns the empty result for an oversized directory into an error, for callers that need the full
// listing or none.
asio::awaitable<NfsResult<std::vector<NfsDirEntry>>> LibnfsSession::read_dir_all(const NfsFileHandle& directory) {
    auto entries = co_await read_dir_bounded(directory, kNfsEntryLimit);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    if (!*entries) co_return std::unexpected(fmt::format("nfs origin readdir: more than {} entries", kNfsEntryLimit));
    co_return std::move(**entries);
}

// Gives an error, an empty optional when the directory exceeds the limit, or the full list with
// attributes filled in. An empty directory is a present but empty list, not an empty optional.
asio::awaitable<NfsResult<std::optional<std::vector<NfsDirEntry>>>> LibnfsSession::read_dir_bounded(
    const NfsFileHandle& directory, std::uint64_t limit) {
    using Listing = std::optional<std::vector<NfsDirEntry>>;
    std::vector<NfsDirEntry> entries;
    std::uint64_t cookie = 0;
    NfsVerifier verifier{};
    // Each page but the last brings an entry; empty pages that move the
    // cookie on would otherwise go on for ever.
    for (std::uint64_t pages_before = 0;; ++pages_before) {
        auto page = co_await readdirplus_page(directory, cookie, verifier);
        if (!page) co_return std::unexpected(std::move(page.error()));
        const bool empty = page->entries.empty();
        for (NfsDirEntry& entry : page->entries) entries.push_back(std::move(entry));
        // With a limit of 2, two entries pass and a third gives up. Pages are bounded too: the
        // fourth one has pages_before 3 and ends the listing, even if it is the last. The test
        // follows the append, so memory can exceed the limit by one page.
        if (entries.size() > limit || pages_before > limit) co_return Listing{};
        if (page->eof) break;
        // The same cookie would bring the same empty page again. An empty page whose cookie moved
        // is allowed, for instance one that held only "." and "..".
        if (empty && page->cookie == cookie) co_return std::unexpected("nfs origin readdir: server made no progress");
        // Cookie and verifier are replaced together, as the next request needs a matching pair.
        cookie = page->cookie;
        verifier = page->verifier;
    }
    // An entry listed without attributes is asked for them (and for its
    // handle when that is missing too) rather than taken for an empty file.
    std::vector<NfsDirEntry> complete;
    complete.reserve(entries.size());
    for (NfsDirEntry& entry : entries) {
        if (!entry.attributes) {
            if (entry.handle) {
                auto attributes = co_await getattr(*entry.handle);
                if (!attributes) co_return std::unexpected(std::move(attributes.error()));
                entry.attributes = *attributes;
            } else {
                // Without a handle GETATTR cannot be asked, so the name is looked up, which
                // usually brings both. Only if the attributes are still absent does a further
                // GETATTR follow.
                auto found = co_await lookup(directory, entry.name);
                if (!found) co_return std::unexpected(std::move(found.error()));
                if (!*found) continue;  // gone since the listing
                entry.handle = (*found)->handle;
                entry.attributes = (*found)->attributes;
                if (!entry.attributes) {
                    auto attributes = co_await getattr(*entry.handle);
                    if (!attributes) co_return std::unexpected(std::move(attributes.error()));
                    entry.attributes = *attributes;
                }
            }
        }
        // Entries that vanished were skipped above, so this list can be shorter than the pages
        // were.
        complete.push_back(std::move(entry));
    }
    co_return Listing(std::move(complete));
}

namespace {

// Sends a single READ and returns whatever came, possibly less than `count`. It is not a coroutine
// itself: it hands back the awaitable of run_call, whose lambda refers to `file`, so the handle
// must live until that has been awaited.
asio::awaitable<NfsResult<DataReply>> read_once(RpcConnection& connection, const NfsFileHandle& file,
                                                std::uint64_t offset, std::uint32_t count) {
    return run_call<DataReply>(
        connection, "read",
        [&file, offset, count](rpc_context* rpc, rpc_cb callback, void* box) {
            READ3args args{};
            args.file = wire_handle(file);
            args.offset = offset;
            args.count = count;
            return rpc_nfs3_read_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<READ3res*>(data);
            DataReply copied{.status = static_cast<int>(result->status), .data = {}, .eof = false};
            if (result->status == NFS3_OK) {
                // The bytes belong to libnfs's reply and are copied into a string here, inside the
                // callback.
                const READ3resok& ok = result->READ3res_u.resok;
                copied.data.assign(ok.data.data_val, ok.data.data_len);
                copied.eof = ok.eof != 0;
            }
            return copied;
        });
}

// What one READ placed into its caller's buffer.
struct PlacedReply {
    int status = NFS3_OK;
    // Bytes placed at the start of the buffer; a server may send fewer than were asked for.
    std::size_t length = 0;
    bool eof = false;
    // The file's attributes after the read, when the server sent them.
    std::optional<NfsAttributes> attributes;
};

// One READ whose data is copied straight into `target` (never more than its
// size) inside the callback. A call given up on is marked under the call's
// lock before its caller returns, so a late reply never touches `target`.
asio::awaitable<NfsResult<PlacedReply>> read_once_into(RpcConnection& connection, const NfsFileHandle& file,
                                                       std::uint64_t offset, std::span<char> target) {
    // The cast of the size to 32 bits is lossless as used here, because read_into passes pieces no
    // larger than the session's read size, at most 1 MiB.
    return run_call<PlacedReply>(
        connection, "read",
        [&file, offset, count = static_cast<std::uint32_t>(target.size())](rpc_context* rpc, rpc_cb callback,
                                                                          void* box) {
            READ3args args{};
            args.file = wire_handle(file);
            args.offset = offset;
            args.count = count;
            return rpc_nfs3_read_async(rpc, callback, &args, box);
        },
        [target](void* data) {
            const auto* result = static_cast<READ3res*>(data);
            PlacedReply placed{.status = static_cast<int>(result->status), .length = 0, .eof = false, .attributes = {}};
            if (result->status == NFS3_OK) {
                const READ3resok& ok = result->READ3res_u.resok;
                placed.attributes = attributes_of(ok.file_attributes);
                // The length comes from the server; taking the smaller one keeps a reply longer
                // than requested from running past the buffer.
                placed.length = std::min<std::size_t>(ok.data.data_len, target.size());
                // Skipped for an empty reply, as memcpy must not be given a null pointer even for
                // zero bytes.
                if (placed.length > 0) std::memcpy(target.data(), ok.data.data_val, placed.length);
                placed.eof = ok.eof != 0;
            }
            return placed;
        });
}

}  // namespace

// Fills the whole target or fails, repeating short reads from where they ended. After an error the
// target may be partly overwritten. An empty target succeeds without a call.
asio::awaitable<NfsResult<void>> LibnfsSession::read_into(const NfsFileHandle& file, std::uint64_t offset,
                                                         std::span<char> target, NfsFileWatch* watch) {
    std::size_t done = 0;
    while (done < target.size()) {
        // With a read size of 262144, a target of 600000 bytes is asked for as 262144, 262144 and
        // 75712, provided each reply is full.
        const std::size_t piece = std::min<std::size_t>(read_size_, target.size() - done);
        auto reply = co_await read_once_into(*connection_, file, offset + done, target.subspan(done, piece));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin read: {}", nfs_status_name(reply->status)));
        // Tested before the bytes are counted, so data from a file that no longer matches the
        // watch is not reported as read. A reply without attributes cannot be compared and passes.
        if (watch != nullptr && reply->attributes && !watch->same(*reply->attributes)) {
            co_return std::unexpected(std::string(kNfsFileChanged));
        }
        // A reply of no bytes would leave `done` where it is and the loop would never end.
        if (reply->length == 0) co_return std::unexpected("origin file ended before the planned size");
        done += reply->length;
        // End of file is an error only while bytes are missing; reaching it exactly at the planned
        // size is the normal end.
        if (reply->eof && done < target.size()) co_return std::unexpected("origin file ended before the planned size");
    }
    co_return NfsResult<void>{};
}

asio::awaitable<NfsResult<std::string>> LibnfsSession::read_exact(const NfsFileHandle& file, std::uint64_t offset,
                                                                  std::uint64_t count) {
    co_return co_await read_exact_into(file, offset, count, nullptr);
}

asio::awaitable<NfsResult<std::string>> LibnfsSession::read_exact_watched(const NfsFileHandle& file,
                                                                          std::uint64_t offset, std::uint64_t count,
                                                                          NfsFileWatch& watch) {
    co_return co_await read_exact_into(file, offset, count, &watch);
}

// Shared by both read_exact methods; a null watch means no check for changes. Returns exactly
// `count` bytes or an error, and an empty string without any call when count is 0.
asio::awaitable<NfsResult<std::string>> LibnfsSession::read_exact_into(const NfsFileHandle& file,
                                                                       std::uint64_t offset, std::uint64_t count,
                                                                       NfsFileWatch* watch) {
    // The string grows a read at a time, so a planned size the file does
    // not have never reserves more than was read.
    std::string bytes;
    for (std::uint64_t done = 0; done < count;) {
        const std::size_t piece = std::min<std::uint64_t>(read_size_, count - done);
        const std::size_t have = bytes.size();
        bytes.resize(have + piece);
        // The span is made anew each turn, because the resize above may have moved the string's
        // storage.
        auto read = co_await read_into(file, offset + done, std::span<char>(bytes).subspan(have), watch);
        if (!read) co_return std::unexpected(std::move(read.error()));
        // The full piece can be added, since read_into either filled it or returned an error.
        done += piece;
    }
    co_return bytes;
}

// Returns the first bytes of the file from a single READ of at most `limit` or 1 MiB, whichever is
// smaller. A longer file comes back shortened without an error, so callers must not take the
// result for proof of the file's size.
asio::awaitable<NfsResult<std::string>> LibnfsSession::read_small_file(const NfsFileHandle& file, std::uint64_t limit) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kMaxTransferSize));
    auto reply = co_await read_once(*connection_, file, 0, count);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin read: {}", nfs_status_name(reply->status)));
    co_return std::move(reply->data);
}

// Returns the target text as the server stores it, without resolving it; following links is left
// to the caller.
asio::awaitable<NfsResult<std::string>> LibnfsSession::read_link(const NfsFileHandle& link) {
    auto reply = co_await run_call<DataReply>(
        *connection_, "readlink",
        [&link](rpc_context* rpc, rpc_cb callback, void* box) {
            READLINK3args args{};
            args.symlink = wire_handle(link);
            return rpc_nfs3_readlink_async(rpc, callback, &args, box);
        },
        [](void* data) {
            const auto* result = static_cast<READLINK3res*>(data);
            DataReply copied{.status = static_cast<int>(result->status), .data = {}, .eof = false};
            // libnfs hands the target over as a C string. The null test keeps the string
            // assignment from reading a null pointer; the target is then empty.
            if (result->status == NFS3_OK && result->READLINK3res_u.resok.data != nullptr) {
                copied.data = result->READLINK3res_u.resok.data;
            }
            return copied;
        });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status != NFS3_OK) co_return std::unexpected(fmt::format("nfs origin readlink: {}", nfs_status_name(reply->status)));
    // The same conversion is applied to names in readdirplus_page, so link targets and listed
    // names can be compared in the same form.
    co_return util::utf8_lossy(reply->data);
}

}  // namespace tamber_worker::nfs
