// Staging command payloads, with the checks the handlers rely on.
#include "protocol/staging.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace tamber_worker::protocol {
namespace {

using testing::Case;
using testing::expect_outcomes;
using testing::read_ok;

// Passes the repository check with three keys, so a row built on it can fail only through what it
// adds. In the positional row below a model has six positions, and the three left out here stand
// there as null.
constexpr std::string_view kModel = R"({"hfRepo":"a/b","source":"hub","downloadable":true})";

// Puts the three required members first and pastes `extra` in as raw member text, without its own
// leading comma or braces. An empty `extra` adds no comma either, since a trailing one would make
// the JSON invalid. For example, `"engine":null` gives
// `{"model":…,"targetStorage":"primary","operationId":"op","engine":null}`.
std::string stage(std::string_view extra) {
    return std::string(R"({"model":)") + std::string(kModel) + R"(,"targetStorage":"primary","operationId":"op")" +
           (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

TEST(StageResources, DefaultsAndRules) {
    const auto minimal = read_ok<StageResourcesPayload>(stage(""));
    // Joined in one expression, so a failure says that one of the five optionals was filled in but
    // not which.
    EXPECT_FALSE(minimal.engine || minimal.hf_token || minimal.source_plan || minimal.max_bytes_per_second ||
                 minimal.max_connections);
    // Leaving `directDownload` out gives false, but writing it as null is refused in the table
    // below. Absent and null are therefore different inputs for this field, while for `engine`,
    // `hfToken` and `sourcePlan` null is accepted.
    EXPECT_FALSE(minimal.direct_download);
    EXPECT_EQ(minimal.target_storage, StorageTarget::Primary);
    EXPECT_EQ(minimal.operation_id, "op");

    // The rows own their text as std::string because `stage()` returns temporaries, and a view
    // into one would dangle by the time the loop reads it. The second column is either "ok" or the
    // whole error text, so rewording a message breaks its row.
    const std::string cases_text[][2] = {
        {R"({"model":{"hfRepo":"a/b","source":"hub","downloadable":true},"targetStorage":"Primary","operationId":"o"})",
         "unknown variant `Primary`, expected `primary` or `shared`"},
        {R"({"model":{"hfRepo":"a/b","source":"hub","downloadable":true},"targetStorage":{"shared":null},"operationId":"o"})",
         "ok"},
        {R"({"model":{"hfRepo":"a/b","source":"hub","downloadable":true},"targetStorage":1,"operationId":"o"})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"model":{"hfRepo":"a/b","source":"hub","downloadable":true},"targetStorage":"shared"})",
         "missing field `operationId`"},
        {stage(R"("directDownload":null)"), "invalid type: null, expected a boolean"},
        {stage(R"("directDownload":true,"hfToken":null,"sourcePlan":null)"), "ok"},
        {stage(R"("engine":null)"), "ok"},
        {stage(R"("engine":{})"), "missing field `dockerImage`"},
        {stage(R"("engine":{"dockerImage":"img","source":{"host":"h","port":1,"grant":"g","servingNodeId":"n"}})"),
         "ok"},
        {stage(R"("maxBytesPerSecond":-5)"), "invalid value: integer `-5`, expected u64"},
        {stage(R"("maxConnections":2.5)"), "invalid type: floating point `2.5`, expected u64"},
        {stage(R"("sourcePlan":{"files":[["a",1,["sha256","d"],[["upstream","u"]]]]})"), "ok"},
        {R"({"model":{"hfRepo":"a/b/../../x","source":"hub","downloadable":true},"targetStorage":"shared","operationId":"o"})",
         "hfRepo must be a complete safe repository id"},
        // Positional form: every position present, optional ones as null.
        {R"([["a/b","hub",null,true,null,null],null,null,null,false,"shared","op",null,null])", "ok"},
        {R"([["a/b","hub",null,true,null,null],null,null,null,false,"shared","op"])",
         "invalid length 7, expected struct StageResourcesPayload with 9 elements"},
    };
    for (const auto& [input, expected] : cases_text) {
        // Streams the input because the rows have no names of their own.
        EXPECT_EQ(testing::outcome_of<StageResourcesPayload>(input), expected) << input;
    }
    // The table compares outcomes only, so an "ok" row does not show which storage was read. This
    // checks that the plain string form really yields `Shared`.
    EXPECT_EQ(read_ok<StageResourcesPayload>(R"({"model":{"hfRepo":"a/b","source":"hub","downloadable":true},)"
                                             R"("targetStorage":"shared","operationId":"o"})")
                  .target_storage,
              StorageTarget::Shared);
}

// The id is judged only when `purge` is true: `../x` passes with false and `../../etc` fails with
// true. Spaces around an otherwise good id are tolerated, while a backslash or a `..` part is not.
TEST(StageControl, PurgeTargetIsASafeRepositoryId) {
    const Case cases[] = {
        {R"({"operationId":"o","targetStorage":"primary"})", "ok"},
        {R"({"operationId":"o","targetStorage":"primary","purge":null})", "invalid type: null, expected a boolean"},
        {R"({"operationId":"o","targetStorage":"primary","purge":true,"repoId":"org/model"})", "ok"},
        {R"({"operationId":"o","targetStorage":"primary","purge":true,"repoId":"  org/model "})", "ok"},
        {R"({"operationId":"o","targetStorage":"primary","purge":true,"repoId":"../../etc"})",
         "repoId must be a complete safe repository id"},
        {R"({"operationId":"o","targetStorage":"primary","purge":true,"repoId":"org\\model"})",
         "repoId must be a complete safe repository id"},
        {R"({"operationId":"o","targetStorage":"primary","purge":true,"repoId":"org/.."})",
         "repoId must be a complete safe repository id"},
        // A blank id is left to the purge, which refuses it with its own text.
        {R"({"operationId":"o","targetStorage":"primary","purge":true,"repoId":"   "})", "ok"},
        // Without a purge the id is not used.
        {R"({"operationId":"o","targetStorage":"shared","purge":false,"repoId":"../x"})", "ok"},
        {R"({"operationId":"o","targetStorage":"shared","purge":true})", "ok"},
        {R"(["o","primary",true])", "invalid length 3, expected struct StageControlCommand with 4 elements"},
    };
    // Reading accepts a purge whose id is missing, so a handler cannot take a successful read as
    // proof that there is something to purge.
    expect_outcomes<StageControlCommand>(cases);

    // The second half of the rule: the command reads without error, and `purge_target_problem`
    // then reports the missing id. Code that acts on a purge has to ask it first.
    const auto purge = read_ok<StageControlCommand>(R"({"operationId":"o","targetStorage":"shared","purge":true})");
    EXPECT_EQ(purge_target_problem(purge), "repoId is required when purge is true");
    // With `purge` left out the command counts as no purge, so a missing id is not a problem and
    // the result is nullopt.
    const auto plain = read_ok<StageControlCommand>(R"({"operationId":"o","targetStorage":"shared"})");
    EXPECT_EQ(purge_target_problem(plain), std::nullopt);
}

// The two limits differ in what may be left out. The byte rate may be null or absent, while
// `maxConnections` must be present and not null.
TEST(StageLimits, PositiveLimitsOnly) {
    // One text covers both limits, so the message cannot tell which was wrong. Each row that
    // expects it therefore sets just one of them to 0.
    constexpr std::string_view kLimits =
        "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive";
    const Case cases[] = {
        {R"({"operationId":"o","maxBytesPerSecond":null,"maxConnections":4})", "ok"},
        {R"({"operationId":"o","maxConnections":4})", "ok"},
        {R"({"operationId":"o","maxBytesPerSecond":1})", "missing field `maxConnections`"},
        {R"({"operationId":"o","maxBytesPerSecond":0,"maxConnections":4})", kLimits},
        {R"({"operationId":"o","maxBytesPerSecond":10,"maxConnections":0})", kLimits},
        {R"({"operationId":"o","maxConnections":null})", "invalid type: null, expected u64"},
    };
    expect_outcomes<StageOperationLimits>(cases);
}

// A source may be an object or a positional list, and one array may mix the two, as the first row
// does.
TEST(ExtendSources, ReadsSourceList) {
    const Case cases[] = {
        {R"({"operationId":"o","sources":[{"kind":"origin"},["peer","http://p","g",null]]})", "ok"},
        {R"({"operationId":"o"})", "missing field `sources`"},
        {R"({"operationId":"o","sources":[{"kind":"nfs"}]})",
         "unknown variant `nfs`, expected one of `origin`, `peer`, `upstream`"},
    };
    expect_outcomes<ExtendStageSourcesPayload>(cases);
}

// `floor_rate()` gives the stated floor only if `active` is true, `mode` is exactly "throttled"
// and a floor is present. Failing any of these gives 0, and so does a stated floor of 0, so a
// caller cannot tell these cases apart by the result.
TEST(InferencePressure, FloorOnlyWhenActiveAndExactlyThrottled) {
    struct FloorCase {
        std::string_view input;
        std::uint64_t floor;
    };
    const FloorCase cases[] = {
        {R"({"active":true,"mode":"throttled","floorBytesPerSecond":1000})", 1000},
        {R"({"active":true,"mode":"throttled","floorBytesPerSecond":0})", 0},
        {R"({"active":true,"mode":"THROTTLED","floorBytesPerSecond":1000})", 0},
        {R"({"active":true,"mode":"throttled"})", 0},
        {R"({"active":false,"mode":"throttled","floorBytesPerSecond":1000})", 0},
        {R"({"active":true,"floorBytesPerSecond":1000})", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_ok<InferencePressure>(c.input).floor_rate(), c.floor) << c.input;
    }
    // A missing mode reads as "strict", which is why the row above without a mode has no floor
    // although it is active and states 1000.
    EXPECT_EQ(read_ok<InferencePressure>(R"({"active":false})").mode, "strict");
    // The default covers only a missing mode: an explicit null is an error.
    const Case errors[] = {
        {R"({"mode":"strict"})", "missing field `active`"},
        {R"({"active":true,"mode":null})", "invalid type: null, expected a string"},
    };
    expect_outcomes<InferencePressure>(errors);
}

// The id is checked before the revision, as the `a/b/c` row shows: "main" is wrong there too, yet
// only the id is reported. The revision ending in `g` has the right length of 40, so it fails on
// its one character that is not hexadecimal.
TEST(DescribeModelFiles, RejectsUnknownKeysAndChecksIdAndRevision) {
    const Case cases[] = {
        {R"({"hfRepo":"org/m-1.5_x","revision":"0123456789abcdef0123456789ABCDEF01234567"})", "ok"},
        {R"({"hfRepo":"org/m","revision":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})", "ok"},
        {R"({"hfRepo":"org/m","revision":"0123456789abcdef0123456789abcdef01234567","path":"x"})",
         "unknown field `path`, expected `hfRepo` or `revision`"},
        {R"({"hfRepo":"org/m","revision":"main"})", "revision must be an exact 40- or 64-character hexadecimal id"},
        {R"({"hfRepo":"org/m","revision":"0123456789abcdef0123456789abcdef0123456g"})",
         "revision must be an exact 40- or 64-character hexadecimal id"},
        {R"({"hfRepo":"a/b/c","revision":"main"})", "hfRepo must be a complete safe repository id"},
        {R"({"hfRepo":"org/m"})", "missing field `revision`"},
    };
    expect_outcomes<DescribeModelFilesPayload>(cases);
}

// A blank id gets the "required" text rather than the one about safety, so blankness is tested
// first. This differs from the purge command above, where a blank id passes reading. Errors inside
// the nested manifest come through with their own text.
TEST(SeedModel, RepositoryRequiredAndSafe) {
    const Case cases[] = {
        {R"({"hfRepo":"org/m"})", "ok"},
        {R"({"hfRepo":" org/m ","revision":null,"manifest":null})", "ok"},
        {R"({"hfRepo":"   "})", "hfRepo is required"},
        {R"({"hfRepo":""})", "hfRepo is required"},
        {R"({"hfRepo":"org/../m"})", "hfRepo must be a complete safe repository id"},
        {R"({"hfRepo":"org/m","manifest":{"version":1,"files":[],"total_size":0}})", "missing field `root_sha256`"},
        {R"({"revision":"r"})", "missing field `hfRepo`"},
    };
    expect_outcomes<SeedModelPayload>(cases);
}

}  // namespace
}  // namespace tamber_worker::protocol
