// The bulk transfers of the NFS origin: the striped reader that copies a
// byte range of an origin file into a local partial file with up to six
// sessions, and the upload of a local tree into an origin directory. Local
// file work runs on the given pool for blocking jobs.
#pragma once

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "util/file_at.hpp"
#include "nfs/libnfs_session.hpp"

namespace tamber_worker::nfs {

// Tuning of the striped reader.
struct StripeSettings {
    std::uint64_t chunk_size = 1'048'576;
    std::size_t most_readers = 6;
    // READs each reader keeps in flight on its connection.
    std::size_t reads_per_reader = 4;
    std::size_t permits = 32;
    std::size_t channel_capacity = 38;
    std::chrono::nanoseconds shortest_window = std::chrono::milliseconds(400);
    std::uint64_t least_remaining_chunks = 33;
    double capped_share = 0.9;
    double keeping_gain = 1.12;
    std::chrono::nanoseconds stall_limit = std::chrono::seconds(60);
};

// Copies [start, end) of an origin file into `partial` at the same offsets.
// With start 0 the partial is truncated first; otherwise a longer partial is
// cut back to `start` and a shorter one is refused.
[[nodiscard]] boost::asio::awaitable<NfsResult<void>> nfs_read_striped(boost::asio::thread_pool& pool,
                                                                      const NfsOrigin& origin,
                                                                      const NfsFileHandle& file,
                                                                      const util::FileAt& partial,
                                                                      std::uint64_t start, std::uint64_t end,
                                                                      NfsReadProgress progress, NfsPacer* pacer,
                                                                      const StripeSettings& settings = {});

// Uploads the local directory `local` into the origin directory `remote`:
// directories made when missing, links recreated with their exact targets,
// regular files kept or extended only when `sources` proves what lies there
// came from the same local file (see `NfsSeedSources`), else written from
// their start. Directories deeper than 16 levels below the start, and local
// entries that are neither directories, links nor regular files, are
// refused. A stop of the pacer ends the upload between blocks.
[[nodiscard]] boost::asio::awaitable<NfsResult<void>> nfs_seed_tree(LibnfsSession& session,
                                                                   boost::asio::thread_pool& pool,
                                                                   const std::filesystem::path& local,
                                                                   const NfsFileHandle& remote, NfsPacer* pacer,
                                                                   NfsSeedSources* sources, std::uint32_t depth);

}  // namespace tamber_worker::nfs
