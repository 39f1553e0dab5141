// A session on an NFSv3 origin spoken through libnfs's raw RPC layer: one
// TCP connection to the NFS service carrying the worker's AUTH_SYS
// credential, the export's root handle followed down the subpath, and the
// read and write sizes the server's FSINFO allows. Every procedure runs under
// a 20-second limit; a call given up on is abandoned, and its late reply
// finds nothing to write to.
//
// The libnfs context is driven from Asio (libnfs_session.cpp): its socket is
// watched by the reactor and serviced on a strand, so no call blocks an I/O
// thread. Nothing here includes libnfs headers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nfs/origin.hpp"

namespace tamber_worker::nfs {

class RpcConnection;

// The limit of one procedure call.
inline constexpr std::chrono::seconds kNfsCallLimit{20};
// The limit of one connect-and-mount attempt.
inline constexpr std::chrono::seconds kNfsMountLimit{8};
// The limit of the unmount when a session closes.
inline constexpr std::chrono::seconds kNfsUnmountLimit{2};

// Entries one listing, or one walk over many listings, may bring at most:
// a server whose listing never ends, or that hands out fresh handles for the
// same folders, is stopped there instead of filling memory.
inline constexpr std::uint64_t kNfsEntryLimit = 1'000'000;

using NfsVerifier = std::array<char, 8>;

// One READDIRPLUS reply ("." and ".." removed).
struct NfsDirPage {
    std::vector<NfsDirEntry> entries;
    std::uint64_t cookie = 0;
    NfsVerifier verifier{};
    bool eof = false;
};

// One WRITE reply.
struct NfsWriteReply {
    std::uint32_t count = 0;
    bool file_sync = false;
    NfsVerifier verifier{};
};

// How a write loop ended: every byte stored, or the server's write verifier
// changed between a WRITE and its COMMIT (it restarted and may have lost the
// uncommitted bytes), so the file must be written again from its start.
enum class NfsWriteOutcome { stored, verifier_changed };

// The RFC 1813 name of an NFS status ("NFS3ERR_ACCES").
[[nodiscard]] std::string nfs_status_name(int status);

class LibnfsSession final : public NfsSession {
public:
    // Opens a session (resolve, connect and mount, subpath, FSINFO); every
    // error begins "nfs origin".
    [[nodiscard]] static boost::asio::awaitable<NfsResult<std::unique_ptr<LibnfsSession>>> open(
        const NfsOrigin& origin);

    LibnfsSession(std::shared_ptr<RpcConnection> connection, NfsOrigin origin, std::string address,
                  std::uint16_t mount_port, NfsFileHandle root, std::uint32_t read_size,
                  std::uint32_t write_size);
    ~LibnfsSession() override;

    [[nodiscard]] const NfsFileHandle& root() const override { return root_; }
    [[nodiscard]] std::uint32_t read_size() const override { return read_size_; }
    [[nodiscard]] std::uint32_t write_size() const { return write_size_; }
    [[nodiscard]] const NfsOrigin& origin() const { return origin_; }

    boost::asio::awaitable<void> close() override;

    boost::asio::awaitable<NfsResult<NfsSpace>> fsstat() override;
    boost::asio::awaitable<NfsLookupResult> lookup(const NfsFileHandle& directory, const std::string& name) override;
    boost::asio::awaitable<NfsResult<std::vector<NfsDirEntry>>> read_dir_all(const NfsFileHandle& directory) override;
    boost::asio::awaitable<NfsResult<std::string>> read_exact(const NfsFileHandle& file, std::uint64_t offset,
                                                              std::uint64_t count) override;
    boost::asio::awaitable<NfsResult<std::string>> read_exact_watched(const NfsFileHandle& file, std::uint64_t offset,
                                                                      std::uint64_t count, NfsFileWatch& watch) override;
    boost::asio::awaitable<NfsResult<std::string>> read_small_file(const NfsFileHandle& file,
                                                                   std::uint64_t limit) override;
    boost::asio::awaitable<NfsResult<std::string>> read_link(const NfsFileHandle& link) override;
    boost::asio::awaitable<NfsResult<NfsFileHandle>> mkdir(const NfsFileHandle& directory,
                                                           const std::string& name) override;
    boost::asio::awaitable<NfsResult<void>> write_file(const NfsFileHandle& directory, const std::string& name,
                                                       const std::string& bytes) override;
    boost::asio::awaitable<NfsResult<void>> write_at(const NfsFileHandle& file, std::uint64_t offset,
                                                     const std::string& bytes) override;
    boost::asio::awaitable<NfsResult<void>> symlink(const NfsFileHandle& directory, const std::string& name,
                                                    const std::string& target) override;
    boost::asio::awaitable<NfsResult<void>> rename(const NfsFileHandle& directory, const std::string& from,
                                                   const std::string& to) override;
    boost::asio::awaitable<NfsResult<void>> move(const NfsFileHandle& from_directory, const std::string& from,
                                                 const NfsFileHandle& to_directory, const std::string& to) override;
    boost::asio::awaitable<NfsResult<void>> remove(const NfsFileHandle& directory, const std::string& name) override;
    boost::asio::awaitable<NfsResult<void>> remove_tree(const NfsFileHandle& directory,
                                                        const std::string& name) override;

    // The procedures the walks and the uploads use beyond the common ones.
    // As read_dir_all; none once the listing brings more than `limit` entries
    // (it is read no further). read_dir_all fails there at kNfsEntryLimit.
    [[nodiscard]] boost::asio::awaitable<NfsResult<std::optional<std::vector<NfsDirEntry>>>> read_dir_bounded(
        const NfsFileHandle& directory, std::uint64_t limit);
    [[nodiscard]] boost::asio::awaitable<NfsResult<NfsAttributes>> getattr(const NfsFileHandle& object);
    // Reads exactly `target.size()` bytes from `offset` into `target` (each
    // reply is copied straight into it); a file that ends first is an error,
    // and so is, with `watch`, a reply that shows another version of the file.
    [[nodiscard]] boost::asio::awaitable<NfsResult<void>> read_into(const NfsFileHandle& file, std::uint64_t offset,
                                                                  std::span<char> target,
                                                                  NfsFileWatch* watch = nullptr);
    [[nodiscard]] boost::asio::awaitable<NfsResult<NfsDirPage>> readdirplus_page(const NfsFileHandle& directory,
                                                                                std::uint64_t cookie,
                                                                                const NfsVerifier& verifier);
    // CREATE (UNCHECKED); with `truncate` an existing file is cut to 0 bytes.
    [[nodiscard]] boost::asio::awaitable<NfsResult<NfsFileHandle>> create(const NfsFileHandle& directory,
                                                                         const std::string& name, bool truncate);
    [[nodiscard]] boost::asio::awaitable<NfsResult<NfsWriteReply>> write(const NfsFileHandle& file,
                                                                        std::uint64_t offset,
                                                                        std::string_view data);
    [[nodiscard]] boost::asio::awaitable<NfsResult<NfsVerifier>> commit(const NfsFileHandle& file);
    [[nodiscard]] boost::asio::awaitable<NfsResult<void>> rmdir(const NfsFileHandle& directory,
                                                               const std::string& name);
    // WRITEs of at most the write size at `base` onwards (FILE_SYNC asked;
    // a weaker reply is committed before the next piece).
    [[nodiscard]] boost::asio::awaitable<NfsResult<NfsWriteOutcome>> write_all(const NfsFileHandle& file,
                                                                              std::uint64_t base,
                                                                              std::string_view data);

private:
    [[nodiscard]] boost::asio::awaitable<NfsResult<std::string>> read_exact_into(const NfsFileHandle& file,
                                                                               std::uint64_t offset,
                                                                               std::uint64_t count,
                                                                               NfsFileWatch* watch);

    boost::asio::awaitable<NfsResult<void>> remove_tree_level(const NfsFileHandle& directory, const std::string& name,
                                                             std::uint32_t depth);

    std::shared_ptr<RpcConnection> connection_;
    NfsOrigin origin_;
    std::string address_;
    std::uint16_t mount_port_ = 0;
    NfsFileHandle root_;
    std::uint32_t read_size_ = 0;
    std::uint32_t write_size_ = 0;
    bool closed_ = false;
};

}  // namespace tamber_worker::nfs
