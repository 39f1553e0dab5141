// The containerd messages the worker exchanges with containerd's images and
// content services: the requests it encodes and the replies it decodes. Only
// the fields the worker uses exist here; every other field of a reply is
// skipped, so a reply richer than these types still decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protobuf_wire.hpp"

namespace tamber_worker::protocol::containerd {

// Every call names Docker's image store through this metadata header.
inline constexpr std::string_view kNamespaceHeader = "containerd-namespace";
inline constexpr std::string_view kNamespace = "moby";

inline constexpr std::string_view kImagesListMethod = "/containerd.services.images.v1.Images/List";
inline constexpr std::string_view kImagesGetMethod = "/containerd.services.images.v1.Images/Get";
inline constexpr std::string_view kContentInfoMethod = "/containerd.services.content.v1.Content/Info";
inline constexpr std::string_view kContentReadMethod = "/containerd.services.content.v1.Content/Read";  // streaming

struct GetImageRequest {
    std::string name;
};

struct InfoRequest {
    std::string digest;  // "sha256:" and hexadecimal digits
};

struct ReadContentRequest {
    std::string digest;
    std::int64_t offset = 0;
    std::int64_t size = 0;
};

struct ListImagesRequest {
    std::vector<std::string> filters;
};

[[nodiscard]] std::string encode(const GetImageRequest& request);
[[nodiscard]] std::string encode(const InfoRequest& request);
[[nodiscard]] std::string encode(const ReadContentRequest& request);
[[nodiscard]] std::string encode(const ListImagesRequest& request);

struct ContentInfo {
    std::int64_t size = 0;
};

struct InfoResponse {
    std::optional<ContentInfo> info;
};

struct Descriptor {
    std::string digest;
};

struct ContainerdImage {
    std::optional<Descriptor> target;
};

struct GetImageResponse {
    std::optional<ContainerdImage> image;
};

// One chunk of a content stream.
struct ReadContentResponse {
    std::int64_t offset = 0;
    std::string data;
};

// The same chunk with its data left where it lies in the decoded bytes, so
// that a large chunk is not copied to be read.
struct ReadContentChunk {
    std::int64_t offset = 0;
    std::string_view data;
};

// Where a chunk's data lies in its reply when the data is the reply's last
// field (as containerd writes it): found from the reply's first bytes alone.
struct ReadContentLayout {
    std::int64_t offset = 0;
    // The data is the reply's bytes from here to its end.
    std::size_t data_start = 0;
};

// Kept only to show that the images service answers.
struct ListImagesResponse {};

[[nodiscard]] protobuf::Decoded<InfoResponse> decode_info_response(std::string_view bytes);
[[nodiscard]] protobuf::Decoded<GetImageResponse> decode_get_image_response(std::string_view bytes);
[[nodiscard]] protobuf::Decoded<ReadContentResponse> decode_read_content_response(std::string_view bytes);
[[nodiscard]] protobuf::Decoded<ReadContentChunk> decode_read_content_chunk(std::string_view bytes);
[[nodiscard]] protobuf::Decoded<ListImagesResponse> decode_list_images_response(std::string_view bytes);
// The layout of a reply of `total` bytes that begins with `head`, read from
// `head` alone; none when that cannot tell (the data is not the last field,
// or lies beyond `head`, or the reply does not decode): the whole reply is
// then decoded. Where it answers, it reads as decode_read_content_chunk.
[[nodiscard]] std::optional<ReadContentLayout> locate_read_content_data(std::string_view head, std::size_t total);

}  // namespace tamber_worker::protocol::containerd
