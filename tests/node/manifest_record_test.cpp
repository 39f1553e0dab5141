// Reading and writing the node manifest record: defaults, every error the
// reader gives, the unions, the alias, the positional form and the exact text
// written back.
#include <gtest/gtest.h>

#include "node/manifest.hpp"

namespace tamber_worker {
namespace {

// Pins down, through JSON text and values, how a node manifest is read into its record and written
// back. Texts go through one of two helpers: one returns the reader's error text, the other
// returns the manifest and records a test failure when reading is refused. Cases that vary one
// member splice it into a minimal object that holds just the two required keys, so the other
// members stay at their defaults. Written output is compared as exact text, which makes key order,
// explicit nulls and number formatting part of the contract. The tests share no mutable state and
// can run in any order.
constexpr const char* kMinimal = R"({"image":"","dataRoot":"/data"})";

// Parses first and reads from the resulting value, so the error text carries no line or column;
// the reader that takes text directly adds them. An accepted input yields "ok", which matches no
// expected error, so a case that wrongly passes still shows up as a mismatch.
std::string read_error(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    auto manifest = json::read<node::Manifest>(*value);
    return manifest ? "ok" : manifest.error().text();
}

// ASSERT macros need a void function, so a failure here is recorded with EXPECT and a default
// manifest is returned. The calling test then runs on, and its later mismatches may only be
// consequences of this first failure.
node::Manifest read_ok(const std::string& text) {
    auto manifest = json::read_text<node::Manifest>(text);
    EXPECT_TRUE(manifest.has_value()) << text << ": " << (manifest ? "" : manifest.error().text());
    return manifest.value_or(node::Manifest{});
}

// The minimal manifest with `member` (a `"key": value` text) added.
std::string with_member(const std::string& member) { return R"({"image":"","dataRoot":"/data",)" + member + "}"; }

TEST(ManifestRecord, MinimalObjectTakesEveryDefault) {
    const node::Manifest manifest = read_ok(kMinimal);
    node::Manifest expected;
    // Only this member differs from a default-constructed record, so the comparison ties the
    // reader's defaults to the record's own. The image is present in the input but empty, which
    // equals its default.
    expected.data_root = "/data";
    EXPECT_EQ(manifest, expected);
    // The comparison above would still hold if a default changed in the record and the reader
    // together; these literal values catch that.
    EXPECT_EQ(manifest.schema_version, 1u);
    EXPECT_EQ(manifest.gpus.selection, (std::variant<std::string, std::vector<std::uint32_t>>{"all"}));
    EXPECT_EQ(manifest.peer_serve, (node::PeerServe{true, 0, 4}));

    // Every key is written even when the input left it out: absent optionals appear as null, empty
    // maps as {} and the GPU selection as a bare string with no wrapping object.
    EXPECT_EQ(json::dump(json::write(manifest)),
              R"({"schemaVersion":1,"image":"","containerName":"tamber","mode":"worker","cluster":"default",)"
              R"("networkMode":"host","gpus":"all","restartPolicy":"unless-stopped","dataRoot":"/data",)"
              R"("cacheDisks":[],"sharedOrigin":null,"sharedOriginInventory":true,"ports":{},"env":{},)"
              R"("secretsRef":{},"ledBinary":null,"peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},)"
              R"("eviction":{"allowUnmanaged":false,"freeSpaceFloorGb":null},"externalRental":false})");
}

TEST(ManifestRecord, ReaderErrors) {
    // The message lists the keys in declaration order, so adding, renaming or moving a manifest
    // member changes this text too.
    const std::string all_keys =
        "`schemaVersion`, `image`, `containerName`, `mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, "
        "`dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, "
        "`ledBinary`, `peerServe`, `eviction`, `externalRental`";
    // The union tries its forms and reports one message when none fits, so the underlying cause is
    // lost. An index of 4294967296, one past the u32 maximum, reads the same as a null or an
    // object.
    const std::string gpus_mismatch = "data did not match any variant of untagged enum Gpus";
    // Several cases fix which error wins. Members are checked in input order, so a wrong type in
    // `mode` is reported before a later unknown key, and an unknown key before a missing one,
    // since absence is only known at the end. For arrays the length in the message is the index of
    // the first required element not found: [1,""] gives 8, because elements 2 to 7 have defaults
    // and `dataRoot` is at index 8. The tag of a shared origin is not counted, so ["nfs","h"]
    // gives 1.
    const struct {
        std::string input;
        std::string error;
    } cases[] = {
        {"{}", "missing field `image`"},
        {R"({"image":"x"})", "missing field `dataRoot`"},
        {R"({"dataRoot":"/d","imgae":"x"})", "unknown field `imgae`, expected one of " + all_keys},
        {R"({"image":"x","image":"y","dataRoot":"/d"})", "duplicate field `image`"},
        {R"({"mode":5,"imgae":"x"})", "invalid type: integer `5`, expected a string"},
        {with_member(R"("peerServe":null)"), "invalid type: null, expected struct PeerServe"},
        {with_member(R"("eviction":null)"), "invalid type: null, expected struct EvictionPolicy"},
        {with_member(R"("cacheDisks":null)"), "invalid type: null, expected a sequence"},
        {with_member(R"("ports":null)"), "invalid type: null, expected a map"},
        {with_member(R"("env":null)"), "invalid type: null, expected a map"},
        {with_member(R"("secretsRef":null)"), "invalid type: null, expected a map"},
        {with_member(R"("mode":null)"), "invalid type: null, expected a string"},
        {with_member(R"("externalRental":null)"), "invalid type: null, expected a boolean"},
        {with_member(R"("peerServe":{"aggregateMiBps":1,"aggregateMibps":2})"), "duplicate field `aggregateMiBps`"},
        {with_member(R"("peerServe":{"maxSessions":1.5})"), "invalid type: floating point `1.5`, expected u32"},
        {with_member(R"("gpus":3)"), gpus_mismatch},
        {with_member(R"("gpus":null)"), gpus_mismatch},
        {with_member(R"("gpus":[-1])"), gpus_mismatch},
        {with_member(R"("gpus":[1.5])"), gpus_mismatch},
        {with_member(R"("gpus":[4294967296])"), gpus_mismatch},
        {with_member(R"("gpus":{})"), gpus_mismatch},
        {with_member(R"("sharedOrigin":{"hostPath":"/o"})"), "missing field `kind`"},
        {with_member(R"("sharedOrigin":{"kind":"path","hostPath":"/o","kind":"path"})"), "duplicate field `kind`"},
        {with_member(R"("sharedOrigin":{"kind":"s3"})"), "unknown variant `s3`, expected `path` or `nfs`"},
        {with_member(R"("sharedOrigin":{"kind":"path"})"), "missing field `hostPath`"},
        {with_member(R"("sharedOrigin":{"kind":"nfs","host":"h"})"), "missing field `export`"},
        {with_member(R"("sharedOrigin":true)"),
         "invalid type: boolean `true`, expected internally tagged enum SharedOrigin"},
        {with_member(R"("sharedOrigin":{"kind":"nfs","host":"h","export":"/e","nfsPort":65536})"),
         "invalid value: integer `65536`, expected u16"},
        {with_member(R"("sharedOrigin":{"kind":"nfs","host":"h","export":"/e","uid":-1})"),
         "invalid value: integer `-1`, expected u32"},
        {with_member(R"("sharedOrigin":["path"])"),
         "invalid length 0, expected struct variant SharedOrigin::Path with 1 element"},
        {with_member(R"("sharedOrigin":["nfs","h"])"),
         "invalid length 1, expected struct variant SharedOrigin::Nfs with 7 elements"},
        {with_member(R"("cacheDisks":[[]])"), "invalid length 0, expected struct CacheDisk with 5 elements"},
        {with_member(R"("cacheDisks":[{"label":"x"}])"), "missing field `hostPath`"},
        {R"([1,""])", "invalid length 8, expected struct Manifest with 19 elements"},
        {R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest"},
    };
    // The input is printed with a mismatch because the cases have no names, and EXPECT lets the
    // remaining ones run.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
}

TEST(ManifestRecord, ErrorsReadFromTextCarryTheirPosition) {
    auto manifest = json::read_text<node::Manifest>("{\n  \"image\": \"\",\n  \"dataRoot\": \"/d\",\n  \"gpus\": 3\n}");
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error().text(), "data did not match any variant of untagged enum Gpus at line 4 column 11");
}

TEST(ManifestRecord, AcceptedForms) {
    // Nulls where a value may be absent.
    const node::Manifest nulls = read_ok(with_member(
        R"("ledBinary":null,"sharedOrigin":null,"cacheDisks":[{"hostPath":"/c","label":null,"containerPath":null,)"
        R"("budgetGb":null}],"eviction":{"freeSpaceFloorGb":null})"));
    EXPECT_FALSE(nulls.led_binary.has_value());
    // Null is accepted only for members that are optional; `readOnly` is left out rather than null
    // and takes false.
    EXPECT_EQ(nulls.cache_disks.at(0), (node::CacheDisk{"/c", std::nullopt, std::nullopt, std::nullopt, false}));

    // The alias, written back under the canonical name.
    const node::Manifest alias = read_ok(with_member(R"("peerServe":{"aggregateMibps":100})"));
    // Members missing from a nested object keep their own defaults, so giving one does not reset
    // the others. Both spellings fill the same field, which is why using them together is a
    // duplicate error in the error cases.
    EXPECT_EQ(alias.peer_serve, (node::PeerServe{true, 100, 4}));
    EXPECT_EQ(json::write(alias)["peerServe"].dump(), R"({"enabled":true,"aggregateMiBps":100,"maxSessions":4})");

    // Zero sessions and blank texts are for validation, not for the reader.
    EXPECT_EQ(read_ok(with_member(R"("peerServe":{"maxSessions":0})")).peer_serve.max_sessions, 0u);
    EXPECT_EQ(read_ok(R"({"image":"","dataRoot":""})").data_root, "");

    // GPU selections: texts stay texts, arrays are indices.
    const struct {
        // Raw JSON, spliced in unquoted, so the quotes inside each literal decide the form:
        // "[0,1]" in quotes is a string and is not parsed for indices. An empty array stays an
        // empty index list, distinct from the text "none".
        const char* gpus;
        std::variant<std::string, std::vector<std::uint32_t>> selection;
    } gpu_cases[] = {
        {R"("all")", std::string("all")},
        {R"("none")", std::string("none")},
        {R"("[0,1]")", std::string("[0,1]")},
        {"[0, 2]", std::vector<std::uint32_t>{0, 2}},
        {"[]", std::vector<std::uint32_t>{}},
    };
    for (const auto& c : gpu_cases) {
        EXPECT_EQ(read_ok(with_member(std::string(R"("gpus":)") + c.gpus)).gpus.selection, c.selection) << c.gpus;
    }

    // Misspelt members of nested records are skipped (and lost on the next write).
    const node::Manifest misspelt = read_ok(with_member(
        R"("peerServe":{"maxSesions":9},"eviction":{"allowUnmanagd":true},"cacheDisks":[{"hostPath":"/c","readonly":true}],)"
        R"("sharedOrigin":{"kind":"path","hostPath":"/o","hostpath":"/p"})"));
    // The misspelt setting has no effect and raises no error, so the default 4 stands instead of
    // 9. At the top level the same kind of slip is refused as an unknown field.
    EXPECT_EQ(misspelt.peer_serve.max_sessions, 4u);
    EXPECT_FALSE(misspelt.eviction.allow_unmanaged);
    EXPECT_FALSE(misspelt.cache_disks.at(0).read_only);
    EXPECT_EQ(json::write(misspelt)["sharedOrigin"].dump(), R"({"kind":"path","hostPath":"/o"})");

    // A later duplicate inside a map wins; schemaVersion is carried whatever it is.
    const node::Manifest maps = read_ok(with_member(R"("env":{"B":"1","A":"x","B":"2"},"schemaVersion":7)"));
    // Map entries differ here from record members, where a repeated key is an error.
    EXPECT_EQ(maps.env, (std::map<std::string, std::string>{{"A", "x"}, {"B", "2"}}));
    EXPECT_EQ(maps.schema_version, 7u);
}

TEST(ManifestRecord, SharedOriginTagMayStandAnywhere) {
    // The five empty values are the optional members after host and export. In the array form the
    // tag has to come first, and the elements after it may stop once the required ones are given.
    const node::SharedOrigin expected{node::SharedOrigin::Nfs{"h", "/e", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt}};
    for (const char* origin : {R"({"kind":"nfs","host":"h","export":"/e"})", R"({"host":"h","export":"/e","kind":"nfs"})",
                               R"(["nfs","h","/e"])"}) {
        EXPECT_EQ(read_ok(with_member(std::string(R"("sharedOrigin":)") + origin)).shared_origin, expected) << origin;
    }
}

TEST(ManifestRecord, PositionalFormTakesTrailingDefaults) {
    // Nine elements reach exactly as far as `dataRoot`, the last required member; the ten after it
    // take their defaults. One element fewer would be refused.
    const node::Manifest manifest = read_ok(R"([2, "img", "c", "m", "cl", "bridge", [1], "no", "/data"])");
    EXPECT_EQ(manifest.schema_version, 2u);
    EXPECT_EQ(manifest.network_mode, "bridge");
    EXPECT_EQ(manifest.data_root, "/data");
    EXPECT_TRUE(manifest.cache_disks.empty());
    EXPECT_EQ(manifest.peer_serve, node::PeerServe{});
}

TEST(ManifestRecord, PrettyTextRoundTripsByteForByte) {
    // Keys in declaration order, maps in byte order, floats keep their fraction.
    const std::string text = R"({
  "schemaVersion": 1,
  "image": "registry.local/app:1",
  "containerName": "tamber",
  "mode": "worker",
  "cluster": "lab",
  "networkMode": "bridge",
  "gpus": [
    0,
    2
  ],
  "restartPolicy": "unless-stopped",
  "dataRoot": "/srv/tamber",
  "cacheDisks": [
    {
      "hostPath": "/mnt/a",
      "label": "fast",
      "containerPath": null,
      "budgetGb": 500.0,
      "readOnly": false
    },
    {
      "hostPath": "/mnt/b",
      "label": null,
      "containerPath": "/models",
      "budgetGb": 0.5,
      "readOnly": true
    }
  ],
  "sharedOrigin": {
    "kind": "nfs",
    "host": "nas",
    "export": "/export",
    "subpath": "models",
    "nfsPort": 2049,
    "mountPort": null,
    "uid": 1000,
    "gid": null
  },
  "sharedOriginInventory": false,
  "ports": {
    "443": 8443,
    "80": 8080
  },
  "env": {
    "A": "1",
    "B": "caf\u00e9"
  },
  "secretsRef": {
    "TOKEN": "/etc/tamber/token"
  },
  "ledBinary": "/usr/bin/leds",
  "peerServe": {
    "enabled": false,
    "aggregateMiBps": 200,
    "maxSessions": 8
  },
  "eviction": {
    "allowUnmanaged": true,
    "freeSpaceFloorGb": 20.0
  },
  "externalRental": true
})";
    const node::Manifest manifest = read_ok(text);
    EXPECT_EQ(manifest.cache_disks.at(0).budget_gb, 500.0);
    std::string expected = text;
    // The raw literal holds a backslash escape of six characters, so the search text is nine
    // characters long, and it is replaced by five bytes. This is the single place where output may
    // differ from input.
    expected.replace(expected.find("caf\\u00e9"), 9, "caf\xc3\xa9");  // written as UTF-8, not escaped
    EXPECT_EQ(json::dump_pretty(json::write(manifest)), expected);
    // Reading the unescaped text gives an equal manifest, so a second write changes nothing
    // further.
    EXPECT_EQ(read_ok(expected), manifest);

    // Maps are written in ascending byte order whatever order they were read in.
    const node::Manifest unordered = read_ok(with_member(R"("ports":{"9":1,"10":2},"secretsRef":{"b":"x","a":"y"})"));
    // Port keys sort as text, not as numbers: "10" precedes "9" because '1' is the smaller byte,
    // just as "443" precedes "80" in the long text above.
    EXPECT_EQ(json::write(unordered)["ports"].dump(), R"({"10":2,"9":1})");
    EXPECT_EQ(json::write(unordered)["secretsRef"].dump(), R"({"a":"y","b":"x"})");
}

}  // namespace
}  // namespace tamber_worker
