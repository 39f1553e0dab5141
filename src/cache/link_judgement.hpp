// The judgement of a repository tree's symbolic links: where each one leads
// when the kernel resolves it, worked out on the shape the reader of trees
// the worker does not own takes of a tree (cache/source_tree.hpp). The
// copies judge both the trees they read and the tree they publish with it.
//
// Whoever writes the tree chooses its links, so judging them must cost no
// more than the tree's size: each link is resolved once per shape, and a link
// met again inside another one's target (a chain, many links through one
// long chain) takes what was remembered of it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamber_worker::cache {

// Links one resolution follows at most, as many as the kernel follows
// (MAXSYMLINKS): a chain of 40 links resolves, one of 41 is a loop.
inline constexpr unsigned kLinkHopLimit = 40;
// Link targets and names the kernel would not store or look up (PATH_MAX,
// NAME_MAX) are refused.
inline constexpr std::size_t kLinkTargetLimit = 4096;
inline constexpr std::size_t kLinkNameLimit = 255;

struct TreeShape;

// What the links of one shape were found to resolve to, filled as they are
// judged. A copy of the shape starts empty; a shape whose `above` or number
// of entries changed since is judged afresh (entries are not otherwise
// changed once a shape is judged). Not for two threads at once.
class LinkMemory {
public:
    struct State;

    LinkMemory();
    ~LinkMemory();
    LinkMemory(const LinkMemory&) noexcept;
    LinkMemory& operator=(const LinkMemory&) noexcept;
    LinkMemory(LinkMemory&&) noexcept;
    LinkMemory& operator=(LinkMemory&&) noexcept;

    // The memory of `shape` (whose member this is), built or rebuilt as needed.
    [[nodiscard]] State& of(const TreeShape& shape) const;
    // The same, its index of every entry built in steps of
    // kJudgementCheckLinks entries with `stopped` asked before each: none
    // when it answered true (nothing of the index is kept).
    [[nodiscard]] State* of(const TreeShape& shape, const std::function<bool()>& stopped) const;

private:
    // Frees a dropped shape's memory in pieces.
    friend struct ShapeContents;

    mutable std::unique_ptr<State> state_;
};

// Entries from which a shape is freed on a thread of its own when it is
// dropped: freeing a million entries and what their judgement remembered
// takes longer than a worker told to end may keep anyone waiting.
inline constexpr std::size_t kReleaseAsideEntries = 65536;

// The entries of a repository tree that resolving its links needs: paths
// relative to the repository, "/"-separated, each in one of the three.
struct TreeShape {
    TreeShape() = default;
    // A shape of kReleaseAsideEntries entries or more is handed, whole, to a
    // thread that frees it; the process never waits for that thread.
    ~TreeShape();
    TreeShape(const TreeShape&) = default;
    TreeShape(TreeShape&&) = default;
    TreeShape& operator=(const TreeShape& other);
    TreeShape& operator=(TreeShape&& other) noexcept;

    std::set<std::string> directories;
    // Path -> target text.
    std::map<std::string, std::string> links;
    // Regular files and anything else that is no folder.
    std::set<std::string> files;
    // Where the repository is published: its own folder name, then its hub
    // folder's name (nearest first). A link that climbs out of the
    // repository and comes back into it by these names resolves inside, as
    // the kernel would resolve it there; empty: leaving is leaving.
    std::vector<std::string> above;
    // Filled by the judgement below.
    LinkMemory memory;
};

// Where a link of a tree leads.
struct LinkResolution {
    enum class Outcome {
        Inside,
        // Through an absolute target or a ".." above the repository (and not
        // back into it by name).
        Leaves,
        // More than kLinkHopLimit links.
        Loop,
        // A file used as a folder, an empty target, a target or name too long.
        Broken,
        // A component of the target does not exist (a dangling link): a later
        // change to the tree could give it any meaning, so it is refused.
        Missing,
    };
    Outcome outcome = Outcome::Inside;
    // Inside: the path reached, relative to the repository ("" for itself).
    std::string path;
    // The links followed (the link itself included): all of them when it
    // resolves, else those followed before the failure was met.
    unsigned links = 0;
};

// Resolves the link at `link_path` (a key of `shape.links`) component by
// component through the links of the same tree, as the kernel does. No file
// system access; remembers what it found in `shape.memory`.
[[nodiscard]] LinkResolution resolve_link(const TreeShape& shape, const std::string& link_path);
// The same for a link met while going over `shape.links` (no lookup of its path).
using LinkEntry = std::map<std::string, std::string>::const_iterator;
[[nodiscard]] LinkResolution resolve_link(const TreeShape& shape, LinkEntry link);

// Why the link at `link_path` of `shape` may not be recreated in a cache
// (an error naming the link), or none when it resolves inside.
[[nodiscard]] std::optional<std::string> link_problem(const TreeShape& shape, const std::string& link_path);

// The first link of `shape` (in path order) that may not be recreated, with
// its problem.
struct LinkRefusal {
    std::string path;
    std::string problem;
};
[[nodiscard]] std::optional<LinkRefusal> first_refused_link(const TreeShape& shape);

// Links judged between two looks at whether a judgement is to end early (a
// shutdown, a stop): a tree of a million links is judged in seconds, and
// the process must end within a few.
inline constexpr std::size_t kJudgementCheckLinks = 4096;

// The judgement asked to end (`stopped` answered true) before it was done.
struct JudgementStopped {};

// `first_refused_link`, asking `stopped` as the index of the shape's entries
// is built (`LinkMemory::of`), then before the first link and every
// kJudgementCheckLinks links after it.
[[nodiscard]] std::expected<std::optional<LinkRefusal>, JudgementStopped> first_refused_link(
    const TreeShape& shape, const std::function<bool()>& stopped);

// The names of the folders above `destination` (a repository folder) that a
// link may climb through and come back by, for `TreeShape::above`: its own
// name, then its hub folder's.
[[nodiscard]] std::vector<std::string> published_names(const std::filesystem::path& destination);

// The rule for one link of a tree that holds no other entry.
[[nodiscard]] std::optional<std::string> link_target_problem(std::string_view link_path, std::string_view target);

}  // namespace tamber_worker::cache
