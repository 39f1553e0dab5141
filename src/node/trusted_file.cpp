#include "node/trusted_file.hpp"

#include "node/path_trust.hpp"

namespace tamber_worker::node {

std::expected<TrustedFile, TrustedFileError> read_trusted_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                               Links links, uid_t worker) {
    // The folder itself is judged here; every folder from `/` down to it is
    // to be judged on its opened descriptor as well, by the path walker of
    // node/path_trust, through `TrustedFolders::open`.
    static const core::TrustedFolders kFolders{
        .open = {},
        .judge_link_folder = [](const std::filesystem::path& folder, const struct stat& status,
                                uid_t user) -> std::optional<core::TrustedFolders::Verdict> {
            auto problem = judge_path_entry(folder.string(), status, user);
            if (!problem) return std::nullopt;
            return core::TrustedFolders::Verdict{.why = problem->why, .fix = problem->fix};
        }};
    return core::read_trusted_file(path, max_bytes, links, worker, kFolders);
}

}  // namespace tamber_worker::node
