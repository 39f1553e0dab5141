/*
 * Turns a corpus digest and a profile name into a directory that holds the matching file. The
 * digest and the name are checked first, because both become parts of paths. Each root is then
 * searched for a copy whose full hash matches, and only when none is found is the release endpoint
 * asked. Downloaded bytes are hashed in memory before the first root that accepts them gets them,
 * through a temporary file and a rename. The coroutine at the end runs this blocking sequence as a
 * job on a pool.
 */
#include "bench/corpus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "bench/harness_binary.hpp"
#include "core/io_error.hpp"
#include "node/trusted_file.hpp"
#include "transfer/release_service.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
#include "util/hashing.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"
#include "util/white_space.hpp"

namespace tamber_worker::bench {

namespace fs = std::filesystem;

namespace {

// Shared by all staging jobs of the process, so two that start within the same millisecond still
// get different temporary names.
std::atomic<std::uint64_t> temp_counter{0};

// Upper-case digits are refused, so the caller folds case first. A digest that passes has 64
// characters and no separator, which makes its prefix usable as a directory name.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The name goes into a file name and a URL. Without '/' and '.' in the allowed set, a name such as
// "../x" cannot point outside the hash directory.
bool is_profile_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::string sha256_hex(std::string_view bytes) { return util::to_hex(util::sha256(bytes)); }

// Process id, milliseconds and counter, for example "412-1700000000000-3". A clock set before 1970
// counts as 0.
std::string temp_suffix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    return fmt::format("{}-{}-{}", ::getpid(), ms, temp_counter.fetch_add(1));
}

// A fresh file, never one planted at the name and never through a link.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return std::unexpected(util::system_text(errno));
    // The data is synced before the caller renames the file, so the final name is not given to
    // content still waiting to be written.
    if (!util::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        // Saved first because unlink may overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        return std::unexpected(util::system_text(error));
    }
    return {};
}

// The first root that takes the file wins. If all fail, the error tells only of the last one
// tried; with no roots it is the initial text.
std::expected<fs::path, std::string> store_corpus(std::string_view bytes, const std::string& hash16,
                                                  const std::string& file_name, const std::vector<fs::path>& roots) {
    const std::string temp_name = fmt::format("{}.tmp-{}", file_name, temp_suffix());
    std::string failure = "no corpus dir candidate";
    for (const fs::path& root : roots) {
        const fs::path directory = root / hash16;
        // Engines are fed from there: made and written only beneath folders no other user can change.
        if (auto made = node::make_trusted_folder(directory); !made) {
            failure = fmt::format("cannot create {}: {}", directory.string(), made.error().reason());
            continue;
        }
        std::error_code error;
        // In the same directory as the final name, so the rename replaces a mismatching older copy
        // in one step.
        const fs::path temp = directory / temp_name;
        if (auto written = write_new_file(temp, bytes); !written) {
            failure = fmt::format("cannot write {}: {}", temp.string(), written.error());
            continue;
        }
        fs::rename(temp, directory / file_name, error);
        if (error) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            failure = fmt::format("cannot move corpus into {}: {}", directory.string(), error.message());
            continue;
        }
        return directory;
    }
    return std::unexpected(std::move(failure));
}

}  // namespace

std::vector<fs::path> corpus_roots(const fs::path& runtime_dir) {
    if (auto configured = env_nonempty("TMBR_BENCH_CORPUS_DIR")) return {fs::path(*configured)};
    return {fs::path(kDefaultCorpusRoot), runtime_dir / "prompt-corpus"};
}

std::expected<fs::path, std::string> stage_prompt_corpus_now(const protocol::CorpusSpec& spec, std::string_view profile,
                                                             const std::vector<fs::path>& roots,
                                                             const std::optional<std::string>& release_endpoint) {
    std::string expected(util::trim_white_space(spec.sha256));
    for (char& c : expected) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Must pass before the prefix is cut below.
    if (!is_hex_digest(expected)) {
        return std::unexpected(fmt::format("controller sent a malformed corpus sha256 ({})", spec.sha256));
    }
    if (!is_profile_name(profile)) return std::unexpected(fmt::format("invalid corpus profile name ({})", profile));
    // The first 16 of 64 digits only name the directory; a match is decided on the whole digest.
    const std::string hash16 = expected.substr(0, 16);
    const std::string file_name = fmt::format("{}.jsonl", profile);
    // The size serves as an upper limit, not an exact length; without one the limit is 67,108,864
    // bytes (64 MiB).
    const std::uint64_t cap = spec.size.value_or(kDefaultCorpusCap);

    // Only a regular file within the cap is read: a FIFO or device planted
    // under a root is passed over without waiting on it, a huge file without
    // holding it in memory.
    for (const fs::path& root : roots) {
        auto bytes = core::read_small_regular_file(root / hash16 / file_name, cap);
        // An unreadable, oversized or differing copy is no error; the search moves to the next
        // root.
        if (bytes && sha256_hex(*bytes) == expected) return root / hash16;
    }

    if (!release_endpoint) {
        return std::unexpected(fmt::format(
            "corpus {} not staged locally and no controller release endpoint to fetch it from", file_name));
    }
    auto bytes = transfer::download_to_file(fmt::format("{}/corpus/{}", *release_endpoint, file_name), cap);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (const std::string digest = sha256_hex(*bytes); digest != expected) {
        return std::unexpected(fmt::format(
            "corpus {} download hash mismatch (expected {}, got {}) — refusing to bench on a divergent corpus", file_name,
            expected, digest));
    }
    return store_corpus(*bytes, hash16, file_name, roots);
}

boost::asio::awaitable<std::expected<fs::path, std::string>> stage_prompt_corpus(const router::ModuleContext& context,
                                                                                 protocol::CorpusSpec spec,
                                                                                 std::string profile) {
    auto roots = corpus_roots(context.runtime_dir);
    auto endpoint = transfer::release_endpoint(context);
    // The job owns everything it uses and does not touch the context, so it can outlive a
    // cancelled caller.
    auto stage = [spec = std::move(spec), profile = std::move(profile), roots = std::move(roots),
                  endpoint = std::move(endpoint)] { return stage_prompt_corpus_now(spec, profile, roots, endpoint); };
    co_return co_await util::run_blocking(context.blocking.get(), std::move(stage));
}

}  // namespace tamber_worker::bench
