#include "cache/link_judgement.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "cache/source_tree.hpp"

namespace tamber_worker::cache {

namespace {

using Outcome = LinkResolution::Outcome;

enum class EntryType : unsigned char { Directory, File, Link };

// Where a resolution stands: `up` folders above the repository (there only
// the names of `TreeShape::above` lead back), else at `path` inside it,
// physical (no link in it).
struct Position {
    std::size_t up = 0;
    std::string path;
};

// What one link resolves to on its own: a position reached after `hops`
// links (itself included), or a failure met after `hops` links. The kernel
// counts every link it follows on the way to a failure too: a failure that
// lies past the 40th link of a resolution is a loop there. `cut`: not known,
// the resolution that asked nests links deeper than any resolution may follow.
struct Resolved {
    bool failed = false;
    Outcome failure = Outcome::Inside;
    Position reached;
    unsigned hops = 0;
    bool cut = false;
};

Resolved failed(Outcome outcome) { return {.failed = true, .failure = outcome}; }

}  // namespace

// Erases up to `count` entries of `container`, counting them off; true once
// it is empty.
template <class Container>
bool erase_some(Container& container, std::size_t& count) {
    for (; count > 0 && !container.empty(); --count) container.erase(container.begin());
    return container.empty();
}

struct LinkMemory::State {
    // What the memory was built for.
    std::vector<std::string> above;
    std::size_t directories = 0;
    std::size_t links = 0;
    std::size_t files = 0;
    // Every entry by path; the views point into the shape's own keys.
    struct Entry {
        EntryType type;
        const std::string* target;  // of a link
    };
    std::unordered_map<std::string_view, Entry> entries;
    // Links whose resolution is known, or under way (a link met again
    // while it is resolved is a loop): one lookup per link met.
    struct Slot {
        Resolved result;
        bool resolving = false;
    };
    std::unordered_map<std::string_view, Slot> resolved;

    // Frees up to `count` entries; true once none is left.
    bool release_some(std::size_t& count) { return erase_some(resolved, count) && erase_some(entries, count); }
};

namespace {

// Something large that was dropped, freed by the release thread in pieces.
struct Dropped {
    Dropped() = default;
    Dropped(const Dropped&) = delete;
    Dropped& operator=(const Dropped&) = delete;
    virtual ~Dropped() = default;
    // Frees up to `count` of its entries; true once none is left.
    virtual bool release_some(std::size_t& count) = 0;
};

// One thread frees what is handed to it, in the order it came, a few
// thousand entries at a time. It is never joined and its queue never
// destroyed: the process ends without waiting for it. While the process is
// shutting down it frees nothing (it would compete with the shutdown for the
// processors and the allocator): what is left stays held, and reachable,
// until the process has ended or the shutdown is called off.
class ReleaseThread {
public:
    static ReleaseThread& instance() {
        static ReleaseThread* const thread = new ReleaseThread;
        return *thread;
    }

    // Hands `dropped` over; false when no thread can be started (the
    // caller then frees it itself).
    bool take(std::unique_ptr<Dropped>& dropped) noexcept {
        try {
            std::lock_guard lock(mutex_);
            if (!started_) {
                std::thread(&ReleaseThread::run, this).detach();
                started_ = true;
            }
            queue_.push_back(std::move(dropped));
        } catch (...) {
            return false;
        }
        arrived_.notify_one();
        return true;
    }

private:
    ReleaseThread() = default;

    [[noreturn]] void run() {
        for (;;) {
            std::unique_ptr<Dropped> next;
            {
                std::unique_lock lock(mutex_);
                arrived_.wait(lock, [this] { return !queue_.empty(); });
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            std::size_t count = 0;
            do {
                while (stopping_for_shutdown()) std::this_thread::sleep_for(kShutdownLook);
                count = kJudgementCheckLinks;
            } while (!next->release_some(count));
        }
    }

    static constexpr std::chrono::milliseconds kShutdownLook{100};

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::unique_ptr<Dropped>> queue_;
    bool started_ = false;
};

// Frees `value` on the release thread (or here, when there is none).
template <class T>
void release_aside(T value) noexcept {
    struct Held final : Dropped {
        explicit Held(T& held) : value(std::move(held)) {}
        bool release_some(std::size_t& count) override { return value.release_some(count); }
        T value;
    };
    std::unique_ptr<Dropped> held(new (std::nothrow) Held(value));
    if (held) (void)ReleaseThread::instance().take(held);
}

// A memory dropped whole (built for another shape, or stopped half way).
struct DroppedMemory {
    std::unique_ptr<LinkMemory::State> state;
    bool release_some(std::size_t& count) { return state->release_some(count); }
};

std::size_t entry_count(const TreeShape& shape) {
    return shape.directories.size() + shape.links.size() + shape.files.size();
}

}  // namespace

LinkMemory::LinkMemory() = default;
LinkMemory::~LinkMemory() = default;
LinkMemory::LinkMemory(const LinkMemory&) noexcept {}
LinkMemory& LinkMemory::operator=(const LinkMemory& other) noexcept {
    if (this != &other) state_.reset();
    return *this;
}
LinkMemory::LinkMemory(LinkMemory&&) noexcept = default;
LinkMemory& LinkMemory::operator=(LinkMemory&&) noexcept = default;

LinkMemory::State& LinkMemory::of(const TreeShape& shape) const { return *of(shape, {}); }

LinkMemory::State* LinkMemory::of(const TreeShape& shape, const std::function<bool()>& stopped) const {
    if (state_ && state_->above == shape.above && state_->directories == shape.directories.size() &&
        state_->links == shape.links.size() && state_->files == shape.files.size()) {
        return state_.get();
    }
    // A memory of another shape goes, its index as large as that shape.
    if (state_ && state_->entries.size() >= kReleaseAsideEntries) release_aside(DroppedMemory{std::move(state_)});
    state_.reset();
    auto state = std::make_unique<State>();
    state->above = shape.above;
    state->directories = shape.directories.size();
    state->links = shape.links.size();
    state->files = shape.files.size();
    state->entries.reserve(state->directories + state->links + state->files);
    // Asked before the first entry and every kJudgementCheckLinks after it.
    std::size_t added = 0;
    const auto go_on = [&stopped, &added] {
        return !stopped || added++ % kJudgementCheckLinks != 0 || !stopped();
    };
    const auto give_up = [&state] {
        if (state->entries.size() >= kReleaseAsideEntries) release_aside(DroppedMemory{std::move(state)});
        return nullptr;
    };
    // A path listed twice keeps the first kind, as the ordered lookups did.
    for (const auto& [path, target] : shape.links) {
        if (!go_on()) return give_up();
        state->entries.emplace(path, State::Entry{EntryType::Link, &target});
    }
    for (const std::string& path : shape.directories) {
        if (!go_on()) return give_up();
        state->entries.emplace(path, State::Entry{EntryType::Directory, nullptr});
    }
    for (const std::string& path : shape.files) {
        if (!go_on()) return give_up();
        state->entries.emplace(path, State::Entry{EntryType::File, nullptr});
    }
    state_ = std::move(state);
    return state_.get();
}

// What a large shape held, freed together: its memory first, whose views
// point into the shape's entries.
struct ShapeContents {
    std::set<std::string> directories;
    std::map<std::string, std::string> links;
    std::set<std::string> files;
    LinkMemory memory;

    bool release_some(std::size_t& count) {
        if (memory.state_ && !memory.state_->release_some(count)) return false;
        return erase_some(links, count) && erase_some(directories, count) && erase_some(files, count);
    }
};

TreeShape::~TreeShape() {
    if (entry_count(*this) < kReleaseAsideEntries) return;
    release_aside(ShapeContents{.directories = std::move(directories),
                                .links = std::move(links),
                                .files = std::move(files),
                                .memory = std::move(memory)});
}

TreeShape& TreeShape::operator=(const TreeShape& other) {
    if (this != &other) {
        TreeShape copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TreeShape& TreeShape::operator=(TreeShape&& other) noexcept {
    if (this != &other) {
        // What this shape held goes the way a dropped shape goes.
        const TreeShape dropped(std::move(*this));
        directories = std::move(other.directories);
        links = std::move(other.links);
        files = std::move(other.files);
        above = std::move(other.above);
        memory = std::move(other.memory);
    }
    return *this;
}

namespace {

class Judge {
public:
    Judge(const TreeShape& shape, LinkMemory::State& memory) : shape_(shape), memory_(memory) {}

    // The link at `link` (a view of the shape's own key) with its target,
    // `depth` links below the resolution that was asked for.
    Resolved resolve(std::string_view link, const std::string& target, unsigned depth) {
        const auto [slot, added] = memory_.resolved.try_emplace(link);
        if (!added) return slot->second.resolving ? failed(Outcome::Loop) : slot->second.result;
        // Each level follows one link more: deeper than the limit, the
        // resolution asked for loops, whatever this link does on its own.
        if (depth >= kLinkHopLimit) {
            memory_.resolved.erase(slot);
            return {.cut = true};
        }
        // The slot stays where it is while others are added (a node of the map).
        LinkMemory::State::Slot& mine = slot->second;
        mine.resolving = true;
        Resolved result = walk(link, target, depth);
        if (result.cut && depth > 0) {
            memory_.resolved.erase(link);
            return result;
        }
        if (result.cut) result = failed(Outcome::Loop);
        mine.resolving = false;
        mine.result = result;
        return result;
    }

private:
    Resolved walk(std::string_view link, const std::string& target, unsigned depth) {
        unsigned hops = 1;
        // A failure met after the links followed so far.
        const auto failed_here = [&hops](Outcome outcome) {
            Resolved result = failed(outcome);
            result.hops = hops;
            return result;
        };
        // A target the kernel would not even store (PATH_MAX) is never followed.
        if (target.empty() || target.size() >= kLinkTargetLimit) return failed_here(Outcome::Broken);
        if (target.front() == '/') return failed_here(Outcome::Leaves);
        const std::size_t slash = link.rfind('/');
        Position at{.up = 0, .path = slash == std::string_view::npos ? std::string() : std::string(link.substr(0, slash))};
        const std::string_view text(target);
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find('/', start), text.size());
            const std::string_view component = text.substr(start, end - start);
            start = end + 1;
            // More components follow (an empty last one of "a/" included).
            const bool more = end < text.size();
            if (component.empty() || component == ".") continue;
            if (component.size() > kLinkNameLimit) return failed_here(Outcome::Broken);
            if (at.up > 0) {
                if (auto left = step_above(at, component)) return failed_here(*left);
                continue;
            }
            if (component == "..") {
                if (at.path.empty()) {
                    if (shape_.above.empty()) return failed_here(Outcome::Leaves);
                    at.up = 1;
                } else {
                    const std::size_t parent = at.path.rfind('/');
                    at.path.resize(parent == std::string::npos ? 0 : parent);
                }
                continue;
            }
            if (!at.path.empty()) at.path += '/';
            at.path += component;
            const auto entry = memory_.entries.find(at.path);
            if (entry == memory_.entries.end()) return failed_here(Outcome::Missing);
            switch (entry->second.type) {
                case EntryType::Directory:
                    break;
                case EntryType::File:
                    if (more) return failed_here(Outcome::Broken);
                    break;
                case EntryType::Link: {
                    const Resolved nested = resolve(entry->first, *entry->second.target, depth + 1);
                    if (nested.cut) return nested;
                    hops += nested.hops;
                    // The 41st link is refused before anything met after it.
                    if (hops > kLinkHopLimit) return failed_here(Outcome::Loop);
                    if (nested.failed) return failed_here(nested.failure);
                    at = nested.reached;
                    if (more && at.up == 0 && is_file(at.path)) return failed_here(Outcome::Broken);
                    break;
                }
            }
        }
        return {.reached = std::move(at), .hops = hops};
    }

    // One component above the repository: only the way back in by name stays inside.
    std::optional<Outcome> step_above(Position& at, std::string_view component) const {
        if (component == "..") {
            if (at.up >= shape_.above.size()) return Outcome::Leaves;
            ++at.up;
        } else if (component == shape_.above[at.up - 1]) {
            --at.up;
            at.path.clear();
        } else {
            return Outcome::Leaves;
        }
        return std::nullopt;
    }

    bool is_file(const std::string& path) const {
        const auto entry = memory_.entries.find(path);
        return entry != memory_.entries.end() && entry->second.type == EntryType::File;
    }

    const TreeShape& shape_;
    LinkMemory::State& memory_;
};

// The resolution of the link `link` (an entry of `shape.links`).
LinkResolution resolution_of(const TreeShape& shape, const std::pair<const std::string, std::string>& link) {
    LinkResolution resolution;
    Judge judge(shape, shape.memory.of(shape));
    const Resolved resolved = judge.resolve(link.first, link.second, 0);
    resolution.links = resolved.hops;
    if (resolved.failed) {
        resolution.outcome = resolved.failure;
    } else if (resolved.reached.up > 0) {
        resolution.outcome = Outcome::Leaves;
    } else {
        resolution.path = resolved.reached.path;
    }
    return resolution;
}

// Why the link `link` (an entry of `shape.links`) may not be recreated.
std::optional<std::string> problem_of(const TreeShape& shape, const std::pair<const std::string, std::string>& link) {
    const std::string& link_path = link.first;
    const std::string& target = link.second;
    switch (resolution_of(shape, link).outcome) {
        case Outcome::Inside:
            return std::nullopt;
        case Outcome::Leaves:
            if (!target.empty() && target.front() == '/') {
                return fmt::format(
                    "refusing symbolic link {} -> {}: an absolute target would reach outside the repository", link_path,
                    target);
            }
            return fmt::format("refusing symbolic link {} -> {}: its target leaves the repository", link_path, target);
        case Outcome::Loop:
            return fmt::format("refusing symbolic link {} -> {}: its target follows more than {} links", link_path,
                               target, kLinkHopLimit);
        case Outcome::Missing:
            return fmt::format(
                "refusing symbolic link {} -> {}: its target does not exist in the repository (a dangling link)",
                link_path, target);
        case Outcome::Broken:
            break;
    }
    return fmt::format("refusing symbolic link {} -> {}: its target does not resolve (a file used as a folder, an "
                       "empty target, or an overlong target or name)",
                       link_path, target);
}

}  // namespace

LinkResolution resolve_link(const TreeShape& shape, const std::string& link_path) {
    const auto link = shape.links.find(link_path);
    if (link == shape.links.end()) return {};
    return resolution_of(shape, *link);
}

LinkResolution resolve_link(const TreeShape& shape, LinkEntry link) { return resolution_of(shape, *link); }

std::optional<std::string> link_problem(const TreeShape& shape, const std::string& link_path) {
    const auto link = shape.links.find(link_path);
    if (link == shape.links.end()) return std::nullopt;
    return problem_of(shape, *link);
}

std::optional<LinkRefusal> first_refused_link(const TreeShape& shape) {
    return *first_refused_link(shape, [] { return false; });
}

std::expected<std::optional<LinkRefusal>, JudgementStopped> first_refused_link(const TreeShape& shape,
                                                                               const std::function<bool()>& stopped) {
    // The index of every entry first, with the same looks at the stop.
    if (!shape.links.empty() && shape.memory.of(shape, stopped) == nullptr) return std::unexpected(JudgementStopped{});
    std::size_t judged = 0;
    for (const auto& link : shape.links) {
        if (judged++ % kJudgementCheckLinks == 0 && stopped()) return std::unexpected(JudgementStopped{});
        if (auto problem = problem_of(shape, link)) return LinkRefusal{link.first, std::move(*problem)};
    }
    return std::nullopt;
}

std::vector<std::string> published_names(const std::filesystem::path& destination) {
    std::filesystem::path normal = destination.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
    std::vector<std::string> names;
    if (!normal.has_filename()) return names;
    names.push_back(normal.filename().native());
    const std::filesystem::path hub = normal.parent_path().filename();
    if (!hub.empty() && hub != "." && hub != "..") names.push_back(hub.native());
    return names;
}

std::optional<std::string> link_target_problem(std::string_view link_path, std::string_view target) {
    TreeShape shape;
    const std::string path(link_path);
    shape.links.emplace(path, std::string(target));
    // The folders of the link and of its target's text exist, its last
    // component is a file: only the text is judged.
    std::vector<std::string> folder;
    auto add = [&shape, &folder] {
        std::string joined;
        for (const std::string& name : folder) {
            if (!joined.empty()) joined += '/';
            joined += name;
            shape.directories.insert(joined);
        }
        return joined;
    };
    for (std::size_t start = 0, end = 0; (end = path.find('/', start)) != std::string::npos; start = end + 1) {
        folder.push_back(path.substr(start, end - start));
    }
    add();
    std::vector<std::string> components;
    for (std::size_t start = 0; start <= target.size();) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        components.emplace_back(target.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t index = 0; index < components.size(); ++index) {
        const std::string& component = components[index];
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (folder.empty()) break;
            folder.pop_back();
            continue;
        }
        folder.push_back(component);
        const std::string joined = add();
        if (index + 1 == components.size() && joined != path) {
            shape.directories.erase(joined);
            shape.files.insert(joined);
        }
    }
    return link_problem(shape, path);
}

}  // namespace tamber_worker::cache
