// What the enrollment and renewal tests share: a private identity directory
// and machine id file per test, a way to run one coroutine to its end, and
// small file readers.
#pragma once

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/test_pki.hpp"

namespace tamber_worker::testing {

// Names a fresh identity directory (not yet created) and machine id file
// through TMBR_IDENTITY_DIR and TMBR_MACHINE_ID_FILE for as long as it lives.
class EnrollmentEnv {
public:
    EnrollmentEnv() {
        ::setenv("TMBR_IDENTITY_DIR", identity_dir().c_str(), 1);
        ::setenv("TMBR_MACHINE_ID_FILE", machine_id_file().c_str(), 1);
    }
    ~EnrollmentEnv() {
        ::unsetenv("TMBR_IDENTITY_DIR");
        ::unsetenv("TMBR_MACHINE_ID_FILE");
    }
    EnrollmentEnv(const EnrollmentEnv&) = delete;
    EnrollmentEnv& operator=(const EnrollmentEnv&) = delete;

    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path identity_dir() const { return root_ / "identity"; }
    std::filesystem::path machine_id_file() const { return root_ / "machine-id"; }
    std::filesystem::path identity_file(std::string_view name) const { return identity_dir() / name; }

    // The environment of a worker child process using these paths.
    std::map<std::string, std::string> child_env() const {
        return {{"TMBR_IDENTITY_DIR", identity_dir().string()},
                {"TMBR_MACHINE_ID_FILE", machine_id_file().string()},
                {"TMBR_LOG_FORMAT", "json"}};
    }

private:
    TempPkiDir root_;
};

// Runs the coroutine on a private io_context until it ends; an exception that
// escapes it is rethrown here.
template <class T>
T run_to_end(boost::asio::awaitable<T> operation) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) {
            result.emplace(std::move(value));
        }
    });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

inline void run_to_end(boost::asio::awaitable<void> operation) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Permission bits of a file; -1 when it does not exist.
inline int file_mode(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return -1;
    }
    return static_cast<int>(status.st_mode & 07777);
}

}  // namespace tamber_worker::testing
