// Shapes of symbolic links in a repository from a shared origin, for the
// copies that recreate them (a mounted origin, NFS): each text stays inside
// the repository when read as plain folders, but the kernel follows the
// other links of the tree first, and then some lead out.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/hub_tree.hpp"

namespace tamber_worker::link_shapes {

struct LinkShape {
    std::string name;
    // Path relative to the repository -> target text, made in this order.
    std::vector<std::pair<std::string, std::string>> links;
    // The link a copy must refuse by name; empty: the copy succeeds.
    std::string refused;
};

inline std::string in_snapshot(std::string_view name) {
    return "snapshots/" + std::string(test_support::kRevisionA) + "/" + std::string(name);
}

// `climbs` links to "." followed by as many "..": the text ends where it
// starts, the kernel ends `climbs` folders above it.
inline std::string deep_climb(int climbs, std::string_view rest) {
    std::string target;
    for (int step = 0; step < climbs; ++step) target += "l/";
    for (int step = 0; step < climbs; ++step) target += "../";
    return target + std::string(rest);
}

inline std::vector<LinkShape> link_shapes() {
    const std::string revision(test_support::kRevisionA);
    return {
        {"link to its folder, then up", {{"l", "."}, {"b", "l/../x"}}, "b"},
        {"link to its own folder by name",
         {{in_snapshot("self"), "../" + revision}, {in_snapshot("b"), "self/../../../x"}},
         in_snapshot("b")},
        {"chain of links", {{"c1", "c2"}, {"c2", "l"}, {"l", "."}, {"b", "c1/../x"}}, "b"},
        {"links in a sub-folder",
         {{in_snapshot("sub/up"), "../.."}, {in_snapshot("sub/b"), "up/../../x"}},
         in_snapshot("sub/b")},
        {"deep climb to a host file", {{"l", "."}, {"b", deep_climb(24, "etc/passwd")}}, "b"},
        {"loop", {{in_snapshot("a"), "b"}, {in_snapshot("b"), "a"}}, in_snapshot("a")},
        {"file used as a folder", {{in_snapshot("b"), "config.json/../config.json"}}, in_snapshot("b")},
        // Inside: the hub's own shapes, chains and links through links.
        {"chain inside",
         {{in_snapshot("c1"), "c2"}, {in_snapshot("c2"), "config.json"}, {"l", "."}, {"b", "l/l/blobs"}},
         ""},
        {"up and down through a link", {{in_snapshot("sub/up"), "../.."}, {in_snapshot("sub/b"), "up/" + revision}}, ""},
        // A missing component could later lead anywhere (`none -> .` added
        // beside it): a dangling link is refused.
        {"dangling inside", {{in_snapshot("missing"), "../../blobs/none/../none"}}, in_snapshot("missing")},
    };
}

// Makes the links of `shape` in `repo` (its folders as needed).
inline void make_links(const std::filesystem::path& repo, const LinkShape& shape) {
    for (const auto& [path, target] : shape.links) {
        std::filesystem::create_directories((repo / path).parent_path());
        std::filesystem::create_symlink(target, repo / path);
    }
}

}  // namespace tamber_worker::link_shapes
