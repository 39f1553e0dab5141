// The judgement of symbolic links in a repository from a shared origin,
// against the kernel's own answer. The input lays out a small tree of
// folders, files and links in a scratch folder; every link of the tree read
// back is resolved by the check and opened by the kernel beneath the root
// (openat2 with RESOLVE_BENEATH): inside exactly when the kernel reaches it
// without leaving the root, at the same place; leaving, a loop, a file used
// as a folder and a missing component (a dangling link, refused) each as the
// kernel says, but for a link that leaves after more than 20 links, which
// the kernel may call a loop (see `kernel_counted_twice`).
//
// Input: one entry a line, at most kMaxEntries of them: "d" and a path (a
// folder), "f" and a path (a file), "l" and a path, "=", a target (a link).
// Paths are up to four "/"-separated names of [a-z0-9]; other lines are
// skipped.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cache/cache_copy.hpp"
#include "fuzz_support.hpp"
#include "util/unique_fd.hpp"

namespace tamber_worker::fuzz {
namespace {

namespace fs = std::filesystem;
using Outcome = cache::LinkResolution::Outcome;

constexpr std::size_t kMaxEntries = 48;
// Shallow enough to stay within the copy's depth limit.
constexpr std::size_t kMaxComponents = 4;

bool plain_path(std::string_view path) {
    if (path.empty() || path.size() > 64 || path.front() == '/' || path.back() == '/') return false;
    char previous = '/';
    std::size_t components = 1;
    for (const char c : path) {
        const bool name_char = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!name_char && !(c == '/' && previous != '/')) return false;
        if (c == '/') ++components;
        previous = c;
    }
    return components <= kMaxComponents;
}

void lay_out(const fs::path& root, std::string_view input) {
    std::size_t made = 0;
    while (!input.empty() && made < kMaxEntries) {
        std::string_view line = next_piece(input);
        if (line.empty()) continue;
        const char kind = line.front();
        line.remove_prefix(1);
        std::string_view target;
        if (kind == 'l') {
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) continue;
            target = line.substr(equals + 1);
            line = line.substr(0, equals);
            if (target.empty() || target.size() >= PATH_MAX || target.find('\0') != std::string_view::npos) continue;
        }
        if (!plain_path(line)) continue;
        const fs::path path = root / line;
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) continue;
        if (kind == 'd') {
            fs::create_directory(path, error);
        } else if (kind == 'f') {
            const util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        } else if (kind == 'l') {
            (void)::symlink(std::string(target).c_str(), path.c_str());
        }
        ++made;
    }
}

// The kernel's resolution of `path` beneath `root`: the path reached, or the error.
struct KernelAnswer {
    int error = 0;
    std::string reached;
};

KernelAnswer open_beneath(int root, const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    // A rename anywhere on the machine during a ".." makes the kernel ask
    // for a retry.
    util::UniqueFd opened;
    for (int attempt = 0; attempt < 1000 && !opened.valid(); ++attempt) {
        opened.reset(static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how)));
        if (!opened.valid() && errno != EAGAIN) break;
    }
    if (!opened.valid()) return {errno, {}};
    std::error_code error;
    const fs::path reached = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(opened.get()), error);
    require(!error, "the opened path can be read back");
    return {0, reached.native()};
}

Outcome kernel_outcome(int error) {
    switch (error) {
        case 0:
            return Outcome::Inside;
        case EXDEV:
            return Outcome::Leaves;
        case ELOOP:
            return Outcome::Loop;
        case ENOTDIR:
        case ENAMETOOLONG:
            return Outcome::Broken;
        case ENOENT:
            return Outcome::Missing;
        default:
            require(false, "the kernel answers with a known error");
            return Outcome::Broken;
    }
}

// Leaving the root by ".." is met first in the kernel's lock-free walk, which
// gives up there and walks the path again, the links it followed still
// counted: a resolution that follows more than half the limit of links before
// it leaves ends in ELOOP where the cache was warm and in EXDEV where it was
// not. Both refuse, and which one the kernel says depends on its caches, so
// the check answers the one it can tell from the tree alone.
bool kernel_counted_twice(const cache::LinkResolution& judged, int kernel_error) {
    return judged.outcome == Outcome::Leaves && kernel_error == ELOOP && 2 * judged.links > cache::kLinkHopLimit;
}

void judge(const fs::path& root, int root_fd, const cache::TreeShape& shape, const std::string& link) {
    const cache::LinkResolution judged = cache::resolve_link(shape, link);
    const KernelAnswer kernel = open_beneath(root_fd, link);
    if (kernel_counted_twice(judged, kernel.error)) return;
    require(kernel_outcome(kernel.error) == judged.outcome, "the check agrees with the kernel");
    if (kernel.error == 0) {
        const std::string expected = judged.path.empty() ? root.native() : (root / judged.path).native();
        require(kernel.reached == expected, "an inside link leads where the kernel reaches");
    }
}

// The same link where the repository may be left and entered again by name
// (`TreeShape::above`): the kernel resolves it beneath the folder two levels
// up. Inside exactly when the kernel ends inside the repository, at the same
// place; a loop, a file used as a folder or a missing component inside as the
// kernel says; leaving: the kernel ends outside or fails out there.
void judge_with_way_back(const fs::path& root, int outer_fd, cache::TreeShape shape, const std::string& link) {
    shape.above = {root.filename().native(), root.parent_path().filename().native()};
    const cache::LinkResolution judged = cache::resolve_link(shape, link);
    const std::string below = (root.parent_path().filename() / root.filename() / link).native();
    const KernelAnswer kernel = open_beneath(outer_fd, below);
    const bool kernel_inside =
        kernel.error == 0 && (kernel.reached == root.native() || kernel.reached.starts_with(root.native() + "/"));
    if (judged.outcome == Outcome::Leaves) {
        require(!kernel_inside, "a link judged leaving does not end inside the repository");
        return;
    }
    require(kernel_outcome(kernel.error) == judged.outcome, "the check with the way back agrees with the kernel");
    if (kernel.error == 0) {
        const std::string expected = judged.path.empty() ? root.native() : (root / judged.path).native();
        require(kernel.reached == expected, "an inside link with the way back leads where the kernel reaches");
    }
}

}  // namespace
}  // namespace tamber_worker::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamber_worker;
    namespace fs = std::filesystem;
    const fs::path root = fs::canonical(fuzz::scratch_dir()) / "repo";
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(root);
    fuzz::lay_out(root, fuzz::as_text(data, size));
    const util::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    fuzz::require(root_fd.valid(), "the scratch root opens");
    const auto shape = cache::read_tree_shape(root);
    fuzz::require(shape.has_value(), "a shallow tree is read");
    const util::UniqueFd outer_fd(::open(root.parent_path().parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    fuzz::require(outer_fd.valid(), "the folder above the scratch root opens");
    for (const auto& [link, target] : shape->links) {
        fuzz::judge(root, root_fd.get(), *shape, link);
        fuzz::judge_with_way_back(root, outer_fd.get(), *shape, link);
    }
    return 0;
}
