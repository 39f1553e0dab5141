/*
 * Translates between the containerd request and reply types and protobuf bytes. Encoding writes
 * the fields by number into a Writer. Decoding runs one loop, decode_message, which hands each key
 * to the field function of that message; nested messages go through message_into to their own
 * field function, and unkept fields are skipped. Errors travel back as optional values, with the
 * message and field name attached on the way. locate_read_content_data is the exception: it works
 * from the start of a reply and shares the chunk's field function, so that both ways of reading
 * agree.
 */
#include "protocol/containerd.hpp"

namespace tamber_worker::protocol::containerd {

using protobuf::DecodeError;
using protobuf::Key;
using protobuf::Reader;
using protobuf::WireType;
using protobuf::within;

namespace {

using FieldError = std::optional<DecodeError>;

// Readers of the kept fields. A repeated scalar or text field keeps its last value.
FieldError int64_into(Reader& reader, Key key, std::int64_t& out) {
    // The wire type is checked before anything is consumed, since the value's encoding depends on
    // it. On an error out keeps its former value.
    if (auto error = protobuf::expect_wire_type(key, WireType::Varint)) return error;
    auto value = reader.varint();
    if (!value) return std::move(value.error());
    // Protobuf sends a negative int64 as its unsigned two's complement, so the cast restores it:
    // 18446744073709551615 becomes -1.
    out = static_cast<std::int64_t>(*value);
    return std::nullopt;
}

FieldError text_into(Reader& reader, Key key, std::string& out) {
    if (auto error = protobuf::expect_wire_type(key, WireType::LengthDelimited)) return error;
    auto value = reader.text();
    if (!value) return std::move(value.error());
    out = std::move(*value);
    return std::nullopt;
}

// Unlike text_into this stores a view into the bytes being read, so the caller must keep those
// bytes alive as long as out is used.
FieldError bytes_into(Reader& reader, Key key, std::string_view& out) {
    if (auto error = protobuf::expect_wire_type(key, WireType::LengthDelimited)) return error;
    auto value = reader.length_delimited();
    if (!value) return std::move(value.error());
    out = *value;
    return std::nullopt;
}

// A message field; a second occurrence merges into the first.
template <class Message>
FieldError message_into(Reader& reader, Key key, std::uint32_t budget, std::optional<Message>& out,
                        FieldError (*read_field)(Reader&, Message&, Key, std::uint32_t)) {
    if (auto error = protobuf::expect_wire_type(key, WireType::LengthDelimited)) return error;
    // Reusing an existing value is what makes occurrences merge; a plain emplace would wipe the
    // fields read earlier. An empty nested message still leaves the optional set, so presence and
    // content stay distinct.
    Message& message = out ? *out : out.emplace();
    return reader.nested_message(budget, [&](Key inner, std::uint32_t inner_budget) {
        return read_field(reader, message, inner, inner_budget);
    });
}

// One function per message reads one field of it (given its key and the
// nesting budget where it stands) and skips the fields it does not keep.

FieldError content_info_field(Reader& reader, ContentInfo& info, Key key, std::uint32_t budget) {
    if (key.field == 2) return within(int64_into(reader, key, info.size), "ContentInfo", "size");
    // An unkept value must still be consumed, or the next key would be read from the middle of it.
    // The budget goes along because an unknown group can itself contain nested fields.
    return reader.skip(key, budget);
}

FieldError info_response_field(Reader& reader, InfoResponse& response, Key key, std::uint32_t budget) {
    if (key.field == 1) {
        // A bad size comes back through two within calls, one for ContentInfo in the inner
        // function and one for InfoResponse here.
        return within(message_into(reader, key, budget, response.info, content_info_field), "InfoResponse", "info");
    }
    return reader.skip(key, budget);
}

FieldError descriptor_field(Reader& reader, Descriptor& descriptor, Key key, std::uint32_t budget) {
    if (key.field == 2) return within(text_into(reader, key, descriptor.digest), "Descriptor", "digest");
    return reader.skip(key, budget);
}

FieldError image_field(Reader& reader, ContainerdImage& image, Key key, std::uint32_t budget) {
    if (key.field == 3) {
        // Of the image only the target descriptor is kept, and of that only the digest, so a reply
        // without a target leaves the optional empty.
        return within(message_into(reader, key, budget, image.target, descriptor_field), "ContainerdImage", "target");
    }
    return reader.skip(key, budget);
}

FieldError get_image_response_field(Reader& reader, GetImageResponse& response, Key key, std::uint32_t budget) {
    if (key.field == 1) {
        return within(message_into(reader, key, budget, response.image, image_field), "GetImageResponse", "image");
    }
    return reader.skip(key, budget);
}

// Errors use the wire message's name, ReadContentResponse, whichever of the two result types the
// caller asked for.
FieldError read_content_chunk_field(Reader& reader, ReadContentChunk& chunk, Key key, std::uint32_t budget) {
    if (key.field == 1) return within(int64_into(reader, key, chunk.offset), "ReadContentResponse", "offset");
    if (key.field == 2) return within(bytes_into(reader, key, chunk.data), "ReadContentResponse", "data");
    return reader.skip(key, budget);
}

// Keeps nothing, but walking the fields still makes malformed bytes fail the decoding.
FieldError list_images_response_field(Reader& reader, ListImagesResponse&, Key key, std::uint32_t budget) {
    return reader.skip(key, budget);
}

// The message is built locally and returned only when the whole input was read, so a caller never
// sees one that is partly filled. Any view in it points into bytes, not into the Reader, which
// ends with this call.
template <class Message>
protobuf::Decoded<Message> decode_message(std::string_view bytes,
                                          FieldError (*read_field)(Reader&, Message&, Key, std::uint32_t)) {
    Message message;
    Reader reader(bytes);
    auto error = reader.message(protobuf::kRecursionLimit, [&](Key key, std::uint32_t budget) {
        return read_field(reader, message, key, budget);
    });
    if (error) return std::unexpected(std::move(*error));
    return message;
}

}  // namespace

std::string encode(const GetImageRequest& request) {
    protobuf::Writer writer;
    writer.string_field(1, request.name);
    // take is called on a moved writer, which gives up its buffer; the writer must not be used
    // afterwards.
    return std::move(writer).take();
}

std::string encode(const InfoRequest& request) {
    protobuf::Writer writer;
    writer.string_field(1, request.digest);
    return std::move(writer).take();
}

std::string encode(const ReadContentRequest& request) {
    protobuf::Writer writer;
    writer.string_field(1, request.digest);
    writer.int64_field(2, request.offset);
    writer.int64_field(3, request.size);
    return std::move(writer).take();
}

std::string encode(const ListImagesRequest& request) {
    protobuf::Writer writer;
    // A repeated field is written as one entry per filter under the same number, in the vector's
    // order; an empty list writes nothing.
    for (const std::string& filter : request.filters) writer.string_element(1, filter);
    return std::move(writer).take();
}

protobuf::Decoded<InfoResponse> decode_info_response(std::string_view bytes) {
    return decode_message<InfoResponse>(bytes, info_response_field);
}

protobuf::Decoded<GetImageResponse> decode_get_image_response(std::string_view bytes) {
    return decode_message<GetImageResponse>(bytes, get_image_response_field);
}

protobuf::Decoded<ReadContentResponse> decode_read_content_response(std::string_view bytes) {
    auto chunk = decode_read_content_chunk(bytes);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    // Copies the data out of the view, so this result may outlive bytes, which a ReadContentChunk
    // may not.
    return ReadContentResponse{.offset = chunk->offset, .data = std::string(chunk->data)};
}

protobuf::Decoded<ReadContentChunk> decode_read_content_chunk(std::string_view bytes) {
    return decode_message<ReadContentChunk>(bytes, read_content_chunk_field);
}

std::optional<ReadContentLayout> locate_read_content_data(std::string_view head, std::size_t total) {
    // Also keeps total - start below from wrapping, since start never exceeds the size of head.
    if (head.size() > total) return std::nullopt;
    Reader reader(head);
    ReadContentLayout layout;
    while (reader.remaining() > 0) {
        auto key = reader.key();
        if (!key) return std::nullopt;
        if (key->field == 2 && key->wire_type == WireType::LengthDelimited) {
            // The length is read on a copy, so the original reader still stands before it and can
            // read the whole field if the data turns out not to be last.
            Reader length_reader = reader;
            auto length = length_reader.varint();
            if (!length) return std::nullopt;
            // Bytes used so far, key and length included. With a two-byte offset field, a one-byte
            // key and a two-byte length of 300, start is 5; in a reply of 305 bytes the remaining
            // 300 match, so the data runs to the end and even a head of 5 bytes is enough.
            const std::size_t start = head.size() - length_reader.remaining();
            if (*length == total - start) {
                layout.data_start = start;
                return layout;
            }
            // Data that a later field follows: a later occurrence is the one kept.
            if (!reader.length_delimited()) return std::nullopt;
            continue;
        }
        // The offset, or a field passed over, as the whole reply's decoding reads them.
        ReadContentChunk chunk{.offset = layout.offset, .data = {}};
        if (read_content_chunk_field(reader, chunk, *key, protobuf::kRecursionLimit)) return std::nullopt;
        layout.offset = chunk.offset;
    }
    // Head ran out before any data reached the reply's end; a reply with no data field ends here
    // as well.
    return std::nullopt;
}

protobuf::Decoded<ListImagesResponse> decode_list_images_response(std::string_view bytes) {
    return decode_message<ListImagesResponse>(bytes, list_images_response_field);
}

}  // namespace tamber_worker::protocol::containerd
