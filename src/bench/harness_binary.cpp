/*
 * Finds the benchmark harness, checks its signature and writes the checked bytes to a fresh
 * executable file whose path is returned. The signing key must be present before any source is
 * looked at. Bytes and signature travel together in memory, from a host file or a download,
 * through the check to the staged copy. The steps run synchronously, and an awaitable wrapper
 * passes them to the context's blocking runner. Errors are returned as text, and the first failing
 * stage ends the process.
 */
#include "bench/harness_binary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/error_reports.hpp"
#include "core/io_error.hpp"
#include "node/trusted_file.hpp"
#include "protocol/envelope.hpp"
#include "transfer/release_service.hpp"
#include "util/atomic_file.hpp"
#include "util/blocking.hpp"
#include "util/minisign.hpp"
#include "util/system_text.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace tamber_worker::bench {

namespace fs = std::filesystem;

namespace {

// Keeps the exact bytes that are checked next to their signature. The staged copy is made from
// these bytes, so a source file that changes after being read has no effect on what is written.
struct Artefact {
    std::string bytes;
    std::string signature;
};

// The signature may come from elsewhere than beside the file, because read_bench_signature honours
// TMBR_BENCH_SIG first.
std::expected<Artefact, std::string> read_host_artefact(const fs::path& path) {
    auto bytes = core::read_small_regular_file(path, kHarnessSizeCap);
    if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), bytes.error().text));
    auto signature = read_bench_signature(path);
    if (!signature) return std::unexpected(std::move(signature.error()));
    return Artefact{std::move(*bytes), std::move(*signature)};
}

// Downloads the binary and then its signature, each with its own size limit. TMBR_BENCH_SIG plays
// no part here: the signature is taken from the binary's URL with ".minisig" appended.
std::expected<Artefact, std::string> fetch_artefact(const std::optional<std::string>& endpoint) {
    if (!endpoint) return std::unexpected(std::string("no controller release endpoint to fetch tamber-bench from"));
    const std::string url = fmt::format("{}/{}", *endpoint, kHarnessName);
    auto bytes = transfer::download_to_file(url, kHarnessSizeCap);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string signature_url = url + ".minisig";
    auto signature = transfer::download_to_file(signature_url, kSignatureSizeCap);
    if (!signature) return std::unexpected(std::move(signature.error()));
    if (!util::is_valid_utf8(*signature)) {
        return std::unexpected(fmt::format("signature not UTF-8: {}", signature_url));
    }
    return Artefact{std::move(*bytes), std::move(*signature)};
}

// Tries the sources in a fixed order: the configured file, the installed one, an earlier fetched
// one, then the release endpoint. The first source present is final; if reading it fails, that
// error is returned and later sources are not tried.
std::expected<Artefact, std::string> find_artefact(const std::optional<std::string>& endpoint) {
    if (auto configured = env_nonempty("TMBR_BENCH_BIN")) return read_host_artefact(*configured);
    const fs::path directory = env_nonempty("TMBR_BENCH_DIR").value_or(std::string(kDefaultBenchDir));
    const fs::path installed = directory / kHarnessName;
    std::error_code error;
    // The error_code overload does not throw, so a missing or inaccessible path counts as "not
    // installed" and the search continues.
    if (fs::is_regular_file(installed, error)) return read_host_artefact(installed);
    auto candidates = find_fetched_bench_binary(directory);
    if (!candidates.empty()) {
        // Path order, component by component, byte-wise: the last is the newest.
        std::ranges::sort(candidates);
        return read_host_artefact(candidates.back());
    }
    return fetch_artefact(endpoint);
}

std::vector<fs::path> staging_directories(const fs::path& runtime_dir) {
    // A configured directory replaces both defaults instead of being put ahead of them, so there
    // is no fallback when it cannot be used.
    if (auto configured = env_nonempty("TMBR_BENCH_EXEC_DIR")) return {fs::path(*configured)};
    return {fs::path(kStateDir), runtime_dir};
}

// A name no earlier copy of this process took: the millisecond clock, and a
// counter when two copies fall into the same millisecond.
fs::path copy_name(const fs::path& directory, unsigned attempt) {
    static std::atomic<std::uint64_t> counter{0};
    std::string name = fmt::format("tamber-bench.verified.{}", protocol::unix_now_ms());
    // The first attempt uses the bare clock value; a retry may be named
    // "tamber-bench.verified.1000-0". The counter is shared by all threads and is atomic, so two
    // simultaneous retries get different suffixes. A clash with a file from another process is
    // caught by O_EXCL at the open.
    if (attempt > 0) name += fmt::format("-{}", counter.fetch_add(1));
    return directory / name;
}

}  // namespace

std::optional<std::string> env_nonempty(const char* name) { return core::env_var_nonempty(name); }

// Returns matches in directory order, which is unspecified, so a caller that wants a particular
// one must sort. A directory that cannot be opened gives an empty list.
std::vector<fs::path> find_fetched_bench_binary(const fs::path& directory) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) return found;
    // Advancing with an error_code avoids an exception; if reading fails midway, the entries found
    // so far are returned.
    for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) break;
        const std::string name = entry->path().filename().string();
        if (!util::is_valid_utf8(name)) continue;
        // The trailing hyphen matters: staged copies are called "tamber-bench.verified." plus a
        // number and so do not match. Signature files lie under the same prefix and are excluded
        // by their suffix.
        if (name.starts_with("tamber-bench-") && !name.ends_with(".minisig")) found.push_back(entry->path());
    }
    return found;
}

// TMBR_BENCH_SIG, when set, applies to whichever executable is passed, and a failure to read it is
// final. Otherwise the signature is the executable's full name plus ".minisig". Text that is not
// UTF-8 is refused in both cases.
std::expected<std::string, std::string> read_bench_signature(const fs::path& executable) {
    if (auto configured = env_nonempty("TMBR_BENCH_SIG")) {
        auto text = core::read_small_regular_file(*configured, kSignatureSizeCap);
        if (!text) return std::unexpected(fmt::format("cannot read signature {}: {}", *configured, text.error().text));
        if (!util::is_valid_utf8(*text)) {
            return std::unexpected(fmt::format("cannot read signature {}: stream did not contain valid UTF-8", *configured));
        }
        return std::move(*text);
    }
    const std::string path = executable.string() + ".minisig";
    auto text = core::read_small_regular_file(path, kSignatureSizeCap);
    if (!text) return std::unexpected(fmt::format("bench signature {} missing (fail-closed): {}", path, text.error().text));
    if (!util::is_valid_utf8(*text)) {
        return std::unexpected(
            fmt::format("bench signature {} missing (fail-closed): stream did not contain valid UTF-8", path));
    }
    return std::move(*text);
}

void report_bench_artifact_error(std::string_view text) {
    (void)core::record_error_report(core::ErrorTag::BenchArtifact, "BenchArtifactError", std::string(text), {},
                                    std::nullopt);
}

// Tries the directories in order and returns the first finished copy, which stays on disk for the
// caller. If all are passed over, the error describes the last one tried; an empty list gives the
// initial text.
std::expected<fs::path, std::string> write_verified_copy(std::string_view bytes, const std::vector<fs::path>& directories) {
    std::string failure = "no stage dir candidate";
    for (const fs::path& directory : directories) {
        // Root runs the copy: it is made only beneath folders no other user can change.
        if (auto made = node::make_trusted_folder(directory); !made) {
            failure = fmt::format("cannot create {}: {}", directory.string(), made.error().reason());
            continue;
        }
        fs::path path;
        util::UniqueFd fd;
        // Just a name that already exists is worth another attempt, up to 8 in all. Any other
        // error would recur under a new name, so it ends the loop at once.
        for (unsigned attempt = 0; attempt < 8; ++attempt) {
            path = copy_name(directory, attempt);
            // O_EXCL makes the call fail if the name exists, even as a symbolic link, so an
            // existing file is not opened or overwritten.
            fd = util::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
            if (fd.get() >= 0 || errno != EEXIST) break;
        }
        if (fd.get() < 0) {
            failure = fmt::format("cannot stage bench binary in {}: {}", directory.string(), util::system_text(errno));
            continue;
        }
        // The umask may have narrowed the creation mode; the copy is the
        // owner's executable before its first byte is written.
        if (::fchmod(fd.get(), 0700) != 0) {
            // Saved before the unlink, which may change errno. Unlike the other failures, this one
            // returns at once instead of moving on to the next directory.
            const int chmod_error = errno;
            ::unlink(path.c_str());
            return std::unexpected(fmt::format("cannot chmod bench binary: {}", util::system_text(chmod_error)));
        }
        if (!util::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
            // The message is built before the unlink so that errno still describes the write or
            // sync that failed. The unlink then removes the partial copy, and the next directory
            // gets its turn.
            failure = fmt::format("cannot stage bench binary in {}: {}", directory.string(), util::system_text(errno));
            ::unlink(path.c_str());
            continue;
        }
        return path;
    }
    return std::unexpected(std::move(failure));
}

// Must run where blocking is acceptable: it reads files, may download and waits for a disk sync.
std::expected<fs::path, std::string> resolve_bench_binary_now(const std::optional<std::string>& update_pubkey,
                                                              const HarnessSources& sources) {
    // Refusing before the search means that without a key nothing is read, downloaded or staged.
    if (!update_pubkey) return std::unexpected(std::string("bench execution refused: no signing key embedded (fail-closed)"));
    auto artefact = find_artefact(sources.release_endpoint);
    if (!artefact) return std::unexpected(std::move(artefact.error()));
    // Nothing is written to a staging directory until this check passes, so a rejected binary
    // leaves no executable copy behind.
    if (auto verified = util::verify_minisign_file(*update_pubkey, artefact->bytes, artefact->signature); !verified) {
        return std::unexpected(fmt::format("bench signature verification failed: {}", verified.error()));
    }
    return write_verified_copy(artefact->bytes, staging_directories(sources.runtime_dir));
}

boost::asio::awaitable<std::expected<fs::path, std::string>> resolve_bench_binary(std::optional<std::string> update_pubkey,
                                                                                  const router::ModuleContext& context) {
    // The endpoint and runtime directory are taken from the context first, and the lambda owns
    // them along with the key. The blocking work therefore does not touch the context.
    HarnessSources sources{.release_endpoint = transfer::release_endpoint(context), .runtime_dir = context.runtime_dir};
    auto resolve = [key = std::move(update_pubkey), sources = std::move(sources)] {
        return resolve_bench_binary_now(key, sources);
    };
    co_return co_await util::run_blocking(context.blocking.get(), std::move(resolve));
}

}  // namespace tamber_worker::bench
