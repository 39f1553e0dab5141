// Small fixtures for tests that read the environment or need a scratch folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace tamber_worker::testing {

// Sets and unsets environment variables for one test and restores every one
// it touched when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // Sets one variable at once.
    ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* value = std::getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

// `name` joined below `folder`, or none when the name is absolute or has a
// ".." part: a fixture must not write outside its own temporary folder, and
// `folder / "/fresh"` is "/fresh".
inline std::optional<std::filesystem::path> below(const std::filesystem::path& folder,
                                                  const std::filesystem::path& name) {
    if (name.has_root_path()) return std::nullopt;
    for (const auto& part : name) {
        if (part == "..") return std::nullopt;
    }
    return folder / name;
}

// The same, throwing std::invalid_argument (the test fails naming the name).
inline std::filesystem::path below_or_throw(const std::filesystem::path& folder, const std::filesystem::path& name) {
    auto joined = below(folder, name);
    if (!joined) throw std::invalid_argument("a fixture name leaves its folder: " + name.string());
    return *joined;
}

// A fresh directory under the system's temporary folder (or under `base`, a
// second file system such as /dev/shm), removed with its content whatever the
// test's assertions do.
class TempDir {
public:
    TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
    explicit TempDir(const std::filesystem::path& base) {
        std::string pattern = (base / "tamber-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return below_or_throw(path_, name); }

private:
    std::filesystem::path path_;
};

}  // namespace tamber_worker::testing
