#include "node/trusted_file.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "node/path_trust.hpp"

namespace tamber_worker::node {

namespace {

// The folder a trusted file is read from, opened from `/` with every folder
// on the way judged on its descriptor (`open_judged_folder`); the file is
// then looked up beneath that descriptor.
std::expected<util::UniqueFd, TrustedFileError> open_trusted_folder(const std::filesystem::path& file,
                                                                    const std::filesystem::path& folder,
                                                                    uid_t worker) {
    auto judged = open_judged_folder(folder, MakeMissing::No, worker);
    const int error = errno;
    if (judged) return std::move(judged->fd);
    const UntrustedFolder& problem = judged.error();
    using Kind = TrustedFileError::Kind;
    // A folder that is not there holds no file; one that is no folder, none either.
    if (problem.missing) {
        return std::unexpected(TrustedFileError{.kind = Kind::NotFound,
                                                .path = file.string(),
                                                .why = fmt::format("is missing: {} {}", problem.folder, problem.why),
                                                .fix = problem.fix,
                                                .error = ENOENT});
    }
    if (problem.unusable) {
        return std::unexpected(TrustedFileError{.kind = Kind::Unreadable,
                                                .path = file.string(),
                                                .why = fmt::format("cannot be read: {} {}", problem.folder, problem.why),
                                                .fix = problem.fix,
                                                .error = ENOTDIR});
    }
    if (!problem.status_known) {
        return std::unexpected(TrustedFileError{.kind = Kind::Unreadable,
                                                .path = file.string(),
                                                .why = fmt::format("cannot be read: {} {}", problem.folder, problem.why),
                                                .fix = problem.fix,
                                                .error = error != 0 ? error : EACCES});
    }
    return std::unexpected(TrustedFileError{
        .kind = Kind::NotTrusted,
        .path = file.string(),
        .why = fmt::format("lies below {} (owner uid {}, mode {:04o}), which {}: another user could change what is read",
                           problem.folder, problem.owner, problem.mode, problem.why),
        .fix = problem.fix});
}

}  // namespace

std::expected<TrustedFile, TrustedFileError> read_trusted_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                               Links links, uid_t worker) {
    const core::TrustedFolders folders{
        .open = [path, worker](const std::filesystem::path& folder) { return open_trusted_folder(path, folder, worker); },
        // Judged already on the way; a link in it is followed only when it stays so.
        .judge_link_folder = [](const std::filesystem::path& folder, const struct stat& status,
                                uid_t user) -> std::optional<core::TrustedFolders::Verdict> {
            auto problem = judge_path_entry(folder.string(), status, user);
            if (!problem) return std::nullopt;
            return core::TrustedFolders::Verdict{.why = problem->why, .fix = problem->fix};
        }};
    return core::read_trusted_file(path, max_bytes, links, worker, folders);
}

}  // namespace tamber_worker::node
