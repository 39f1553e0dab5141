// Source plans: files, sources and digests in object and positional form.
#include "protocol/source_plan.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace tamber_worker::protocol {
namespace {

using testing::Case;
using testing::expect_outcomes;
using testing::read_ok;

// Reads source plans through the shared case tables and compares each outcome with "ok" or the
// reader's exact message. A plan holds files, each file one integrity digest and a list of
// sources; the digest and the sources are variants picked by a tag, `algorithm` and `kind`.
// Separate tables cover the plan, the source references and the digests, and one larger document
// is then read to check the stored values and their order. The last test covers optional and list
// readers.
constexpr std::string_view kSha = R"({"algorithm":"sha256","digest":"ab"})";

// Unknown keys are accepted in the object form, but surplus array elements are refused. An empty
// `sources` list is valid while a missing one is not. Sizes go up to 18446744073709551615, the
// largest unsigned 64-bit value; negative and fractional numbers fail. In the positional rows the
// outer array is the plan, the next one its file list and the third a single file of 4 elements.
TEST(SourcePlan, ReadingRules) {
    const Case cases[] = {
        {R"({"files":[]})", "ok"},
        {R"({"files":[],"extra":1})", "ok"},
        {R"({})", "missing field `files`"},
        {R"({"files":null})", "invalid type: null, expected a sequence"},
        {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"ab"}}]})",
         "missing field `sources`"},
        {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"ab"},"sources":[]}]})",
         "ok"},
        {R"({"files":[{"relPath":"a","relPath":"b","sizeBytes":1,"integrity":["sha256","ab"],"sources":[]}]})",
         "duplicate field `relPath`"},
        {R"({"files":[{"relPath":"a","sizeBytes":-1,"integrity":["sha256","ab"],"sources":[]}]})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"files":[{"relPath":"a","sizeBytes":1.5,"integrity":["sha256","ab"],"sources":[]}]})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"files":[{"relPath":"a","sizeBytes":18446744073709551615,"integrity":["sha256","ab"],"sources":[]}]})",
         "ok"},
        {R"({"files":[{"relPath":7,"sizeBytes":1,"integrity":["sha256","ab"],"sources":[]}]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":"ab","sources":[]}]})",
         "invalid type: string \"ab\", expected internally tagged enum ModelFileIntegrity"},
        {R"({"files":[{"relPath":"a","sizeBytes":1,"integrity":["sha256","ab"],"sources":{}}]})",
         "invalid type: map, expected a sequence"},
        {R"({"files":["a"]})", "invalid type: string \"a\", expected struct ModelSourcePlanFile"},
        // Positional forms: every position present.
        {R"([[]])", "ok"},
        {R"([])", "invalid length 0, expected struct ModelSourcePlan with 1 element"},
        {R"([[],1])", "invalid length 2, expected fewer elements in array"},
        {R"([[["a",1,["sha256","ab"],[]]]])", "ok"},
        {R"([[["a",1,["sha256","ab"]]]])", "invalid length 3, expected struct ModelSourcePlanFile with 4 elements"},
        {R"([[["a",1,["sha256","ab"],[],null]]])", "invalid length 5, expected fewer elements in array"},
    };
    expect_outcomes<ModelSourcePlan>(cases);
}

// A peer needs `grant`, while `source` may be left out in the object form. The positional form has
// no such allowance: after the tag is taken, ["peer", address, grant] leaves 2 elements where 3
// are needed, and a trailing null completes it. An empty array has no tag, so it reports a missing
// `kind` and not a wrong length. The tag may come last in an object, but must not appear twice.
TEST(SourcePlan, SourceReferences) {
    const Case cases[] = {
        {R"({"kind":"origin"})", "ok"},
        {R"({"kind":"origin","baseUrl":"http://x"})", "ok"},
        {R"({"kind":"peer","baseUrl":"http://p:8301","grant":"g"})", "ok"},
        {R"({"grant":"g","baseUrl":"http://p:8301","kind":"peer","source":null})", "ok"},
        {R"({"kind":"peer","baseUrl":"http://p:8301"})", "missing field `grant`"},
        {R"({"kind":"peer","baseUrl":"http://p:8301","grant":null})", "invalid type: null, expected a string"},
        {R"({"kind":"Peer","baseUrl":"http://p:8301","grant":"g"})",
         "unknown variant `Peer`, expected one of `origin`, `peer`, `upstream`"},
        {R"({"baseUrl":"http://p:8301","grant":"g"})", "missing field `kind`"},
        {R"({"kind":"upstream","url":"https://hub/x","kind":"upstream"})", "duplicate field `kind`"},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"({"kind":"upstream"})", "missing field `url`"},
        {R"(["origin"])", "ok"},
        {R"(["peer","http://p","g",null])", "ok"},
        {R"(["peer","http://p","g"])", "invalid length 2, expected struct variant ModelSourceRef::Peer with 3 elements"},
        {R"(["upstream"])", "invalid length 0, expected struct variant ModelSourceRef::Upstream with 1 element"},
        {R"(["upstream","u","v"])", "invalid length 2, expected fewer elements in array"},
        {R"([])", "missing field `kind`"},
        {R"("origin")", "invalid type: string \"origin\", expected internally tagged enum ModelSourceRef"},
    };
    expect_outcomes<ModelSourceRef>(cases);
}

// The reader takes the digest as plain text: "ab" is accepted for both algorithms, so a digest's
// length is not checked at this stage. With two variants the message joins their names with "or",
// unlike the "one of" list used for three.
TEST(SourcePlan, IntegrityVariants) {
    const Case cases[] = {
        {R"({"algorithm":"sha256","digest":"ab"})", "ok"},
        {R"({"digest":"ab","algorithm":"git-blob-sha1","note":1})", "ok"},
        {R"({"algorithm":"md5","digest":"ab"})", "unknown variant `md5`, expected `sha256` or `git-blob-sha1`"},
        {R"({"algorithm":"sha256"})", "missing field `digest`"},
        {R"({"digest":"ab"})", "missing field `algorithm`"},
        {R"(["git-blob-sha1","ab"])", "ok"},
        {R"(["sha256"])", "invalid length 0, expected struct variant ModelFileIntegrity::Sha256 with 1 element"},
        {R"(["git-blob-sha1"])",
         "invalid length 0, expected struct variant ModelFileIntegrity::GitBlobSha1 with 1 element"},
    };
    expect_outcomes<ModelFileIntegrity>(cases);
}

TEST(SourcePlan, KeepsFilesAndSourcesInOrder) {
    // Mixes both forms in one document: the first file is an object whose third source is an
    // array, and the second file is an array whose digest is an object. Each level chooses its
    // form independently.
    const auto plan = read_ok<ModelSourcePlan>(std::string(R"({"files":[
        {"relPath":"config.json","sizeBytes":12,"integrity":)") + std::string(kSha) + R"(,"sources":[
            {"kind":"peer","baseUrl":"http://10.0.0.2:8301","grant":"g1","source":"node-b"},
            {"kind":"origin"},
            ["upstream","https://hub/config.json"]]},
        ["w.safetensors",18446744073709551615,{"algorithm":"git-blob-sha1","digest":"cd"},[]]]})");
    // Stops the test before the indexing below if a file is missing; the same guard precedes the
    // access to the three sources.
    ASSERT_EQ(plan.files.size(), 2u);
    const ModelSourcePlanFile& first = plan.files[0];
    EXPECT_EQ(first.rel_path, "config.json");
    EXPECT_EQ(first.size_bytes, 12u);
    ASSERT_TRUE(std::holds_alternative<ModelFileIntegrity::Sha256>(first.integrity.digest));
    EXPECT_EQ(std::get<ModelFileIntegrity::Sha256>(first.integrity.digest).digest, "ab");
    ASSERT_EQ(first.sources.size(), 3u);
    const auto& peer = std::get<ModelSourceRef::Peer>(first.sources[0].place);
    EXPECT_EQ(peer.base_url, "http://10.0.0.2:8301");
    EXPECT_EQ(peer.grant, "g1");
    EXPECT_EQ(peer.source, "node-b");
    EXPECT_TRUE(std::holds_alternative<ModelSourceRef::Origin>(first.sources[1].place));
    EXPECT_EQ(std::get<ModelSourceRef::Upstream>(first.sources[2].place).url, "https://hub/config.json");

    const ModelSourcePlanFile& second = plan.files[1];
    // The full unsigned range has to survive reading, which a detour through a signed or
    // floating-point number would not allow.
    EXPECT_EQ(second.size_bytes, UINT64_MAX);
    EXPECT_EQ(std::get<ModelFileIntegrity::GitBlobSha1>(second.integrity.digest).digest, "cd");
    EXPECT_TRUE(second.sources.empty());
}

TEST(SourcePlan, NullableAndListReaders) {
    // Two layers are checked: the read itself succeeds, and the optional inside it is empty. A
    // null is therefore a valid absent plan and not an error.
    auto none = json::read<std::optional<ModelSourcePlan>>(nullptr);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // One bad element fails the whole list, even though the first one is valid.
    auto list = json::read_text<std::vector<ModelSourceRef>>(R"([{"kind":"origin"},{"kind":"peer","baseUrl":"u"}])");
    ASSERT_FALSE(list.has_value());
    // Reading from text adds a position to the message. Column 48 is the closing brace of the
    // second element: 1 for the bracket, 17 for the first object, 1 for the comma and 29 for the
    // second object.
    EXPECT_EQ(list.error().text(), "missing field `grant` at line 1 column 48");

    // An empty object is not accepted as an empty list. This read starts from a value and not from
    // text, so its message carries no line or column.
    auto not_a_list = json::read<std::vector<ModelSourceRef>>(json::Value::object());
    ASSERT_FALSE(not_a_list.has_value());
    EXPECT_EQ(not_a_list.error().text(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace tamber_worker::protocol
