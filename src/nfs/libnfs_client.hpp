// The process's NFS origin client: sessions of `LibnfsSession`, the walks of
// walks.hpp and the transfers of transfers.hpp, with a small pool of its own
// for the local file work of the transfers.
#pragma once

#include <memory>

#include "nfs/origin.hpp"

namespace tamber_worker::nfs {

[[nodiscard]] std::shared_ptr<NfsOriginClient> make_libnfs_client();

}  // namespace tamber_worker::nfs
