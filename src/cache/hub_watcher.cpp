#include "cache/hub_watcher.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/hub_layout.hpp"
#include "util/log.hpp"
#include "router/events.hpp"
#include "router/module.hpp"
#include "router/model_inventory.hpp"
#include "util/blocking.hpp"
#include "util/system_text.hpp"

namespace tamber_worker::cache {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

const log::Target hub_watcher_logger{"tamber_worker::cache::watch"};

// Creation, removal, renames, finished writes and attribute changes; no
// IN_MODIFY (see the header).
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::size_t kReadBuffer = 64 * 1024;

}  // namespace

HubChangeStream::HubChangeStream(const asio::any_io_executor& executor, int fd)
    : descriptor_(executor, fd), buffer_(kReadBuffer) {}

HubChangeStream::~HubChangeStream() {
    boost::system::error_code ignored;
    descriptor_.close(ignored);
}

std::expected<std::unique_ptr<HubChangeStream>, std::string> HubChangeStream::create(
    const asio::any_io_executor& executor) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(util::system_text(errno));
    return std::unique_ptr<HubChangeStream>(new HubChangeStream(executor, fd));
}

std::expected<void, std::string> HubChangeStream::watch_tree(const fs::path& root) {
    const int wd = ::inotify_add_watch(descriptor_.native_handle(), root.c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(util::system_text(errno));
    watched_[wd] = root;
    root_ = root;
    add_watches(root, 0);
    return {};
}

void HubChangeStream::add_watches(const fs::path& dir, unsigned depth) {
    if (depth > kHubWatchDepthLimit) return;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (!it->is_directory(status_error) || it->is_symlink(status_error)) continue;
        const fs::path child = it->path();
        // An existing watch of the same directory keeps its descriptor; its
        // path is brought up to date (the directory may have been renamed).
        const int wd =
            ::inotify_add_watch(descriptor_.native_handle(), child.c_str(), kWatchMask | IN_DONT_FOLLOW);
        if (wd < 0) continue;
        watched_[wd] = child;
        add_watches(child, depth + 1);
    }
}

void HubChangeStream::parse(const char* data, std::size_t size) {
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= size) {
        inotify_event event{};
        std::memcpy(&event, data + offset, sizeof(inotify_event));
        const char* name = data + offset + sizeof(inotify_event);
        offset += sizeof(inotify_event) + event.len;
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            pending_.push_back(HubChange{{}, std::string("inotify event queue overflowed")});
            if (root_) add_watches(*root_, 0);
            continue;
        }
        const auto dir = watched_.find(event.wd);
        if (dir == watched_.end()) continue;
        if ((event.mask & IN_IGNORED) != 0) {
            watched_.erase(dir);
            continue;
        }
        fs::path path = dir->second;
        if (event.len > 0) path /= std::string(name, ::strnlen(name, event.len));
        if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            const int wd = ::inotify_add_watch(descriptor_.native_handle(), path.c_str(), kWatchMask | IN_DONT_FOLLOW);
            if (wd >= 0) {
                watched_[wd] = path;
                add_watches(path, 1);
            }
        }
        pending_.push_back(HubChange{{std::move(path)}, std::nullopt});
    }
}

asio::awaitable<bool> HubChangeStream::wait() {
    while (pending_.empty()) {
        if (watched_.empty()) co_return false;
        const auto [error, read] =
            co_await descriptor_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
        if (error) {
            hub_watcher_logger.warn("primary model watch failed", {{"error", error.message()}});
            co_return false;
        }
        parse(buffer_.data(), read);
    }
    co_return true;
}

std::optional<HubChange> HubChangeStream::pop() {
    if (pending_.empty()) return std::nullopt;
    HubChange change = std::move(pending_.front());
    pending_.pop_front();
    return change;
}

asio::awaitable<void> run_hub_watch(HubChangeStream& stream, fs::path hub, RepoWatchRegistry& registry,
                                    std::chrono::steady_clock::duration quiet,
                                    std::function<asio::awaitable<void>()> emit) {
    auto take_pending = [&stream, &registry, &hub] {
        bool relevant = false;
        while (auto change = stream.pop()) {
            const bool this_one = change->error.has_value() || registry.is_relevant_hub_change(change->paths, hub);
            relevant = relevant || this_one;
        }
        return relevant;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (!stream.has_pending() && !co_await stream.wait()) co_return;
        bool pending = take_pending();
        for (;;) {
            timer.expires_after(quiet);
            auto next = co_await (stream.wait() || timer.async_wait(asio::use_awaitable));
            if (next.index() == 0 && !std::get<0>(next)) co_return;
            // A change read while the timer fired restarts the quiet period.
            if (next.index() == 1 && !stream.has_pending()) break;
            pending = take_pending() || pending;
        }
        if (pending) co_await emit();
    }
}

asio::awaitable<void> watch_primary_hub(std::shared_ptr<const router::ModuleContext> context) {
    const fs::path manifest_path = context->manifest_path;
    auto load_roots = [&manifest_path] { return load_cache_roots(manifest_path); };
    const node::CacheRoots roots = co_await util::run_blocking(context->blocking.get(), load_roots);
    if (context->inventory) {
        const std::shared_ptr<router::ModelInventory> inventory = context->inventory;
        auto scan = [&inventory, &manifest_path] { inventory->rescan(manifest_path); };
        co_await util::run_blocking(context->blocking.get(), scan);
    }

    const fs::path hub = hub_dir(roots.primary.host_path);
    auto create_hub = [&hub] {
        std::error_code error;
        fs::create_directories(hub, error);
        return error ? error.message() : std::string();
    };
    if (std::string failed = co_await util::run_blocking(context->blocking.get(), create_hub); !failed.empty()) {
        hub_watcher_logger.warn("cannot create primary hub for model watch", {{"path", hub.string()}, {"error", failed}});
        co_return;
    }
    auto stream = HubChangeStream::create(co_await asio::this_coro::executor);
    if (!stream) {
        hub_watcher_logger.warn("cannot create primary model watcher", {{"path", hub.string()}, {"error", stream.error()}});
        co_return;
    }
    HubChangeStream& changes = **stream;
    auto watch = [&changes, &hub] { return changes.watch_tree(hub); };
    if (auto watched = co_await util::run_blocking(context->blocking.get(), watch); !watched) {
        hub_watcher_logger.warn("cannot watch primary model hub", {{"path", hub.string()}, {"error", watched.error()}});
        co_return;
    }
    hub_watcher_logger.info("watching primary model hub", {{"path", hub.string()}});
    const router::ModuleContext& session = *context;
    std::function<asio::awaitable<void>()> emit = [&session]() -> asio::awaitable<void> {
        auto emitting = router::emit_models_event(session, "external");
        co_await std::move(emitting);
    };
    co_await run_hub_watch(changes, hub, process_repo_watch_registry(), kHubDebounce, std::move(emit));
}

}  // namespace tamber_worker::cache
