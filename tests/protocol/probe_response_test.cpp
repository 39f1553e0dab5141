// The folder probe response: its exact written form, and a reader that takes
// the written form back while tolerating keys it does not know.
#include <gtest/gtest.h>

#include "protocol/probe_response.hpp"

namespace tamber_worker::protocol {
namespace {

// Builds two sample probe responses, writes them to JSON and compares the text, then reads them
// back whole or after one edit. The modes helper pairs each unavailable link or move with a reason
// and leaves the reason empty when the mode is available; copy is available in each sample. The
// reader tests start from the written hub response, so a change to the samples or to the writer
// also shifts what those tests read. Units are a variant chosen by their `kind` tag, and the
// shared accessors for id, size and modes are checked through it.
ProbeModes modes(bool link, bool move) {
    ProbeModes result;
    result.link = {link,
                   link ? std::nullopt
                        : std::optional<std::string>("source files and primary cache are on different filesystems")};
    result.move = {move, move ? std::nullopt : std::optional<std::string>("referenced cache sources are read-only")};
    result.copy = {true, std::nullopt};
    return result;
}

// Distinct ids let the tests tell units apart and tie each repository's id list to the entries in
// the units list.
const std::string kUnitA(64, 'a');
const std::string kUnitB(64, 'b');
const std::string kUnitC(64, 'c');

// The plain folder case: one unit, no repositories and a suggested slug. The total equals the
// unit's 4096 bytes.
ProbeModelFolderResponse raw_weights_response() {
    ProbeModelFolderResponse response;
    response.kind = ProbeFolderKind::RawWeights;
    response.canonical_path = "/srv/weights/llama";
    response.repo_count = 1;
    response.total_bytes = 4096;
    response.source_ownership = SourceOwnership::External;
    response.suggested_slug = "llama";
    response.units.push_back({ProbeImportUnit::RawWeights{kUnitA, "llama", 4096, modes(true, true)}});
    response.modes = modes(true, true);
    return response;
}

// The hub case leaves the suggested slug unset so that the written null can be checked. Its totals
// follow the repositories: 100 + 200 = 300. The units of org/b add up to more than its 200 bytes,
// 120 + 110 = 230, because each quant counts the same 30 shared bytes: 90 + 80 + 30 = 200.
ProbeModelFolderResponse hub_response() {
    ProbeModelFolderResponse response;
    response.kind = ProbeFolderKind::HubCache;
    response.canonical_path = "/srv/hub";
    response.repo_count = 2;
    response.total_bytes = 300;
    response.source_ownership = SourceOwnership::Referenced;
    // These are aggregate initialisers, so the values must follow the declaration order of the
    // struct. The first repository owns one unit and is fully listed at its root; the second owns
    // two and is not, which gives the tests both values of that flag.
    response.repositories.push_back(
        {"org/a", std::string(40, '1'), 100, "models--org--a", {kUnitA}, true, modes(true, false)});
    response.repositories.push_back(
        {"org/b", std::string(40, '2'), 200, "models--org--b", {kUnitB, kUnitC}, false, modes(false, false)});
    response.units.push_back(
        {ProbeImportUnit::Repository{kUnitA, "org/a", 100, modes(true, false), "org/a", std::string(40, '1')}});
    // The last three numbers are weight bytes, shared bytes and shard count. The size given
    // earlier must equal the first two added together, 90 + 30 = 120, since the read-back test
    // checks that sum.
    response.units.push_back({ProbeImportUnit::GgufQuant{kUnitB, "Q4_K_M", 120, modes(false, false), "org/b",
                                                         std::string(40, '2'), "q4_k_m", 90, 30, 2}});
    response.units.push_back({ProbeImportUnit::GgufQuant{kUnitC, "Q8_0", 110, modes(false, false), "org/b",
                                                         std::string(40, '2'), "q8_0", 80, 30, 1}});
    // The folder as a whole offers neither link nor move, although org/a alone could be linked:
    // the sample keeps folder modes apart from those of a single repository or unit.
    response.modes = modes(false, false);
    return response;
}

// The written form of modes(false, false). Its reason texts must match those in the modes helper
// word for word, or the written-form comparison fails.
const char* const kCopyOnly =
    R"({"link":{"available":false,"reason":"source files and primary cache are on different filesystems"},)"
    R"("move":{"available":false,"reason":"referenced cache sources are read-only"},)"
    R"("copy":{"available":true,"reason":null}})";

// An available mode still writes its reason, as null. Top-level keys are in camel case, such as
// `totalBytes`, while the unit writes `size_bytes`; clients see both styles in one reply, so
// neither can be changed to match the other without breaking this text.
TEST(ProbeResponse, RawWeightsWrittenForm) {
    const std::string all = R"({"link":{"available":true,"reason":null},"move":{"available":true,"reason":null},)"
                            R"("copy":{"available":true,"reason":null}})";
    EXPECT_EQ(json::dump(raw_weights_response().to_value()),
              R"({"kind":"raw_weights","canonicalPath":"/srv/weights/llama","repoCount":1,"totalBytes":4096,)"
              R"("sourceOwnership":"external","suggestedSlug":"llama","repositories":[],)"
              R"("units":[{"kind":"raw_weights","id":")" +
                  kUnitA + R"(","label":"llama","size_bytes":4096,"modes":)" + all + R"(}],"modes":)" + all + "}");
}

TEST(ProbeResponse, HubWrittenFormKeepsTableOrderAndNulls) {
    const json::Value value = hub_response().to_value();
    // An unset slug is written as null and not left out; the key list checked below shows that the
    // key is present.
    EXPECT_TRUE(value.at("suggestedSlug").is_null());
    std::vector<std::string> top_keys;
    for (const auto& [key, member] : value.items()) top_keys.push_back(key);
    // Order matters here beyond looks: the positional reader takes the values in this same
    // sequence.
    EXPECT_EQ(top_keys, (std::vector<std::string>{"kind", "canonicalPath", "repoCount", "totalBytes", "sourceOwnership",
                                                  "suggestedSlug", "repositories", "units", "modes"}));
    EXPECT_EQ(json::dump(value.at("repositories").at(1)),
              R"({"hfRepo":"org/b","revision":")" + std::string(40, '2') +
                  R"(","sizeBytes":200,"sourceRelativePath":"models--org--b","unitIds":[")" + kUnitB + R"(",")" +
                  kUnitC +
                  R"("],"rootFullyListed":false,"modes":{"link":{"available":false,"reason":"source files )"
                  R"(and primary cache are on different filesystems"},"move":{"available":false,"reason":"referenced )"
                  R"(cache sources are read-only"},"copy":{"available":true,"reason":null}}})");
    // The tag `kind` comes first, then the fields the unit variants share, then those of the
    // variant itself. A repository unit adds just `hf_repo` and `revision`.
    EXPECT_EQ(json::dump(value.at("units").at(0)),
              R"({"kind":"repository","id":")" + kUnitA +
                  R"(","label":"org/a","size_bytes":100,"modes":{"link":{"available":)"
                  R"(true,"reason":null},"move":{"available":false,"reason":)"
                  R"("referenced cache sources are read-only"},"copy":{"available":)"
                  R"(true,"reason":null}},"hf_repo":"org/a","revision":")" +
                  std::string(40, '1') + R"("})");
    EXPECT_EQ(json::dump(value.at("units").at(1)), R"({"kind":"gguf_quant","id":")" + kUnitB +
                                                       R"(","label":"Q4_K_M","size_bytes":120,"modes":)" + kCopyOnly +
                                                       R"(,"hf_repo":"org/b","revision":")" + std::string(40, '2') +
                                                       R"(","group_key":"q4_k_m","weight_bytes":90,"shared_bytes":30,)"
                                                       R"("shard_count":2})");
    // Counts the tag, the four shared fields and the six that belong to a quant: 1 + 4 + 6 = 11.
    EXPECT_EQ(value.at("units").at(1).size(), 11u);
}

// Compares dumps, so a field lost, altered or moved on the way through the reader shows up as a
// text difference. The second half looks at typed values, which a matching pair of dumps would not
// check directly.
TEST(ProbeResponse, ReadsBackWhatItWrites) {
    for (const auto& response : {raw_weights_response(), hub_response()}) {
        const json::Value written = response.to_value();
        auto again = ProbeModelFolderResponse::from_value(written);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(json::dump(again->to_value()), json::dump(written));
    }
    auto hub = ProbeModelFolderResponse::from_value(hub_response().to_value());
    ASSERT_TRUE(hub.has_value());
    // The pointer refers to the variant inside `hub`, so it is valid only while that result lives
    // and is unchanged. It is null when the unit holds another alternative, hence the assertion
    // before it is used.
    const auto* gguf = std::get_if<ProbeImportUnit::GgufQuant>(&hub->units.at(1).variant);
    ASSERT_NE(gguf, nullptr);
    EXPECT_EQ(gguf->shard_count, 2u);
    EXPECT_EQ(hub->units.at(1).id(), kUnitB);
    // The accessor on the unit has to reach the size of whichever alternative is held; for this
    // quant both sides are 120, from 90 + 30.
    EXPECT_EQ(hub->units.at(1).size_bytes(), gguf->weight_bytes + gguf->shared_bytes);
    EXPECT_FALSE(hub->units.at(2).modes().move.available);
}

// Applies `edit` to the written hub response and reads it back.
std::string read_edited(void (*edit)(json::Value&)) {
    // Starts from a freshly written value on each call, so an edit made for one case cannot leak
    // into the next.
    json::Value value = hub_response().to_value();
    edit(value);
    auto record = ProbeModelFolderResponse::from_value(value);
    return record ? "ok" : record.error();
}

TEST(ProbeResponse, ReaderOutcomes) {
    struct Case {
        // The lambdas capture nothing, which is what lets them convert to this plain function
        // pointer.
        void (*edit)(json::Value&);
        const char* expected;
    };
    // Each row makes one change to a valid response, so the outcome can be traced to that change.
    // Duplicates need append_member, because assigning through an existing key replaces its value
    // instead of adding a second member.
    const Case cases[] = {
        // unknown keys are ignored at every level
        {[](json::Value& v) { v["extra"] = 1; }, "ok"},
        {[](json::Value& v) {
             v["repositories"][0]["extra"] = {1, 2};
         },
         "ok"},
        {[](json::Value& v) { v["units"][1]["extra"] = "x"; }, "ok"},
        {[](json::Value& v) { v["modes"]["copy"]["extra"] = nullptr; }, "ok"},
        {[](json::Value& v) { v["modes"]["cheap"] = true; }, "ok"},
        // an absent suggestedSlug or reason is none
        {[](json::Value& v) { v.erase("suggestedSlug"); }, "ok"},
        {[](json::Value& v) { v["modes"]["copy"].erase("reason"); }, "ok"},
        {[](json::Value& v) { v["modes"]["copy"]["reason"] = 1; }, "invalid type: integer `1`, expected a string"},
        {[](json::Value& v) { v["modes"]["copy"].erase("available"); }, "missing field `available`"},
        {[](json::Value& v) { v["modes"].erase("move"); }, "missing field `move`"},
        {[](json::Value& v) { v.erase("canonicalPath"); }, "missing field `canonicalPath`"},
        {[](json::Value& v) { v["canonicalPath"] = nullptr; }, "invalid type: null, expected a string"},
        {[](json::Value& v) { json::append_member(v, "kind", "hub_cache"); }, "duplicate field `kind`"},
        // units
        {[](json::Value& v) { v["units"][0].erase("kind"); }, "missing field `kind`"},
        {[](json::Value& v) { v["units"][0]["kind"] = "Repository"; },
         "unknown variant `Repository`, expected one of `repository`, `gguf_quant`, `raw_weights`"},
        {[](json::Value& v) {
             // A unit's tag has to be a string. The top-level `kind` does accept a single-key
             // object with a null value, as a later row shows.
             v["units"][0]["kind"] = json::Value::object({{"repository", nullptr}});
         },
         "invalid type: map, expected variant identifier"},
        {[](json::Value& v) { v["units"][1].erase("shard_count"); }, "missing field `shard_count`"},
        {[](json::Value& v) { json::append_member(v["units"][1], "kind", "gguf_quant"); }, "duplicate field `kind`"},
        {[](json::Value& v) { json::append_member(v["units"][1], "label", "x"); }, "duplicate field `label`"},
        {[](json::Value& v) { v["units"][0] = 5; },
         "invalid type: integer `5`, expected internally tagged enum ProbeImportUnit"},
        {[](json::Value& v) {
             // The first element is taken as the tag, and the rest are counted against the
             // variant's own fields. Here id, label and size remain, so the message says length 3
             // where 4 are needed; the modes are absent.
             v["units"][0] = json::Value::array({"raw_weights", "id", "label", 1});
         },
         "invalid length 3, expected struct variant ProbeImportUnit::RawWeights with 4 elements"},
        // integers
        {[](json::Value& v) { v["repositories"][0]["sizeBytes"] = 1.0; },
         "invalid type: floating point `1.0`, expected u64"},
        {[](json::Value& v) { v["repositories"][0]["sizeBytes"] = -1; }, "invalid value: integer `-1`, expected u64"},
        {[](json::Value& v) { v["repositories"][0]["sizeBytes"] = 9007199254740991; }, "ok"},
        {[](json::Value& v) { v["units"][0]["size_bytes"] = "1"; }, "invalid type: string \"1\", expected u64"},
        // enumerations
        {[](json::Value& v) {
             v["kind"] = json::Value::object({{"hub_repository", nullptr}});
         },
         "ok"},
        {[](json::Value& v) { v["sourceOwnership"] = "Managed"; },
         "unknown variant `Managed`, expected one of `managed`, `referenced`, `external`"},
        {[](json::Value& v) { v["sourceOwnership"] = 1; }, "invalid type: integer `1`, expected enum SourceOwnership"},
        // positional forms take exactly one element per key
        {[](json::Value& v) { v["modes"]["link"] = json::Value::array({true}); },
         "invalid length 1, expected struct ModeAvailability with 2 elements"},
        {[](json::Value& v) {
             // In positional form the null reason has to be present, whereas the object form may
             // leave the key out.
             v["modes"]["link"] = json::Value::array({true, nullptr});
         },
         "ok"},
        {[](json::Value& v) {
             // The right side is built from the old modes before the assignment replaces them. It
             // keeps link and move, which makes 2 elements where 3 are needed.
             v["modes"] = json::Value::array({v["modes"]["link"], v["modes"]["move"]});
         },
         "invalid length 2, expected struct ProbeModes with 3 elements"},
        {[](json::Value& v) { v["repositories"][0] = json::Value::array({"org/a"}); },
         "invalid length 1, expected struct ProbeRepository with 7 elements"},
        {[](json::Value& v) { v["repositories"][0] = true; },
         "invalid type: boolean `true`, expected struct ProbeRepository"},
        {[](json::Value& v) {
             json::Value array = json::Value::array();
             // Turns the object into its positional form by taking the values in written order.
             // This reads "ok" because the writer's key order and the reader's positions agree,
             // and because the unset slug was written as null and so still fills its place among
             // the 9.
             for (auto& [key, member] : v.items()) array.push_back(member);
             // Replaces the value after the loop has finished, since the loop walks the members of
             // that same value.
             v = std::move(array);
         },
         "ok"},
        {[](json::Value& v) { v = json::Value::array({"raw_weights"}); },
         "invalid length 1, expected struct ProbeModelFolderResponse with 9 elements"},
        {[](json::Value& v) { v = "x"; }, "invalid type: string \"x\", expected struct ProbeModelFolderResponse"},
    };
    // The edits have no printable form, so the zero-based row index is what identifies a failing
    // case.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(read_edited(cases[i].edit), cases[i].expected) << "case " << i;
    }
}

TEST(ProbeResponse, UnitsReadInEveryForm) {
    // A std::string copy is needed because the constant is a character pointer, and a literal and
    // a pointer cannot be joined with +.
    const std::string modes_text = kCopyOnly;
    // In the object form the tag may come after other fields, as it does here behind `size_bytes`.
    // In the array form it has to be the first element.
    const std::string forms[] = {
        R"({"size_bytes":3,"kind":"raw_weights","id":"x","label":"l","modes":)" + modes_text + "}",
        R"(["raw_weights","x","l",3,)" + modes_text + "]",
    };
    for (const auto& text : forms) {
        auto unit = json::read<ProbeImportUnit>(*json::parse(text));
        ASSERT_TRUE(unit.has_value()) << text << ": " << unit.error().text();
        EXPECT_EQ(unit->id(), "x");
        EXPECT_EQ(unit->size_bytes(), 3u);
        EXPECT_TRUE(std::holds_alternative<ProbeImportUnit::RawWeights>(unit->variant));
    }
}

}  // namespace
}  // namespace tamber_worker::protocol
