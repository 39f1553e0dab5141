// The controller's source plan for staging a model revision: every file with
// its size, expected digest and the places it may be fetched from, in order of
// preference. Read from "sourcePlan" of the staging and launch commands and
// from "sources" of cmd:extend_stage_sources; never written by the worker.
//
// Reading: unknown keys ignored, a repeated key refused, positional form with
// every position present (tagged unions: the tag first). Whether a plan is
// usable as a whole (files present, none repeated, safe paths, an exact
// revision) is the staging pipeline's decision, not the reader's.
//
//     json::read<ModelSourcePlan>(value)
//     json::read<std::optional<ModelSourcePlan>>(value)   // null: none
//     json::read<std::vector<ModelSourceRef>>(value)
//     json::read<ModelFileIntegrity>(value)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json_record.hpp"

namespace tamber_worker::protocol {

// Where one file may be fetched from; tagged by "kind".
struct ModelSourceRef {
    // This node's shared model origin.
    struct Origin {};
    // Another worker's model transfer listener.
    struct Peer {
        std::string base_url;
        // Bearer credential presented to the peer.
        std::string grant;
        // The serving peer as the controller names it.
        std::optional<std::string> source;
    };
    // The upstream model hub.
    struct Upstream {
        std::string url;
    };

    std::variant<Origin, Peer, Upstream> place;
};

// The digest a fetched file must have; tagged by "algorithm". Digests are
// carried as given (length and letter case are the verifier's concern).
struct ModelFileIntegrity {
    struct Sha256 {
        std::string digest;
    };
    // SHA-1 over "blob {size}\0" followed by the content.
    struct GitBlobSha1 {
        std::string digest;
    };

    std::variant<Sha256, GitBlobSha1> digest;
};

struct ModelSourcePlanFile {
    std::string rel_path;
    std::uint64_t size_bytes = 0;
    ModelFileIntegrity integrity;
    // In the order they are tried; may be empty.
    std::vector<ModelSourceRef> sources;
};

struct ModelSourcePlan {
    std::vector<ModelSourcePlanFile> files;
};

}  // namespace tamber_worker::protocol

namespace tamber_worker::json {

template <>
struct Codec<protocol::ModelSourceRef::Origin> : RecordCodec<protocol::ModelSourceRef::Origin> {
    static constexpr std::string_view name = "struct variant ModelSourceRef::Origin";
    static constexpr auto fields = std::tuple{};
};

template <>
struct Codec<protocol::ModelSourceRef::Peer> : RecordCodec<protocol::ModelSourceRef::Peer> {
    using T = protocol::ModelSourceRef::Peer;
    static constexpr std::string_view name = "struct variant ModelSourceRef::Peer";
    static constexpr auto fields = std::tuple{
        required("baseUrl", &T::base_url),
        required("grant", &T::grant),
        optional("source", &T::source),
    };
};

template <>
struct Codec<protocol::ModelSourceRef::Upstream> : RecordCodec<protocol::ModelSourceRef::Upstream> {
    using T = protocol::ModelSourceRef::Upstream;
    static constexpr std::string_view name = "struct variant ModelSourceRef::Upstream";
    static constexpr auto fields = std::tuple{required("url", &T::url)};
};

template <>
struct Codec<protocol::ModelSourceRef> : TaggedUnionCodec<protocol::ModelSourceRef> {
    using T = protocol::ModelSourceRef;
    static constexpr std::string_view name = "internally tagged enum ModelSourceRef";
    static constexpr std::string_view tag = "kind";
    static constexpr auto alternatives = &T::place;
    static constexpr auto variants = std::tuple{
        variant<T::Origin>("origin"),
        variant<T::Peer>("peer"),
        variant<T::Upstream>("upstream"),
    };
};

template <>
struct Codec<protocol::ModelFileIntegrity::Sha256> : RecordCodec<protocol::ModelFileIntegrity::Sha256> {
    using T = protocol::ModelFileIntegrity::Sha256;
    static constexpr std::string_view name = "struct variant ModelFileIntegrity::Sha256";
    static constexpr auto fields = std::tuple{required("digest", &T::digest)};
};

template <>
struct Codec<protocol::ModelFileIntegrity::GitBlobSha1> : RecordCodec<protocol::ModelFileIntegrity::GitBlobSha1> {
    using T = protocol::ModelFileIntegrity::GitBlobSha1;
    static constexpr std::string_view name = "struct variant ModelFileIntegrity::GitBlobSha1";
    static constexpr auto fields = std::tuple{required("digest", &T::digest)};
};

template <>
struct Codec<protocol::ModelFileIntegrity> : TaggedUnionCodec<protocol::ModelFileIntegrity> {
    using T = protocol::ModelFileIntegrity;
    static constexpr std::string_view name = "internally tagged enum ModelFileIntegrity";
    static constexpr std::string_view tag = "algorithm";
    static constexpr auto alternatives = &T::digest;
    static constexpr auto variants = std::tuple{
        variant<T::Sha256>("sha256"),
        variant<T::GitBlobSha1>("git-blob-sha1"),
    };
};

template <>
struct Codec<protocol::ModelSourcePlanFile> : RecordCodec<protocol::ModelSourcePlanFile> {
    using T = protocol::ModelSourcePlanFile;
    static constexpr std::string_view name = "struct ModelSourcePlanFile";
    static constexpr auto fields = std::tuple{
        required("relPath", &T::rel_path),
        required("sizeBytes", &T::size_bytes),
        required("integrity", &T::integrity),
        required("sources", &T::sources),
    };
};

template <>
struct Codec<protocol::ModelSourcePlan> : RecordCodec<protocol::ModelSourcePlan> {
    using T = protocol::ModelSourcePlan;
    static constexpr std::string_view name = "struct ModelSourcePlan";
    static constexpr auto fields = std::tuple{required("files", &T::files)};
};

}  // namespace tamber_worker::json
