// A scripted NFSv3 responder on the loopback for the faults a real server
// does not produce on demand: WRITE replies with weaker stability, short,
// zero or over-long counts, a write verifier that changes before COMMIT,
// listing entries without attributes or handles, a listing that makes no
// progress or never ends, and directories that contain themselves. It speaks
// MOUNT and NFS on one port, through libnfs's server side; everything it is
// not scripted for answers in the plainest way (files of size 0, empty
// directories).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nfs/origin.hpp"

namespace tamber_worker::testing {

class ScriptedNfsServer {
public:
    struct WriteReply {
        int status = 0;                 // NFS3_OK
        std::optional<std::uint32_t> count;  // none: every byte sent
        int committed = 2;              // FILE_SYNC
        std::array<char, 8> verifier{'v', 'e', 'r', 'f', '0', '0', '0', '1'};
    };
    // One scripted directory entry.
    struct Entry {
        std::string name;
        std::optional<std::string> handle;
        std::optional<nfs::NfsAttributes> attributes;
    };

    ScriptedNfsServer();
    ~ScriptedNfsServer();
    ScriptedNfsServer(const ScriptedNfsServer&) = delete;
    ScriptedNfsServer& operator=(const ScriptedNfsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // An origin of this server (both ports given).
    [[nodiscard]] nfs::NfsOrigin origin() const;

    // Decides the reply of the n-th WRITE (0-based) from its offset and count.
    void on_write(std::function<WriteReply(std::size_t n, std::uint64_t offset, std::uint32_t count)> script);
    // The verifier of the n-th COMMIT.
    void on_commit(std::function<std::array<char, 8>(std::size_t n)> script);
    // The largest WRITE the server allows (FSINFO wtmax).
    void set_write_max(std::uint32_t bytes);
    // The entries READDIRPLUS lists for a directory handle ("root" is the root).
    void set_directory(const std::string& handle, std::vector<Entry> entries);
    // A name LOOKUP finds: in any directory, the object with this handle and attributes.
    void set_object(const std::string& name, std::string handle, std::optional<nfs::NfsAttributes> attributes);
    // The attributes GETATTR gives for a handle.
    void set_attributes(const std::string& handle, nfs::NfsAttributes attributes);
    // READDIRPLUS answers every page empty, without eof, with the request's cookie.
    void stall_listings();
    // READDIRPLUS of this directory does not reach eof before its 10000th
    // page (a client that never stops reading ends there): each page moves
    // the cookie on and brings one new file, or only "." with `dot_pages`.
    void endless_listing(const std::string& handle, bool dot_pages);

    struct Call {
        int procedure = 0;
        std::uint64_t offset = 0;
        std::uint32_t count = 0;
        std::string name;
    };
    [[nodiscard]] std::vector<Call> calls() const;
    [[nodiscard]] std::size_t count_of(int procedure) const;

    // Used by the procedure handlers.
    struct State;

private:
    void serve();

    std::unique_ptr<State> state_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace tamber_worker::testing
