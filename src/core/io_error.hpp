// The error of the worker's file operations (manifest, worker state, persisted
// lighting effects): a kind that callers branch on — a missing file is often
// not a failure — and the text that reaches operators. Also the whole-file read
// those operations share.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tamber_worker::core {

struct IoError {
    enum class Kind { NotFound, PermissionDenied, InvalidData, InvalidInput, Other };

    Kind kind = Kind::Other;
    std::string text;

    // An operating-system error; its text is the system's description.
    [[nodiscard]] static IoError from_code(const std::error_code& code);
    [[nodiscard]] static IoError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
    [[nodiscard]] static IoError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
    [[nodiscard]] static IoError other(std::string text) { return {Kind::Other, std::move(text)}; }

    [[nodiscard]] bool not_found() const { return kind == Kind::NotFound; }
};

// The whole content of a file, as bytes.
[[nodiscard]] std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// The whole content of a small file that someone else may have put in place.
// Only a regular file of at most `limit` bytes is read: a FIFO or device is
// refused without waiting on it ("not a regular file"), a folder gives the
// system's "Is a directory", a larger file "larger than {limit} bytes".
[[nodiscard]] std::expected<std::string, IoError> read_small_regular_file(const std::filesystem::path& path,
                                                                          std::size_t limit);

}  // namespace tamber_worker::core
