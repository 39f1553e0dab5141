/*
 * Plays an NFS server out of a plain local directory, so that code written against the NFS session
 * and origin interfaces runs on ordinary files. open() hands out numbered sessions, and each
 * session keeps the origin alive and reports its reads and its end back to it. A file handle is
 * the bytes of a path relative to the origin's root, so handles are built and resolved by text
 * alone and need no table. Operations first ask failure() for a scripted error under their name
 * and touch the disk only when there is none. Scripted errors, the space override and the read
 * counts are shared by the sessions and guarded by one mutex, which is never held across a
 * co_await.
 */
#include "nfs/partial_writer.hpp"
#include "dir_nfs_origin.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>


namespace fs = std::filesystem;

namespace tamber_worker::testing {
namespace {

using nfs::NfsAttributes;
using nfs::NfsEntryKind;
using nfs::NfsFileHandle;
using nfs::NfsResult;

std::string handle_text(const NfsFileHandle& handle) { return {handle.begin(), handle.end()}; }

// The empty directory is the root and must add no slash: "models" and "a" give "models/a", but the
// root and "a" give "a". A leading slash would make the text an absolute path, and path_of() would
// then leave root_ behind, because appending an absolute path replaces the left side.
std::string join(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

// Describes the entry itself and never follows a link, so a symlink is reported as a symlink even
// when its target is gone. An error from the status call, a missing path included, gives nullopt;
// lookup() relies on that to tell that a name does not exist.
std::optional<NfsAttributes> attributes_of(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) return std::nullopt;
    NfsAttributes attributes;
    switch (status.type()) {
        case fs::file_type::regular:
            attributes.kind = static_cast<std::uint32_t>(NfsEntryKind::regular);
            attributes.size = fs::file_size(path, error);
            break;
        case fs::file_type::directory: attributes.kind = static_cast<std::uint32_t>(NfsEntryKind::directory); break;
        case fs::file_type::symlink: attributes.kind = static_cast<std::uint32_t>(NfsEntryKind::symlink); break;
        case fs::file_type::fifo: attributes.kind = 7; break;
        case fs::file_type::socket: attributes.kind = 6; break;
        // Block and character devices both end up here, as does a type the library cannot name.
        default: attributes.kind = 3; break;
    }
    // A second look at the same path, for the fields std::filesystem does not offer. If the entry
    // vanished in between, kind stays set and the fields below keep their defaults.
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0) {
        attributes.uid = own.st_uid;
        attributes.gid = own.st_gid;
        // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits,
        // which kind already carries.
        attributes.mode = own.st_mode & 07777;
        attributes.fsid = own.st_dev;
        attributes.fileid = own.st_ino;
        // The seconds are widened before the multiplication, so the product is computed in 64
        // bits: 2 s and 5 ns become 2000000005.
        attributes.mtime_ns = static_cast<std::uint64_t>(own.st_mtim.tv_sec) * 1'000'000'000 +
                              static_cast<std::uint64_t>(own.st_mtim.tv_nsec);
        attributes.ctime_ns = static_cast<std::uint64_t>(own.st_ctim.tv_sec) * 1'000'000'000 +
                              static_cast<std::uint64_t>(own.st_ctim.tv_nsec);
    }
    return attributes;
}

// Returns up to count bytes and leaves it to the caller to judge a short result. A 10-byte file
// read at offset 8 with count 4 gives 2 bytes; a file that cannot be opened, or an offset past the
// end, gives an empty string. The buffer is allocated at the full count first, so memory follows
// the request and not the file size.
std::string read_bytes(const fs::path& path, std::uint64_t offset, std::uint64_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Accepts 40 or 64 hex digits, the lengths of a SHA-1 and a SHA-256 in hex, in either letter case.
// The text must be trimmed beforehand, since a trailing newline already changes the length.
bool is_hex_revision(const std::string& text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (const char c : text) {
        // isxdigit is undefined for negative values, which a plain char above 127 can be, hence
        // the cast.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string trimmed(std::string text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    // Empty or all-blank text has no first character to keep; without this return, substr would be
    // called with npos and throw.
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    // For " abc\n" begin is 1 and end is 3, so 3 characters are kept.
    return text.substr(begin, end - begin + 1);
}

// One mounted session over the origin's directory. It holds no open files: each call turns its
// handle into a path and opens it afresh, so changes made on disk between calls are seen by the
// next one.
class DirSession final : public nfs::NfsSession {
public:
    DirSession(std::shared_ptr<DirNfsOrigin> origin, int number) : origin_(std::move(origin)), number_(number) {}
    // A session dropped without close() still leaves the count of live sessions, but is not
    // counted as unmounted. That lets a test tell a clean close from an abandoned session.
    ~DirSession() override {
        if (!closed_) origin_->session_closed(false);
    }

    const NfsFileHandle& root() const override { return root_; }
    std::uint32_t read_size() const override { return 1U << 20; }

    // Closing twice is harmless: closed_ makes sure the origin is told once, here or in the
    // destructor. The body runs only when the returned awaitable is awaited, so calling close()
    // without co_await leaves the session to the destructor.
    boost::asio::awaitable<void> close() override {
        if (!closed_) origin_->session_closed(true);
        closed_ = true;
        co_return;
    }

    // The answer is picked in order: a scripted failure, then the space set by set_space(), then
    // the real numbers of the file system that holds the root.
    boost::asio::awaitable<NfsResult<nfs::NfsSpace>> fsstat() override {
        if (auto failed = origin_->failure("fsstat")) co_return std::unexpected(*failed);
        if (auto space = origin_->space()) co_return *space;
        struct statvfs info{};
        if (::statvfs(origin_->root().c_str(), &info) != 0) co_return std::unexpected("nfs origin fsstat: failed");
        // Block counts are in units of f_frsize, so 1000 blocks of 4096 bytes are 4096000 bytes.
        // f_bavail leaves out blocks reserved for privileged users, so free space can be less than
        // f_bfree would suggest.
        co_return nfs::NfsSpace{.total_bytes = std::uint64_t(info.f_blocks) * info.f_frsize,
                                .free_bytes = std::uint64_t(info.f_bavail) * info.f_frsize};
    }

    boost::asio::awaitable<nfs::NfsLookupResult> lookup(const NfsFileHandle& directory,
                                                        const std::string& name) override {
        if (auto failed = origin_->failure("lookup")) co_return std::unexpected(*failed);
        const std::string relative = join(handle_text(directory), name);
        auto attributes = attributes_of(origin_->path_of(DirNfsOrigin::handle_of(relative)));
        // A name that does not exist is a successful answer holding nothing; the error side is
        // left for scripted failures.
        if (!attributes) co_return std::optional<nfs::NfsFound>{};
        co_return nfs::NfsFound{.handle = DirNfsOrigin::handle_of(relative), .attributes = attributes};
    }

    // Lists one level, in whatever order the directory yields it, without "." and "..". An entry
    // that vanishes during the listing can still appear, with no attributes.
    boost::asio::awaitable<NfsResult<std::vector<nfs::NfsDirEntry>>> read_dir_all(
        const NfsFileHandle& directory) override {
        if (auto failed = origin_->failure("read_dir_all")) co_return std::unexpected(*failed);
        std::error_code error;
        std::vector<nfs::NfsDirEntry> entries;
        for (fs::directory_iterator it(origin_->path_of(directory), error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            entries.push_back({.name = name,
                               .attributes = attributes_of(it->path()),
                               .handle = DirNfsOrigin::handle_of(join(handle_text(directory), name))});
        }
        // An error ends the loop above just as the last entry does, so it has to be checked here,
        // or a partial listing would pass for a complete one.
        if (error) co_return std::unexpected(fmt::format("nfs origin readdir: {}", error.message()));
        co_return entries;
    }

    boost::asio::awaitable<NfsResult<std::string>> read_exact(const NfsFileHandle& file, std::uint64_t offset,
                                                              std::uint64_t count) override {
        if (auto failed = origin_->failure("read_exact")) co_return std::unexpected(*failed);
        // Counted before the read and after the scripted failure: a read that comes up short
        // counts, a scripted failure does not.
        origin_->session_read(number_);
        std::string bytes = read_bytes(origin_->path_of(file), offset, count);
        // Exact means all or nothing: a file shorter than offset + count is an error, never a
        // partial result.
        if (bytes.size() != count) co_return std::unexpected("origin file ended before the planned size");
        co_return bytes;
    }

    // The limit cuts and does not fail: a longer file comes back as its first limit bytes. These
    // reads are not added to the per-session counts.
    boost::asio::awaitable<NfsResult<std::string>> read_small_file(const NfsFileHandle& file,
                                                                   std::uint64_t limit) override {
        if (auto failed = origin_->failure("read_small_file")) co_return std::unexpected(*failed);
        co_return read_bytes(origin_->path_of(file), 0, limit);
    }

    // Gives the target as it is stored in the link, neither resolved nor checked for existence.
    boost::asio::awaitable<NfsResult<std::string>> read_link(const NfsFileHandle& link) override {
        if (auto failed = origin_->failure("read_link")) co_return std::unexpected(*failed);
        std::error_code error;
        const fs::path target = fs::read_symlink(origin_->path_of(link), error);
        if (error) co_return std::unexpected(fmt::format("nfs origin readlink: {}", error.message()));
        co_return target.string();
    }

    // Creates one level, so the parent must exist. A directory that is already there is no error
    // for create_directory, and the call then succeeds with the same handle.
    boost::asio::awaitable<NfsResult<NfsFileHandle>> mkdir(const NfsFileHandle& directory,
                                                           const std::string& name) override {
        if (auto failed = origin_->failure("mkdir")) co_return std::unexpected(*failed);
        const std::string relative = join(handle_text(directory), name);
        std::error_code error;
        fs::create_directory(origin_->path_of(DirNfsOrigin::handle_of(relative)), error);
        if (error) co_return std::unexpected(fmt::format("nfs origin mkdir {}: {}", name, error.message()));
        co_return DirNfsOrigin::handle_of(relative);
    }

    boost::asio::awaitable<NfsResult<void>> write_file(const NfsFileHandle& directory, const std::string& name,
                                                       const std::string& bytes) override {
        if (auto failed = origin_->failure("write_file")) co_return std::unexpected(*failed);
        // Truncation makes this a replacement: nothing of a longer earlier file remains. A failed
        // open leaves the stream in a failed state, so the one check after the write covers both.
        std::ofstream out(origin_->path_of(DirNfsOrigin::handle_of(join(handle_text(directory), name))),
                          std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) co_return std::unexpected(fmt::format("nfs origin write: cannot write {}", name));
        co_return NfsResult<void>{};
    }

    boost::asio::awaitable<NfsResult<void>> write_at(const NfsFileHandle& file, std::uint64_t offset,
                                                     const std::string& bytes) override {
        if (auto failed = origin_->failure("write_at")) co_return std::unexpected(*failed);
        // Opening with in as well as out keeps the existing contents and requires the file to
        // exist; out alone would empty it and lose the bytes around the written range.
        std::fstream out(origin_->path_of(file), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) co_return std::unexpected("nfs origin write: cannot write");
        co_return NfsResult<void>{};
    }

    boost::asio::awaitable<NfsResult<void>> symlink(const NfsFileHandle& directory, const std::string& name,
                                                    const std::string& target) override {
        if (auto failed = origin_->failure("symlink")) co_return std::unexpected(*failed);
        std::error_code error;
        fs::create_symlink(target, origin_->path_of(DirNfsOrigin::handle_of(join(handle_text(directory), name))),
                           error);
        if (error) co_return std::unexpected(fmt::format("nfs origin symlink {}: {}", name, error.message()));
        co_return NfsResult<void>{};
    }

    boost::asio::awaitable<NfsResult<void>> rename(const NfsFileHandle& directory, const std::string& from,
                                                   const std::string& to) override {
        if (auto failed = origin_->failure("rename")) co_return std::unexpected(*failed);
        std::error_code error;
        fs::rename(origin_->path_of(DirNfsOrigin::handle_of(join(handle_text(directory), from))),
                   origin_->path_of(DirNfsOrigin::handle_of(join(handle_text(directory), to))), error);
        if (error) co_return std::unexpected(fmt::format("nfs origin rename: {}", error.message()));
        co_return NfsResult<void>{};
    }

    boost::asio::awaitable<NfsResult<void>> move(const NfsFileHandle& from_directory, const std::string& from,
                                                 const NfsFileHandle& to_directory, const std::string& to) override {
        // Shares the key "rename" with rename() above, so one scripted failure stops both.
        if (auto failed = origin_->failure("rename")) co_return std::unexpected(*failed);
        std::error_code error;
        fs::rename(origin_->path_of(DirNfsOrigin::handle_of(join(handle_text(from_directory), from))),
                   origin_->path_of(DirNfsOrigin::handle_of(join(handle_text(to_directory), to))), error);
        if (error) co_return std::unexpected(fmt::format("nfs origin rename: {}", error.message()));
        co_return NfsResult<void>{};
    }

    boost::asio::awaitable<NfsResult<void>> remove(const NfsFileHandle& directory, const std::string& name) override {
        if (auto failed = origin_->failure("remove")) co_return std::unexpected(*failed);
        std::error_code error;
        // Removing a name that is not there counts as success, since fs::remove reports no error
        // for it. A directory goes only when it is empty; remove_tree() takes whole trees.
        fs::remove(origin_->path_of(DirNfsOrigin::handle_of(join(handle_text(directory), name))), error);
        if (error) co_return std::unexpected(fmt::format("nfs origin remove {}: {}", name, error.message()));
        co_return NfsResult<void>{};
    }

    boost::asio::awaitable<NfsResult<void>> remove_tree(const NfsFileHandle& directory,
                                                        const std::string& name) override {
        if (auto failed = origin_->failure("remove_tree")) co_return std::unexpected(*failed);
        std::error_code error;
        fs::remove_all(origin_->path_of(DirNfsOrigin::handle_of(join(handle_text(directory), name))), error);
        if (error) co_return std::unexpected(fmt::format("nfs origin rmdir {}: {}", name, error.message()));
        co_return NfsResult<void>{};
    }

private:
    // Shared ownership, because the destructor still calls into the origin after the test may have
    // let go of it.
    std::shared_ptr<DirNfsOrigin> origin_;
    int number_;
    // Stays empty, which is the handle of the origin's root.
    NfsFileHandle root_;
    bool closed_ = false;
};

}  // namespace

// The inverse of handle_text(). It does not look at the disk, so it also serves for names about to
// be created.
NfsFileHandle DirNfsOrigin::handle_of(const std::string& relative) { return {relative.begin(), relative.end()}; }

fs::path DirNfsOrigin::path_of(const NfsFileHandle& handle) const {
    const std::string relative = handle_text(handle);
    return relative.empty() ? root_ : root_ / relative;
}

// Kept apart from the named failures and asked only by open(). nullopt lets sessions open again
// without touching the other scripted failures.
void DirNfsOrigin::fail_open(std::optional<std::string> text) {
    const std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
}

// The name must equal the text a method passes to failure(), such as "read_dir_all"; a name that
// no method asks for has no effect. The failure repeats on each call until clear_failures(), and a
// second text for the same name replaces the first.
void DirNfsOrigin::fail_operation(const std::string& operation, std::string text) {
    const std::lock_guard lock(mutex_);
    failures_[operation] = std::move(text);
}

void DirNfsOrigin::clear_failures() {
    const std::lock_guard lock(mutex_);
    open_failure_.reset();
    failures_.clear();
}

void DirNfsOrigin::set_space(std::optional<nfs::NfsSpace> space) {
    const std::lock_guard lock(mutex_);
    space_ = space;
}

// Returns a copy, so the caller can go on using the text after the lock is released and another
// thread has cleared the failures.
std::optional<std::string> DirNfsOrigin::failure(const std::string& operation) const {
    const std::lock_guard lock(mutex_);
    const auto found = failures_.find(operation);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
}

std::optional<nfs::NfsSpace> DirNfsOrigin::space() const {
    const std::lock_guard lock(mutex_);
    return space_;
}

void DirNfsOrigin::session_read(int session) {
    const std::lock_guard lock(mutex_);
    ++reads_[session];
}

// A copy taken under the lock. A session that has not read has no entry at all, not an entry of 0.
std::map<int, int> DirNfsOrigin::reads_per_session() const {
    const std::lock_guard lock(mutex_);
    return reads_;
}

void DirNfsOrigin::session_closed(bool unmounted) {
    // Both ways of ending lower the live count; only a proper close raises the closed count.
    if (unmounted) closed_.fetch_add(1);
    live_.fetch_sub(1);
}

// The origin must be owned by a shared_ptr, since the session takes its share through
// shared_from_this(). A scripted failure returns before any counter moves, so failed opens use up
// no number.
boost::asio::awaitable<NfsResult<std::unique_ptr<nfs::NfsSession>>> DirNfsOrigin::open(const nfs::NfsOrigin&) {
    {
        const std::lock_guard lock(mutex_);
        if (open_failure_) co_return std::unexpected(*open_failure_);
    }
    // fetch_add returns the old value, so the first session is number 1.
    const int number = opened_.fetch_add(1) + 1;
    live_.fetch_add(1);
    co_return std::make_unique<DirSession>(shared_from_this(), number);
}

boost::asio::awaitable<NfsResult<std::optional<std::string>>> DirNfsOrigin::resolve_ref_revision(
    nfs::NfsSession&, const NfsFileHandle& repository) {
    if (auto failed = failure("resolve_ref_revision")) co_return std::unexpected(*failed);
    const fs::path refs = path_of(repository) / "refs";
    std::error_code error;
    std::vector<fs::path> candidates;
    // "main" goes in first so that it wins over other refs whenever it holds a valid revision.
    if (fs::is_regular_file(refs / "main", error)) candidates.push_back(refs / "main");
    // Only files directly in refs are considered, in directory order. A missing refs folder ends
    // the loop at once and leads to the empty answer below, not to an error.
    for (fs::directory_iterator it(refs, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() != "main" && it->is_regular_file()) candidates.push_back(it->path());
    }
    for (const fs::path& candidate : candidates) {
        std::ifstream in(candidate);
        std::stringstream text;
        text << in.rdbuf();
        std::string revision = trimmed(text.str());
        // A candidate whose text is no revision is passed over, so a damaged "main" falls back to
        // the next ref.
        if (is_hex_revision(revision)) co_return std::optional<std::string>(std::move(revision));
    }
    co_return std::optional<std::string>{};
}

boost::asio::awaitable<NfsResult<nfs::NfsRepoTree>> DirNfsOrigin::walk_repo_tree(nfs::NfsSession&,
                                                                                 const NfsFileHandle& repository) {
    if (auto failed = failure("walk_repo_tree")) co_return std::unexpected(*failed);
    nfs::NfsRepoTree tree;
    const fs::path top = path_of(repository);
    const std::string prefix = handle_text(repository);
    std::error_code error;
    for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
        // Depth counts from 0 for the entries directly in the repository, so 16 levels are
        // accepted and an entry on the 17th fails the whole walk.
        if (it.depth() >= 16) co_return std::unexpected("nfs origin: repository tree too deep");
        const std::string relative = it->path().lexically_relative(top).generic_string();
        // The status of the entry itself: a link to a directory is listed as a link, and the
        // iterator does not descend into it by default.
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status)) {
            tree.directories.push_back(relative);
        } else if (fs::is_symlink(status)) {
            tree.links.push_back({relative, fs::read_symlink(it->path()).string()});
        } else if (fs::is_regular_file(status)) {
            // The listed path is relative to the repository but the handle to the origin's root:
            // for repository "models/x", the file "refs/main" gets the handle
            // "models/x/refs/main".
            tree.files.push_back({relative, handle_of(join(prefix, relative)),
                                  static_cast<std::uint64_t>(fs::file_size(it->path())), attributes_of(it->path())});
        }
    }
    if (error) co_return std::unexpected(fmt::format("nfs origin readdir: {}", error.message()));
    co_return tree;
}

// Lists the files below the last handle of the chain; the first handle is the repository that
// links may not leave. A link is listed under its own path with the size of the file it leads to.
boost::asio::awaitable<NfsResult<std::vector<std::pair<std::string, std::uint64_t>>>> DirNfsOrigin::snapshot_files(
    nfs::NfsSession&, const std::vector<NfsFileHandle>& chain) {
    if (auto failed = failure("snapshot_files")) co_return std::unexpected(*failed);
    if (chain.empty()) co_return std::unexpected("nfs origin: empty snapshot walk stack");
    // Made canonical because the resolved link targets are; otherwise a symlink above the
    // repository would make each target look like an outsider.
    const fs::path repository = fs::weakly_canonical(path_of(chain.front()));
    const fs::path top = path_of(chain.back());
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
        if (it.depth() >= 16) co_return std::unexpected("nfs origin: snapshot tree too deep");
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            std::error_code resolve_error;
            const fs::path resolved = fs::canonical(it->path(), resolve_error);
            // Dangling links and links to directories are left out without failing the listing.
            if (resolve_error || !fs::is_regular_file(resolved)) continue;
            // Compares whole path components: "/r/repo" is not a prefix of "/r/repo2/f", though it
            // would be as text. The target lies inside when the repository's components are used
            // up first.
            const auto [end_of_repo, rest] =
                std::mismatch(repository.begin(), repository.end(), resolved.begin(), resolved.end());
            if (end_of_repo != repository.end()) continue;
            files.emplace_back(it->path().lexically_relative(top).generic_string(), fs::file_size(resolved));
        } else if (fs::is_regular_file(status)) {
            files.emplace_back(it->path().lexically_relative(top).generic_string(), fs::file_size(it->path()));
        }
    }
    if (error) co_return std::unexpected(fmt::format("nfs origin readdir: {}", error.message()));
    co_return files;
}

// Follows the components from the last handle of the chain and gives the handle of what they
// finally lead to, not of the link. Names that lead nowhere give an empty answer, while a target
// outside the repository is an error, unlike in snapshot_files(), which skips it.
boost::asio::awaitable<NfsResult<std::optional<nfs::NfsFound>>> DirNfsOrigin::walk_resolving_symlinks(
    nfs::NfsSession&, const std::vector<NfsFileHandle>& chain, const std::vector<std::string>& components) {
    if (auto failed = failure("walk_resolving_symlinks")) co_return std::unexpected(*failed);
    if (chain.empty()) co_return std::unexpected("nfs origin: empty walk stack");
    const fs::path repository = fs::weakly_canonical(path_of(chain.front()));
    fs::path path = path_of(chain.back());
    for (const std::string& component : components) path /= component;
    std::error_code error;
    // Looks at the last entry without following it, so a dangling link passes here and is caught
    // by the exists check after resolving.
    if (!fs::exists(fs::symlink_status(path, error))) co_return std::optional<nfs::NfsFound>{};
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error || !fs::exists(resolved)) co_return std::optional<nfs::NfsFound>{};
    const auto [end_of_repo, rest] = std::mismatch(repository.begin(), repository.end(), resolved.begin(),
                                                   resolved.end());
    if (end_of_repo != repository.end()) co_return std::unexpected("nfs origin: symlink escapes the repository");
    const fs::path canonical_root = fs::weakly_canonical(root_);
    // With the root at "/o" and the target at "/o/m/blobs/b", the handle is "m/blobs/b", which
    // path_of() can turn back into the target.
    co_return nfs::NfsFound{.handle = handle_of(fs::relative(resolved, canonical_root).generic_string()),
                            .attributes = attributes_of(resolved)};
}

boost::asio::awaitable<NfsResult<std::uint64_t>> DirNfsOrigin::walk_dir_size(nfs::NfsSession&,
                                                                            const NfsFileHandle& directory,
                                                                            const std::string&) {
    if (auto failed = failure("walk_dir_size")) co_return std::unexpected(*failed);
    std::uint64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(path_of(directory), error), end; !error && it != end;
         it.increment(error)) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status)) continue;
        // A link counts with the length of its target text and not with the file behind it: a link
        // to "../blobs/ab" adds 11 bytes. A file reached through links is thus counted once, where
        // it really lies.
        const std::uint64_t size = fs::is_regular_file(status) ? fs::file_size(it->path())
                                                               : fs::read_symlink(it->path()).string().size();
        // Compares against the room left before adding, since the unsigned sum would wrap; once
        // full, the total stays at the maximum.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
    }
    if (error) co_return std::unexpected(fmt::format("nfs origin readdir: {}", error.message()));
    co_return total;
}

boost::asio::awaitable<NfsResult<void>> DirNfsOrigin::seed_tree(nfs::NfsSession&, const fs::path& local,
                                                                const NfsFileHandle& remote,
                                                                nfs::NfsPacer* limiter, nfs::NfsSeedSources*) {
    // Every file is copied whole: nothing kept needs proving.
    if (auto failed = failure("seed_tree")) co_return std::unexpected(*failed);
    // Only directories met in the walk are created, so the target must already exist if a file or
    // link may come up first.
    const fs::path target = path_of(remote);
    std::error_code error;
    // The iterator yields a directory before its contents, so the parent of a nested file has been
    // created by the time the file is copied.
    for (fs::recursive_directory_iterator it(local, error), end; !error && it != end; it.increment(error)) {
        if (it.depth() > 16) co_return std::unexpected("nfs origin: local tree too deep");
        const fs::path destination = target / it->path().lexically_relative(local);
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status)) {
            fs::create_directories(destination, error);
        } else if (fs::is_symlink(status)) {
            // create_symlink fails on an existing name, so an older entry goes first. Its own
            // error is overwritten by the next call, which fails in turn if the name is still
            // taken.
            fs::remove(destination, error);
            fs::create_symlink(fs::read_symlink(it->path()), destination, error);
        } else if (fs::is_regular_file(status)) {
            // The whole file size is requested in one go before the copy starts; a null limiter
            // means no pacing.
            if (limiter != nullptr) co_await limiter->acquire(fs::file_size(it->path()));
            fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing, error);
        }
        // Checked inside the loop, before the increment can overwrite the error. What is left for
        // the check after the loop is a failure to read the local tree.
        if (error) co_return std::unexpected(fmt::format("nfs origin write: {}", error.message()));
    }
    if (error) co_return std::unexpected(fmt::format("read local dir: {}", error.message()));
    co_return NfsResult<void>{};
}

// Copies the range from start up to but not including end, in order and in a single loop. It goes
// through no session, so reads_per_session() does not change. An empty range still opens the
// partial file and then succeeds.
boost::asio::awaitable<NfsResult<void>> DirNfsOrigin::read_striped(const nfs::NfsOrigin&, const NfsFileHandle& file,
                                                                   const util::FileAt& partial, std::uint64_t start,
                                                                   std::uint64_t end, nfs::NfsReadProgress progress,
                                                                   nfs::NfsPacer* limiter) {
    if (auto failed = failure("read_striped")) co_return std::unexpected(*failed);
    constexpr std::uint64_t kChunk = 1U << 20;
    auto out = nfs::open_partial(partial, start);
    if (!out) co_return std::unexpected(std::move(out.error()));
    for (std::uint64_t offset = start; offset < end; offset += kChunk) {
        // The last chunk is cut to what remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const std::uint64_t count = std::min(kChunk, end - offset);
        const std::string bytes = read_bytes(path_of(file), offset, count);
        if (bytes.size() != count) co_return std::unexpected("origin file ended before the planned size");
        if (limiter != nullptr) co_await limiter->acquire(count);
        // pwrite takes its own offset, so each chunk lands at the same position as in the source
        // file whatever the descriptor's position. A short write is treated as a failure and not
        // continued.
        if (::pwrite(out->buffered.get(), bytes.data(), count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count)) {
            co_return std::unexpected("write local file: failed");
        }
        // Reported after the write, so progress never runs ahead of what was handed to the local
        // file.
        if (progress) progress(count);
    }
    co_return NfsResult<void>{};
}

}  // namespace tamber_worker::testing
