// Helpers shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/atomic_file.hpp"

namespace tamber_worker::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property every input must keep; a broken one is a finding.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// Splits off the first byte of the input to choose among `count` readers.
struct Choice {
    std::size_t index;
    std::string_view rest;
};

inline Choice choose(std::string_view input, std::size_t count) {
    if (input.empty()) return {0, input};
    return {static_cast<unsigned char>(input.front()) % count, input.substr(1)};
}

// Splits off the text up to the first `separator` (all of it when there is
// none), dropping the separator.
inline std::string_view next_piece(std::string_view& text, char separator = '\n') {
    const std::size_t end = text.find(separator);
    const std::string_view piece = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return piece;
}

// A private folder for readers that take a path. Its owner is a static object,
// so the folder goes at every normal exit (the replay's return from main, the
// fuzzer's exit when its time is up); an abort leaves it beside the finding.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tamber-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline const std::filesystem::path& scratch_dir() {
    static const ScratchDir dir;
    return dir.path();
}

// Puts `content` at `name` in the scratch folder (a private file, mode 0600)
// and returns its path. No fsync: the file only has to outlive one input.
inline std::filesystem::path scratch_file(std::string_view name, std::string_view content) {
    std::filesystem::path path = scratch_dir() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0 || !util::write_all(fd, content)) std::abort();
    ::close(fd);
    return path;
}

}  // namespace tamber_worker::fuzz
