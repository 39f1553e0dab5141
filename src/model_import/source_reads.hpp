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
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "model_import/import_error.hpp"
#include "model_import/operation.hpp"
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

// The status (fstat) of the file open at `fd`, waiting as above.
[[nodiscard]] std::expected<struct stat, int> source_status(int fd, const SourceWait& wait);

// Opens `path` with `flags` as open(2) does, waiting as above.
[[nodiscard]] std::expected<SourceFile, int> open_source(const fs::path& path, int flags, SourceWait wait);
// The same through `access`: the worker's own opens as above, another user's
// child as `TreeAccess::open` (with its own bound); reads as above.
[[nodiscard]] std::expected<SourceFile, int> open_source(const TreeAccess& access, const fs::path& path, int flags,
                                                         SourceWait wait);

// A walk of an import source (a probe's, an import's before its copy, a
// look at its folder) makes many calls, each of which may wait on a file
// system that stopped answering, many of them below this folder's code. So
// the whole walk runs on a helper thread, and its caller waits as above, but
// counting the time since the source last answered one of the walk's calls
// (`source_answered`), plus `kSourceWalkGrace` so that a bounded wait inside
// the walk (a read above, a user's child) ends first with its own words.
// A walk given up on (ETIMEDOUT, ECANCELED) goes on on its helper thread
// until the file system answers, and then each further call it makes through
// these helpers fails at once (ECANCELED). It must own what it uses.
inline constexpr std::chrono::milliseconds kSourceWalkGrace = std::chrono::seconds(1);

template <class Value>
[[nodiscard]] std::expected<Value, int> walk_source(std::function<Value()> walk, const SourceWait& wait);

// Notes that the source answered a call of the walk running on this thread
// (nothing outside a walk).
void source_answered();
// Whether the walk running on this thread was given up on: its next call
// fails instead of being made.
[[nodiscard]] bool source_walk_given_up();

// `walk` of the import's source folder `folder` run as `walk_source` runs
// it, waiting as the import's reads do (on the operation's cancel, the
// worker's shutdown): a source that stops answering fails naming `folder`
// ("<folder>: its file system did not answer within 10 s"), a stop as
// cancelled.
template <class Value>
[[nodiscard]] ImportResult<Value> walk_import_source(const ImportOperation& operation, const fs::path& folder,
                                                     std::function<ImportResult<Value>()> walk);
// That failure.
[[nodiscard]] ModelImportError source_walk_failure(const ImportOperation& operation, const fs::path& folder, int error);

// The text of an error of these calls: the child's (`TreeAccess::unanswered`)
// when `access` ended it, that the source's file system did not answer
// (ETIMEDOUT) or that the wait was stopped (ECANCELED), else the system's.
[[nodiscard]] std::string source_error_text(int error, const TreeAccess* access = nullptr);

namespace detail {

// Runs `body` on a helper thread and waits as `walk_source` describes: 0
// once it ended, else why the wait ended (ETIMEDOUT, ECANCELED, or EAGAIN
// when no thread could be made).
[[nodiscard]] int run_watched_walk(std::function<void()> body, const SourceWait& wait);

}  // namespace detail

template <class Value>
std::expected<Value, int> walk_source(std::function<Value()> walk, const SourceWait& wait) {
    // Shared with the helper, which may outlive this wait.
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    const int error = detail::run_watched_walk(
        [outcome, walk = std::move(walk)] {
            try {
                outcome->value.emplace(walk());
            } catch (...) {
                outcome->failure = std::current_exception();
            }
        },
        wait);
    if (error != 0) return std::unexpected(error);
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(*outcome->value);
}

template <class Value>
ImportResult<Value> walk_import_source(const ImportOperation& operation, const fs::path& folder,
                                       std::function<ImportResult<Value>()> walk) {
    const SourceWait wait{[&operation] { return operation.cancelled(); }};
    auto walked = walk_source<ImportResult<Value>>(std::move(walk), wait);
    if (!walked) return std::unexpected(source_walk_failure(operation, folder, walked.error()));
    return std::move(*walked);
}

}  // namespace tamber_worker::model_import
