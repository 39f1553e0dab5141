// containerd messages against an independent encoder: fixtures are encoded by
// protoc from small .proto files beside this test, so the decoder and the
// request encoder are checked against bytes they did not produce. Malformed
// replies that no encoder writes are spelled out byte by byte.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "protocol/containerd.hpp"

// Declared outside the namespaces so that it names the C library's variable; inside one it would
// be a different symbol and fail to link. It hands the test's own environment on to protoc.
extern char** environ;

namespace tamber_worker::protocol::containerd {
namespace {

// Runs protoc --encode=fixture.<message> over the text-format `text`.
std::string protoc_encode(const std::string& proto_file, const std::string& message, const std::string& text) {
    // In both pairs index 0 is the reading end and index 1 the writing end. The child reads
    // input[0] and writes output[1]; the parent keeps the other two.
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added, before protoc starts. It
    // must also drop its copy of input[1]: while any process holds a writing end, reading the pipe
    // does not reach its end, and protoc would wait for itself.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    const std::string proto_path = std::string("--proto_path=") + TMBR_SOURCE_DIR + "/tests/protocol";
    // The message is named with its package, so each schema used here has to declare its messages
    // in the package "fixture".
    const std::string encode = "--encode=fixture." + message;
    std::vector<std::string> args = {"protoc", proto_path, encode, proto_file};
    std::vector<char*> argv;
    // The pointers refer to the strings held in args, so args must stay unchanged until the spawn
    // call has returned. The null pointer after the last one marks the end of the list.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // This call returns an error number directly, with 0 for success, and does not report through
    // errno. The "p" variant looks protoc up in PATH.
    const int spawned = posix_spawnp(&pid, "protoc", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends at once. Were output[1] still open here, the reading
    // loop below would never see the end of the stream, even after protoc had exited.
    close(input[0]);
    close(output[1]);
    if (spawned != 0) {
        close(input[1]);
        close(output[0]);
        throw std::runtime_error("cannot start protoc (install protobuf-compiler)");
    }
    // Write on a thread so that a large reply cannot block the writer.
    std::thread writer([&] {
        std::size_t written = 0;
        // A write to a pipe may take fewer bytes than offered, so the loop continues from the
        // count written so far.
        while (written < text.size()) {
            const ssize_t n = write(input[1], text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        // Closing this end tells protoc that the text is complete. Without it protoc would keep
        // waiting for input while the reader waits for its output.
        close(input[1]);
    });
    std::string bytes;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        // Appending with a length keeps zero bytes, which are common in encoded messages.
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // The thread refers to locals of this function, so it has to finish before they go out of
    // scope, and a joinable thread must not be destroyed.
    writer.join();
    close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status is meaningful only after a normal exit, hence the order of the two tests. A
    // mistake in a fixture's text makes protoc fail, and it surfaces here as an exception naming
    // the text, not as wrong bytes in a comparison.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("protoc failed on: " + text);
    return bytes;
}

// Covers the common case of the main fixture schema; messages with extra fields call protoc_encode
// with their own file. Each call starts one protoc process.
std::string fixture(const std::string& message, const std::string& text) {
    return protoc_encode("containerd_fixture.proto", message, text);
}

// Builds strings that may hold zero bytes, which a plain literal would cut short. The elements are
// unsigned so that values such as 0xff can be listed without a narrowing error.
std::string bytes_of(std::initializer_list<unsigned> values) {
    std::string bytes;
    for (unsigned value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

// Reduces a decoded result to "ok" or its error text and drops the value, so decoders with
// different reply types can be compared in one table.
template <class T>
std::string error_of(const protobuf::Decoded<T>& decoded) {
    return decoded ? "ok" : decoded.error().text();
}

constexpr const char* kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ContainerdRequests, EncodeAsProtocDoes) {
    const std::string digest = kDigest;
    EXPECT_EQ(encode(GetImageRequest{"docker.io/library/busybox:latest"}),
              fixture("GetImageRequest", R"(name: "docker.io/library/busybox:latest")"));
    EXPECT_EQ(encode(InfoRequest{digest}), fixture("InfoRequest", "digest: \"" + digest + "\""));
    // The offset 1 << 20 is the 1048576 of the text form. The two sides share no code, so an error
    // in the encoder cannot cancel itself out.
    EXPECT_EQ(encode(ReadContentRequest{digest, 1 << 20, 4096}),
              fixture("ReadContentRequest", "digest: \"" + digest + "\" offset: 1048576 size: 4096"));
    // Covers the far ends of the varint: a negative int64 is sign-extended to 64 bits and takes
    // ten bytes, and the largest positive one takes nine.
    EXPECT_EQ(encode(ReadContentRequest{digest, -1, std::numeric_limits<std::int64_t>::max()}),
              fixture("ReadContentRequest", "digest: \"" + digest + "\" offset: -1 size: 9223372036854775807"));
    // Zero offset and size are not written: the digest field alone.
    const std::string digest_only = encode(ReadContentRequest{digest, 0, 0});
    EXPECT_EQ(digest_only, fixture("ReadContentRequest", "digest: \"" + digest + "\" offset: 0 size: 0"));
    // The two requests can agree byte for byte because both carry the digest under the same field
    // number.
    EXPECT_EQ(digest_only, encode(InfoRequest{digest}));
    EXPECT_EQ(encode(ListImagesRequest{}), "");
    // Elements of a repeated field are written even when empty, as the second filter shows. A
    // single empty string is left out, so the request without a name further down has no bytes.
    EXPECT_EQ(encode(ListImagesRequest{{"name==a", ""}}),
              fixture("ListImagesRequest", R"(filters: "name==a" filters: "")"));
    EXPECT_EQ(encode(GetImageRequest{}), "");
}

TEST(ContainerdReplies, DecodeWhatContainerdSends) {
    // The timestamps and labels are there to be stepped over: the decoder must reach the size
    // correctly with unrelated fields around it.
    const std::string full_info = fixture("InfoResponse", std::string(R"(info {
        digest: ")") + kDigest + R"(" size: 7340032
        created_at { seconds: 1700000000 nanos: 5 } updated_at { seconds: 1700000001 }
        labels { key: "containerd.io/gc.ref.content.l.0" value: "sha256:aa" }
        labels { key: "x" value: "y" } })");
    auto info = decode_info_response(full_info);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    ASSERT_TRUE(info->info.has_value());
    EXPECT_EQ(info->info->size, 7340032);

    // Absence shows at two levels. A missing info message leaves the optional empty, while a
    // missing size inside a present info reads as 0, since the encoding does not write zero
    // values.
    auto no_info = decode_info_response(fixture("InfoResponse", ""));
    ASSERT_TRUE(no_info.has_value());
    EXPECT_FALSE(no_info->info.has_value());
    auto no_size = decode_info_response(fixture("InfoResponse", std::string("info { digest: \"") + kDigest + "\" }"));
    ASSERT_TRUE(no_size.has_value() && no_size->info.has_value());
    EXPECT_EQ(no_size->info->size, 0);
    // An empty info is still written, as a key with length 0, so it counts as present.
    auto empty_info = decode_info_response(fixture("InfoResponse", "info {}"));
    ASSERT_TRUE(empty_info.has_value());
    EXPECT_TRUE(empty_info->info.has_value());

    auto image = decode_get_image_response(fixture("GetImageResponse", std::string(R"(image {
        name: "docker.io/library/busybox:latest" labels { key: "a" value: "b" }
        target { media_type: "application/vnd.oci.image.index.v1+json" digest: ")") +
                                                                           kDigest + R"(" size: 1609
                 annotations { key: "k" value: "v" } }
        created_at { seconds: 1 } })"));
    ASSERT_TRUE(image.has_value()) << image.error().text();
    // Each level is an optional of its own, so both are asserted before the digest is reached
    // through them.
    ASSERT_TRUE(image->image.has_value() && image->image->target.has_value());
    EXPECT_EQ(image->image->target->digest, kDigest);

    auto no_target = decode_get_image_response(fixture("GetImageResponse", R"(image { name: "x" })"));
    ASSERT_TRUE(no_target.has_value() && no_target->image.has_value());
    EXPECT_FALSE(no_target->image->target.has_value());

    // The bytes include a zero and sequences that are not UTF-8, since chunk data is raw content.
    // The raw literal leaves the octal escapes for protoc to resolve, and the final \n is the 0x0a
    // here.
    const std::string binary = bytes_of({0x00, 0xff, 0xfe, 0x80, 0x0a});
    auto chunk = decode_read_content_response(fixture("ReadContentResponse", R"(data: "\000\377\376\200\n")"));
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
    EXPECT_EQ(chunk->offset, 0);
    EXPECT_EQ(chunk->data, binary);
    auto negative = decode_read_content_response(fixture("ReadContentResponse", "offset: -2 data: \"x\""));
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->offset, -2);

    EXPECT_TRUE(decode_list_images_response(fixture("ListImagesResponse", R"(images { name: "a" target { digest: "d" } }
                                                                             images { name: "b" })"))
                    .has_value());
    // Zero bytes are the valid encoding of a message with no fields set, so an empty reply is a
    // success and not a truncation.
    EXPECT_TRUE(decode_list_images_response("").has_value());
}

TEST(ContainerdReplies, SkipsEveryWireTypeIncludingGroups) {
    // A length-delimited field can be jumped over, but a group has no length. The decoder has to
    // walk its contents to the matching end tag, here with a second group nested inside, and then
    // still find the offset and data.
    const std::string bytes = protoc_encode("skipped_fields.proto", "ReadContentResponseWithExtras", R"(
        checksum: 18446744073709551615 flags: 7 ratio: 0.5 delta: -9 tags: "t"
        Legacy { note: "old" Inner { value: 3 } }
        offset: 512 data: "abc" tags: "u")");
    auto chunk = decode_read_content_response(bytes);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
    EXPECT_EQ(chunk->offset, 512);
    EXPECT_EQ(chunk->data, "abc");
}

TEST(ContainerdReplies, RepeatedFieldsMergeOrKeepTheLast) {
    // Concatenated encodings are one message whose fields occur twice.
    auto merged = decode_info_response(fixture("InfoResponse", R"(info { size: 5 digest: "a" })") +
                                       fixture("InfoResponse", R"(info { digest: "b" })"));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->info->size, 5);  // the second occurrence has no size: the first one's stays
    auto overwritten =
        decode_info_response(fixture("InfoResponse", "info { size: 5 }") + fixture("InfoResponse", "info { size: 9 }"));
    ASSERT_TRUE(overwritten.has_value());
    EXPECT_EQ(overwritten->info->size, 9);

    // The second image brings only a name. Had it replaced the first instead of merging into it,
    // the target would be lost.
    auto image = decode_get_image_response(fixture("GetImageResponse", R"(image { target { digest: "d1" } })") +
                                           fixture("GetImageResponse", R"(image { name: "n" })"));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->image->target->digest, "d1");

    auto chunk = decode_read_content_response(fixture("ReadContentResponse", R"(offset: 1 data: "a")") +
                                              fixture("ReadContentResponse", R"(offset: 2)"));
    ASSERT_TRUE(chunk.has_value());
    // Plain fields take the last occurrence one by one: the offset comes from the second message,
    // and the data stays from the first because the second has none.
    EXPECT_EQ(chunk->offset, 2);
    EXPECT_EQ(chunk->data, "a");
}

// A chunk's data found from the reply's first bytes reads as decoding the
// whole reply does; a reply laid out otherwise is left to that decoding.
TEST(ContainerdReplies, DataFoundFromTheFirstBytesReadsAsTheWholeReply) {
    // 300 bytes do not fit in a 64-byte head, so locating has to rely on the announced length.
    // With offset 300 the reply starts 08 ac 02 12 ac 02: the data begins at index 6 and ends at
    // 306, the size of the reply.
    const std::string data(300, 'd');
    const std::string text = "data: \"" + data + "\"";
    // Encoded without an offset or data, so it can be placed in front of an ordinary reply as
    // fields to pass over.
    const std::string extras = protoc_encode("skipped_fields.proto", "ReadContentResponseWithExtras", R"(
        checksum: 1 flags: 7 ratio: 0.5 delta: -9 Legacy { note: "old" Inner { value: 3 } } tags: "t")");
    // In every located case the last data field ends exactly where the reply ends. A field after
    // the data, a length larger than what follows or one stray byte breaks that, and the layout is
    // left undetermined.
    const struct {
        const char* what;
        std::string bytes;
        bool located;  // from its first 64 bytes
    } cases[] = {
        {"offset then data", fixture("ReadContentResponse", "offset: 300 " + text), true},
        {"data alone", fixture("ReadContentResponse", text), true},
        {"negative offset", fixture("ReadContentResponse", "offset: -2 " + text), true},
        {"empty data", bytes_of({0x08, 0x05, 0x12, 0x00}), true},
        {"fields passed over first, groups included", extras + fixture("ReadContentResponse", "offset: 7 " + text),
         true},
        {"data twice: the last one counts", fixture("ReadContentResponse", R"(offset: 1 data: "a")") +
                                                fixture("ReadContentResponse", text), true},
        {"data before the offset", fixture("ReadContentResponse", text) + fixture("ReadContentResponse", "offset: 5"),
         false},
        {"no data", fixture("ReadContentResponse", "offset: 5"), false},
        {"offset length-delimited", bytes_of({0x0a, 0x00, 0x12, 0x01, 0x78}), false},
        {"data cut short", fixture("ReadContentResponse", text).substr(0, 200), false},
        {"data running past the end", fixture("ReadContentResponse", text) + "x", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const std::string& bytes = entry.bytes;
        // Heads of 1 and 5 bytes can end in the middle of a key or a length, and the last size
        // gives the whole reply. A head size beyond a short reply is harmless, as substr stops at
        // the end.
        for (const std::size_t head_size : {std::size_t{1}, std::size_t{5}, std::size_t{64}, bytes.size()}) {
            const std::string_view head = std::string_view(bytes).substr(0, head_size);
            const auto layout = locate_read_content_data(head, bytes.size());
            if (head_size == 64) EXPECT_EQ(layout.has_value(), entry.located);
            // For a short head, finding nothing is an allowed answer. A layout that is returned
            // must be right at every head size, and the full decoding must accept the same bytes.
            if (!layout) continue;
            const auto whole = decode_read_content_chunk(bytes);
            ASSERT_TRUE(whole.has_value()) << whole.error().text();
            EXPECT_EQ(layout->offset, whole->offset) << head_size;
            // Taking everything from data_start to the end works only because a layout is given
            // solely when the data is the reply's final part.
            EXPECT_EQ(bytes.substr(layout->data_start), whole->data) << head_size;
        }
    }
}

TEST(ContainerdReplies, TruncatedRepliesFail) {
    const std::string whole = fixture(
        "GetImageResponse", std::string(R"(image { name: "n" target { digest: ")") + kDigest + R"(" size: 300 } })");
    ASSERT_TRUE(decode_get_image_response(whole).has_value());
    // One top-level field: every proper prefix but the empty one is cut inside it.
    for (std::size_t length = 1; length < whole.size(); ++length) {
        // Two endings are accepted because the cut may fall in a length, which leaves an
        // unfinished varint, or after it, which leaves fewer bytes than announced.
        const std::string text = error_of(decode_get_image_response(whole.substr(0, length)));
        const bool expected_failure = text.ends_with("buffer underflow") || text.ends_with("invalid varint");
        EXPECT_TRUE(expected_failure) << length << ": " << text;
    }
    const std::string chunk = fixture("ReadContentResponse", R"(offset: 300 data: "abcdef")");
    // The full chunk is 08 ac 02 12 06 and six letters. Without the last byte, the data announces
    // 6 bytes and has 5.
    EXPECT_EQ(error_of(decode_read_content_response(chunk.substr(0, chunk.size() - 1))),
              "failed to decode Protobuf message: ReadContentResponse.data: buffer underflow");
    // What remains is 08 ac: the second byte has its continuation bit set, but no byte follows to
    // complete the offset.
    EXPECT_EQ(error_of(decode_read_content_response(chunk.substr(0, 2))),
              "failed to decode Protobuf message: ReadContentResponse.offset: invalid varint");
}

// Error texts name the place from the innermost field outwards, so "ContentInfo.size:
// InfoResponse.info" is a size inside an info. Faults in a key at the top level carry no field
// name.
TEST(ContainerdReplies, MalformedBytesFailWithTheirPlace) {
    struct Case {
        const char* what;
        // The first byte of a field is its number times 8 plus its wire type. So 0x0a is field 1
        // with a length, 0x11 is field 2 as eight fixed bytes, and 0x0e is field 1 with the
        // undefined type 6.
        std::string bytes;
        std::string (*decode)(const std::string&);
        const char* error;
    };
    // These wrappers capture nothing and share one signature, so each converts to the function
    // pointer in Case although the decoders return different types.
    auto info = [](const std::string& b) { return error_of(decode_info_response(b)); };
    auto image = [](const std::string& b) { return error_of(decode_get_image_response(b)); };
    auto chunk = [](const std::string& b) { return error_of(decode_read_content_response(b)); };
    auto list = [](const std::string& b) { return error_of(decode_list_images_response(b)); };
    // In the key above 32 bits, the fifth byte 0x10 adds 16 << 28, which is 4294967296. The
    // largest key is 0xfffffffd, wire type 5, followed by its four bytes. A tenth varint byte may
    // supply just one more bit, so 0x02 there is too large. In 0a 02 10 96 01 the info has 2
    // bytes, but its size needs the 01 beyond them, which counts as overrunning the length and not
    // as a short buffer.
    const Case cases[] = {
        {"image as a varint", bytes_of({0x08, 0x01}), image,
         "failed to decode Protobuf message: GetImageResponse.image: invalid wire type: Varint (expected "
         "LengthDelimited)"},
        {"offset length-delimited", bytes_of({0x0a, 0x00}), chunk,
         "failed to decode Protobuf message: ReadContentResponse.offset: invalid wire type: LengthDelimited (expected "
         "Varint)"},
        {"size as fixed64", bytes_of({0x0a, 0x09, 0x11, 1, 2, 3, 4, 5, 6, 7, 8}), info,
         "failed to decode Protobuf message: ContentInfo.size: InfoResponse.info: invalid wire type: SixtyFourBit "
         "(expected Varint)"},
        {"digest not UTF-8", bytes_of({0x0a, 0x06, 0x1a, 0x04, 0x12, 0x02, 0xc3, 0x28}), image,
         "failed to decode Protobuf message: Descriptor.digest: ContainerdImage.target: GetImageResponse.image: "
         "invalid "
         "string value: data is not UTF-8 encoded"},
        {"data is bytes, not text", bytes_of({0x12, 0x02, 0xc3, 0x28}), chunk, "ok"},
        {"skipped text is not checked", bytes_of({0x0a, 0x04, 0x0a, 0x02, 0xc3, 0x28}), info, "ok"},
        {"tag 0", bytes_of({0x00, 0x00}), list, "failed to decode Protobuf message: invalid tag value: 0"},
        {"tag 0 length-delimited", bytes_of({0x02, 0x00}), chunk,
         "failed to decode Protobuf message: invalid tag value: 0"},
        {"tag 0 inside info", bytes_of({0x0a, 0x02, 0x00, 0x00}), info,
         "failed to decode Protobuf message: InfoResponse.info: invalid tag value: 0"},
        {"wire type 6", bytes_of({0x0e}), list, "failed to decode Protobuf message: invalid wire type value: 6"},
        {"wire type 7", bytes_of({0x0f}), list, "failed to decode Protobuf message: invalid wire type value: 7"},
        {"key above 32 bits", bytes_of({0x80, 0x80, 0x80, 0x80, 0x10}), list,
         "failed to decode Protobuf message: invalid key value: 4294967296"},
        {"largest key", bytes_of({0xfd, 0xff, 0xff, 0xff, 0x0f, 0x00, 0x00, 0x00, 0x00}), list, "ok"},
        {"varint of 11 bytes", bytes_of({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
         chunk, "failed to decode Protobuf message: ReadContentResponse.offset: invalid varint"},
        {"tenth varint byte too large", bytes_of({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
         chunk, "failed to decode Protobuf message: ReadContentResponse.offset: invalid varint"},
        {"nested length past the end", bytes_of({0x0a, 0x05, 0x10, 0x01}), info,
         "failed to decode Protobuf message: InfoResponse.info: buffer underflow"},
        {"nested content overruns its length", bytes_of({0x0a, 0x02, 0x10, 0x96, 0x01}), info,
         "failed to decode Protobuf message: InfoResponse.info: delimited length exceeded"},
        {"skipped field overruns nested length", bytes_of({0x0a, 0x01, 0x0a, 0x02, 0x41, 0x42}), info,
         "failed to decode Protobuf message: InfoResponse.info: delimited length exceeded"},
        {"skipped field past the end", bytes_of({0x1a, 0x05, 0x00}), list,
         "failed to decode Protobuf message: buffer underflow"},
        {"skipped fixed32 cut", bytes_of({0x1d, 0x00, 0x00}), list,
         "failed to decode Protobuf message: buffer underflow"},
        {"stray end group", bytes_of({0x0c}), list, "failed to decode Protobuf message: unexpected end group tag"},
        {"group closed by another tag", bytes_of({0x2b, 0x34}), list,
         "failed to decode Protobuf message: unexpected end group tag"},
        {"group never closed", bytes_of({0x2b, 0x08, 0x01}), list, "failed to decode Protobuf message: invalid varint"},
        {"info as a group", bytes_of({0x0b, 0x0c}), info,
         "failed to decode Protobuf message: InfoResponse.info: invalid wire type: StartGroup (expected "
         "LengthDelimited)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode(c.bytes), c.error) << c.what;
    }
}

// `depth` groups (field 5) nested in each other, the innermost empty.
std::string nested_groups(std::size_t depth) { return std::string(depth, '\x2b') + std::string(depth, '\x2c'); }

TEST(ContainerdReplies, NestingIsLimitedToOneHundredLevels) {
    // The byte 0x2b opens a group as field 5 and 0x2c closes it, so this string holds 100 balanced
    // levels. The pair of checks pins the limit exactly: one more level is refused.
    EXPECT_EQ(error_of(decode_list_images_response(nested_groups(100))), "ok");
    EXPECT_EQ(error_of(decode_list_images_response(nested_groups(101))),
              "failed to decode Protobuf message: recursion limit reached");

    // Each kept nested message takes a level: a Descriptor's own skipping has 98 left.
    auto in_descriptor = [](std::size_t depth) {
        const std::string groups = nested_groups(depth);
        // The groups become the content of the image's target, field 3. This first form has a
        // one-byte length and is right for sizes below 128.
        std::string descriptor = bytes_of({0x1a, static_cast<unsigned>(groups.size())}) + groups;
        // From 128 bytes on, the length takes two varint bytes, low seven bits first. For depth 98
        // the groups are 196 bytes long, written as c4 01.
        if (groups.size() >= 0x80) {
            descriptor = bytes_of({0x1a, static_cast<unsigned>(groups.size() & 0x7f) | 0x80,
                                   static_cast<unsigned>(groups.size() >> 7)}) +
                         groups;
        }
        // The enclosing image field uses the two-byte form without a test, which fits the sizes
        // here: depth 98 gives 196 + 3 = 199 bytes, written as c7 01. The form holds lengths up to
        // 16383.
        std::string image = bytes_of({0x0a, static_cast<unsigned>(descriptor.size() & 0x7f) | 0x80,
                                      static_cast<unsigned>(descriptor.size() >> 7)}) +
                            descriptor;
        return error_of(decode_get_image_response(image));
    };
    // The image and the target use up one level each, so 98 of the 100 remain for the groups, and
    // the limit is shared across kept and skipped nesting.
    EXPECT_EQ(in_descriptor(98), "ok");
    EXPECT_EQ(
        in_descriptor(99),
        "failed to decode Protobuf message: ContainerdImage.target: GetImageResponse.image: recursion limit reached");

    // A stream of nested messages deeper than the limit never exhausts the stack.
    std::string deep;
    // The groups are opened but not closed, so the expected error also shows that the limit is
    // reached before the missing end is noticed.
    for (int i = 0; i < 100000; ++i) deep += '\x2b';
    EXPECT_EQ(error_of(decode_list_images_response(deep)),
              "failed to decode Protobuf message: recursion limit reached");
}

}  // namespace
}  // namespace tamber_worker::protocol::containerd
