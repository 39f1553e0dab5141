// The tests name files by path; the writers take a file in a folder held
// open. This opens the folder of `path` and names the file in it.
#pragma once

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "util/file_at.hpp"

namespace tamber_worker::test_support {

inline util::FileAt file_at(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(folder);
    auto held = std::make_shared<const util::UniqueFd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held->valid()) std::abort();
    return util::FileAt{std::move(held), path.filename().string(), path.string()};
}

}  // namespace tamber_worker::test_support
