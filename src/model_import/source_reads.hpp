// Reads of an import source on a file system that may stop answering (a FUSE
// daemon stopped by its user, a server gone): each blocking call is made on a
// helper thread the caller waits for, at most `kSourceAnswerLimit` without an
// answer and no longer once the operation stops or the worker shuts down.
// A call given up on ends on its helper thread whenever the file system
// answers (or the process ends); the caller has gone on with ETIMEDOUT or
// ECANCELED, and what the call uses (the descriptor, the buffer) is kept
// alive by the call until then.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "model_import/owner_access.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::model_import {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kSourceAnswerLimit = std::chrono::seconds(10);
// The most one read hands back.
inline constexpr std::size_t kSourceReadBytes = 1024 * 1024;

// What ends a wait for the source besides its answer: the operation's stop,
// looked at every tenth of a second (the worker's shutdown always ends it),
// and the time without an answer.
struct SourceWait {
    std::function<bool()> stopped;
    std::chrono::milliseconds limit = kSourceAnswerLimit;
};

// An open source file whose reads wait as above. After a read given up on
// (ETIMEDOUT, ECANCELED) every later call fails the same way at once.
class SourceFile {
public:
    SourceFile(util::UniqueFd fd, SourceWait wait);

    // Up to `wanted` bytes (at most `kSourceReadBytes`) at `offset`; empty at
    // the file's end. Valid until the next call.
    [[nodiscard]] std::expected<std::span<const unsigned char>, int> read(std::uint64_t offset, std::size_t wanted);
    // The file's status (fstat).
    [[nodiscard]] std::expected<struct stat, int> status();

private:
    struct Held;
    std::shared_ptr<Held> held_;
    SourceWait wait_;
    int ended_ = 0;
};

// Opens `path` with `flags` as open(2) does, waiting as above.
[[nodiscard]] std::expected<SourceFile, int> open_source(const fs::path& path, int flags, SourceWait wait);
// The same through `access`: the worker's own opens as above, another user's
// child as `TreeAccess::open` (with its own bound); reads as above.
[[nodiscard]] std::expected<SourceFile, int> open_source(const TreeAccess& access, const fs::path& path, int flags,
                                                         SourceWait wait);

// The text of an error of these calls: the child's (`TreeAccess::unanswered`)
// when `access` ended it, that the source's file system did not answer
// (ETIMEDOUT) or that the wait was stopped (ECANCELED), else the system's.
[[nodiscard]] std::string source_error_text(int error, const TreeAccess* access = nullptr);

}  // namespace tamber_worker::model_import
