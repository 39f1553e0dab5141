// Model folder import payloads: strict readers (unknown keys refused, exact
// positional length), the operation id and path checks, and the two replies.
#include <gtest/gtest.h>

#include "protocol/model_import.hpp"

namespace tamber_worker::protocol {
namespace {

// Checks the readers of the four import payloads, the mode reader, the two refusal checks and the
// two reply writers by comparing exact text. Text helpers build an import command around one
// nested probe response; the outcome helper parses a text, hands the value to a payload's
// from_value and reduces the result to "ok" or the error message. Tables of input and outcome then
// drive each reader, so changing the wording of a message breaks a row here. The 64-character unit
// id is shared by the nested response and the selection list.
const std::string kUnit(64, 'a');

// Builds the probe response that travels inside an import or delete command. Its unit carries the
// extra key `later` and its modes leave out `reason`, yet the commands still read "ok": the
// strictness about unknown keys applies to the command's own members, not to this nested record.
std::string expected_text() {
    return R"({"kind":"raw_weights","canonicalPath":"/srv/w","repoCount":1,"totalBytes":10,)"
           R"("sourceOwnership":"external","suggestedSlug":"w","repositories":[],)"
           R"("units":[{"kind":"raw_weights","id":")" +
           kUnit +
           R"(","label":"w","size_bytes":10,"modes":{"link":{"available":true},"move":{"available":true},)"
           R"("copy":{"available":true}},"later":1}],)"
           R"("modes":{"link":{"available":true},"move":{"available":true},"copy":{"available":true}}})";
}

// Puts extra_members between `mode` and `expected`, so a non-empty argument must end with its own
// comma or the text no longer parses. A member that repeats one already written, such as a second
// `path`, stays in the text as a duplicate.
std::string import_text(std::string_view extra_members) {
    return R"({"operationId":"op-1","path":"/srv/w","mode":"link",)" + std::string(extra_members) + R"("expected":)" +
           expected_text() + R"(,"selectedUnitIds":[")" + kUnit + R"("]})";
}

// Reports a parse failure under its own prefix, so a typing error in a table row is not mistaken
// for a refusal by the reader. The duplicate field rows rely on the parser accepting repeated keys
// and leaving them for from_value to report.
template <class T>
std::string outcome(const std::string& text) {
    auto value = json::parse(text);
    if (!value) return "unparsable test input: " + value.error().text();
    auto record = T::from_value(*value);
    return record ? "ok" : record.error();
}

TEST(ImportPayloads, ReadOutcomes) {
    struct Case {
        // Each instantiation of outcome has this same signature, so one table can mix rows for
        // different payload types.
        std::string (*read)(const std::string&);
        std::string input;
        std::string expected;
    };
    const std::string expected = expected_text();
    const std::string unit_list = R"([")" + kUnit + R"("])";
    // The rows also fix which error comes first. A bad `mode` is reported although `expected` is
    // missing as well, so member values are read before absent members are looked for. In
    // positional form the import command needs all 7 places, with null standing in for an unset
    // slug or root digest: 6 elements name the struct and its size, while 8 give the "fewer
    // elements" message. An empty `expected` object fails with the nested record's own first
    // missing key, `kind`.
    const Case cases[] = {
        {outcome<ProbeModelFolderPayload>, R"({"path":"/srv/w"})", "ok"},
        {outcome<ProbeModelFolderPayload>, R"({"path":"/srv/w","depth":1})", "unknown field `depth`, expected `path`"},
        {outcome<ProbeModelFolderPayload>, R"({"path":"/a","path":"/b"})", "duplicate field `path`"},
        {outcome<ProbeModelFolderPayload>, R"({})", "missing field `path`"},
        {outcome<ProbeModelFolderPayload>, R"({"path":null})", "invalid type: null, expected a string"},
        {outcome<ProbeModelFolderPayload>, R"(null)", "invalid type: null, expected struct ProbeModelFolderPayload"},
        {outcome<ProbeModelFolderPayload>, R"(["/srv/w"])", "ok"},
        {outcome<ProbeModelFolderPayload>, R"([])",
         "invalid length 0, expected struct ProbeModelFolderPayload with 1 element"},
        {outcome<ProbeModelFolderPayload>, R"(["/a","/b"])", "invalid length 2, expected fewer elements in array"},

        {outcome<ImportModelFolderPayload>, import_text(""), "ok"},
        {outcome<ImportModelFolderPayload>, import_text(R"("slug":null,"expectedRootSha256":null,)"), "ok"},
        {outcome<ImportModelFolderPayload>, import_text(R"("slug":"w",)"), "ok"},
        {outcome<ImportModelFolderPayload>, import_text(R"("note":"x",)"),
         "unknown field `note`, expected one of `operationId`, `path`, `mode`, `slug`, `expectedRootSha256`, "
         "`expected`, "
         "`selectedUnitIds`"},
        {outcome<ImportModelFolderPayload>, import_text(R"("slug":1,)"),
         "invalid type: integer `1`, expected a string"},
        {outcome<ImportModelFolderPayload>, import_text(R"("path":"/x",)"), "duplicate field `path`"},
        {outcome<ImportModelFolderPayload>, R"({"operationId":"op","path":"/srv/w","mode":"Link"})",
         "unknown variant `Link`, expected one of `link`, `move`, `copy`"},
        {outcome<ImportModelFolderPayload>, R"({"operationId":"op","path":"/srv/w","mode":"copy"})",
         "missing field `expected`"},
        {outcome<ImportModelFolderPayload>,
         R"({"operationId":"op","path":"/srv/w","mode":"copy","expected":{},"selectedUnitIds":[]})",
         "missing field `kind`"},
        {outcome<ImportModelFolderPayload>, R"(["op","/srv/w","copy",null,null,)" + expected + "]",
         "invalid length 6, expected struct ImportModelFolderPayload with 7 elements"},
        {outcome<ImportModelFolderPayload>, R"(["op","/srv/w","copy",null,null,)" + expected + "," + unit_list + "]",
         "ok"},
        {outcome<ImportModelFolderPayload>,
         R"(["op","/srv/w","copy",null,null,)" + expected + "," + unit_list + ",null]",
         "invalid length 8, expected fewer elements in array"},

        {outcome<DeleteModelFolderUnitsPayload>,
         R"({"path":"/srv/w","expected":)" + expected + R"(,"selectedUnitIds":)" + unit_list + "}", "ok"},
        {outcome<DeleteModelFolderUnitsPayload>,
         R"({"path":"/srv/w","expected":)" + expected + R"(,"selectedUnitIds":)" + unit_list + R"(,"mode":"move"})",
         "unknown field `mode`, expected one of `path`, `expected`, `selectedUnitIds`"},
        {outcome<DeleteModelFolderUnitsPayload>, R"({"path":"/srv/w","expected":)" + expected + "}",
         "missing field `selectedUnitIds`"},
        {outcome<DeleteModelFolderUnitsPayload>,
         R"({"path":"/srv/w","expected":)" + expected + R"(,"selectedUnitIds":"x"})",
         "invalid type: string \"x\", expected a sequence"},
        {outcome<DeleteModelFolderUnitsPayload>, R"(["/srv/w",)" + expected + "]",
         "invalid length 2, expected struct DeleteModelFolderUnitsPayload with 3 elements"},

        {outcome<CancelModelImportPayload>, R"({"operationId":"op"})", "ok"},
        {outcome<CancelModelImportPayload>, R"({"operationId":"op","force":true})",
         "unknown field `force`, expected `operationId`"},
        {outcome<CancelModelImportPayload>, R"(5)",
         "invalid type: integer `5`, expected struct CancelModelImportPayload"},
    };
    for (const auto& c : cases) {
        // Prints the input on failure, since the rows have no names.
        EXPECT_EQ(c.read(c.input), c.expected) << c.input;
    }
}

TEST(ImportPayloads, ValuesAsRead) {
    auto plain = ImportModelFolderPayload::from_value(*json::parse(import_text("")));
    // Leaving out the two optional members and writing them as null must give the same payload, so
    // both results go through one set of checks.
    auto nulls =
        ImportModelFolderPayload::from_value(*json::parse(import_text(R"("slug":null,"expectedRootSha256":null,)")));
    // The loop below dereferences both results, so the test has to stop here if either read
    // failed.
    ASSERT_TRUE(plain.has_value() && nulls.has_value());
    for (const auto& payload : {*plain, *nulls}) {
        EXPECT_EQ(payload.operation_id, "op-1");
        EXPECT_EQ(payload.mode, ImportMode::Link);
        EXPECT_FALSE(payload.slug.has_value());
        EXPECT_FALSE(payload.expected_root_sha256.has_value());
        EXPECT_EQ(payload.expected.canonical_path, "/srv/w");
        EXPECT_EQ(payload.expected.units.at(0).id(), kUnit);
        EXPECT_EQ(payload.selected_unit_ids, std::vector<std::string>{kUnit});
    }
}

// A mode can be a plain string or an object whose single key is the mode and whose value is null.
// Two keys are refused even when each is a valid mode, a non-null value such as 1 is refused, and
// an integer is not taken as an index into the modes.
TEST(ImportPayloads, ModeReadsStringsAndUnitObjects) {
    struct Case {
        const char* input;
        // Holds either the mode or the message, so a single equality check covers both successful
        // and refused rows.
        std::expected<ImportMode, std::string> expected;
    };
    const Case cases[] = {
        {R"("link")", ImportMode::Link},
        {R"("move")", ImportMode::Move},
        {R"({"copy":null})", ImportMode::Copy},
        {R"("Link")", std::unexpected("unknown variant `Link`, expected one of `link`, `move`, `copy`")},
        {R"({"copy":1})", std::unexpected("invalid type: integer `1`, expected unit variant")},
        {R"({"copy":null,"move":null})", std::unexpected("invalid value: map, expected map with a single key")},
        {R"(0)", std::unexpected("invalid type: integer `0`, expected enum ImportMode")},
        {R"(null)", std::unexpected("invalid type: null, expected enum ImportMode")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(import_mode_from_value(*json::parse(c.input)), c.expected) << c.input;
    }
    EXPECT_EQ(import_mode_name(ImportMode::Move), "move");
}

// The limit applies to bytes although the message says characters: 64 copies of a two-byte letter
// make 128 bytes and pass, while 65 copies make 130 and are refused. Blank ids are refused too,
// including ones made of the non-breaking or ideographic space, but spaces around other text, as
// in " op ", are accepted.
TEST(ImportChecks, OperationIdCountsBytes) {
    const ImportRefusal refused{"operationId must contain 1 to 128 characters", true};
    const std::string two_byte = "\u00e9";
    auto repeat = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    // An empty optional means the id is accepted. Equality on a refusal covers its flag as well as
    // its message.
    const std::pair<std::string, std::optional<ImportRefusal>> cases[] = {
        {"op-1", std::nullopt},
        {" op ", std::nullopt},
        {std::string(128, 'a'), std::nullopt},
        {std::string(129, 'a'), refused},
        {repeat(two_byte, 64), std::nullopt},
        {repeat(two_byte, 65), refused},
        {"", refused},
        {" \t\n", refused},
        {"\u00a0\u3000", refused},
        {std::string(129, ' '), refused},
    };
    for (const auto& [id, refusal] : cases) {
        EXPECT_EQ(validate_operation_id(id), refusal) << id;
    }
}

// The rows fix the order of the checks: blank first, then absolute, so "../srv" is reported as
// relative and not as traversal. A NUL byte is reported ahead of a later ".." component. Traversal
// means a whole component equal to "..", which is why "..models" and "a.." pass. In this table the
// refusal flag is false for traversal and true for the other refusals.
TEST(ImportChecks, PathMustBeAbsoluteWithoutTraversal) {
    // The two rows with a NUL byte pass an explicit length, because building a string from a bare
    // literal would stop at the NUL and test a shorter, acceptable path. The lengths count that
    // byte: 8 + 1 + 7 = 16 for the first and 5 + 1 + 5 = 11 for the second.
    const std::pair<std::string, std::optional<ImportRefusal>> cases[] = {
        {"/srv/models", std::nullopt},
        {"/srv/models/", std::nullopt},
        {"/srv/..models/a..", std::nullopt},
        {"/", std::nullopt},
        {"", ImportRefusal{"path is required", true}},
        {" \u2003", ImportRefusal{"path is required", true}},
        {"srv/models", ImportRefusal{"path must be absolute", true}},
        {" /srv/models", ImportRefusal{"path must be absolute", true}},
        {"../srv", ImportRefusal{"path must be absolute", true}},
        {"/srv/../etc", ImportRefusal{"path traversal ('..') is not allowed", false}},
        {"/..", ImportRefusal{"path traversal ('..') is not allowed", false}},
        {"/srv/models/..", ImportRefusal{"path traversal ('..') is not allowed", false}},
        {"/srv//../x", ImportRefusal{"path traversal ('..') is not allowed", false}},
        {std::string("/srv/raw\0garbage", 16), ImportRefusal{"path must not contain a NUL byte", true}},
        {std::string("/srv/\0/../x", 11), ImportRefusal{"path must not contain a NUL byte", true}},
    };
    for (const auto& [path, refusal] : cases) {
        EXPECT_EQ(validate_import_path(path), refusal) << path;
    }
}

// Comparing the dumped text fixes key order and escaping together. A default reply still writes
// both lists as empty arrays, so a client can count on the keys being there.
TEST(ImportReplies, WrittenWithEveryKeyInOrder) {
    EXPECT_EQ(json::dump(DeleteModelFolderUnitsResponse{}.to_value()),
              R"({"deletedUnitIds":[],"alreadyAbsentUnitIds":[]})");
    EXPECT_EQ(json::dump(DeleteModelFolderUnitsResponse{{"a", "b"}, {"c"}}.to_value()),
              R"({"deletedUnitIds":["a","b"],"alreadyAbsentUnitIds":["c"]})");
    EXPECT_EQ(json::dump(CancelModelImportResponse{"op-1", false}.to_value()),
              R"({"operationId":"op-1","stopped":false})");
    EXPECT_EQ(json::dump(CancelModelImportResponse{"op \"2\"", true}.to_value()),
              R"({"operationId":"op \"2\"","stopped":true})");
}

}  // namespace
}  // namespace tamber_worker::protocol
