// The record framework against small records shaped like the worker's own:
// every error text of the catalogue, positions in text, positional forms,
// enumerations and tagged unions, and writing.
#include <gtest/gtest.h>

#include "util/json_record.hpp"

namespace tamber_worker::json {
namespace {

// Member order has no effect on the JSON; the field tuple in the codec sets the order used for
// arrays and for writing.
struct Disk {
    std::string host_path;
    std::optional<std::string> label;
    std::optional<double> budget;
    bool read_only = false;
};

// These initial values are what an absent key leaves behind: reading a peerServe with just a rate
// still gives enabled true and max_sessions 4.
struct Peer {
    bool enabled = true;
    std::uint32_t rate = 0;
    std::uint32_t max_sessions = 4;
};

struct PathOrigin {
    std::string host_path;
};

struct NfsOrigin {
    std::string host;
    std::string export_path;
    std::optional<std::uint16_t> port;
};

// The variant sits inside a struct so that the codec can reach it through a member pointer. A
// default Origin holds an empty PathOrigin, the first alternative.
struct Origin {
    std::variant<PathOrigin, NfsOrigin> kind;
};

enum class Colour { Red, DeepBlue };

// Covers each kind of field the codecs handle: numbers, strings, a list of records, a tagged
// union, a map, a nested record and an enumeration. Changing an initial value here changes what
// the default and writing tests expect.
struct Top {
    std::uint32_t schema = 1;
    std::string image;
    std::vector<Disk> disks;
    std::optional<Origin> origin;
    std::map<std::string, std::uint16_t> ports;
    Peer peer;
    Colour colour = Colour::Red;
    std::optional<std::int64_t> offset;
};

struct Pair {
    std::string first;
    std::optional<std::string> second;
};

}  // namespace

template <>
struct Codec<Disk> : RecordCodec<Disk> {
    static constexpr std::string_view name = "struct CacheDisk";
    // The order matters: it is the position of each field in the array form and the order of keys
    // when written. So ["/d","fast"] sets hostPath and then label.
    static constexpr auto fields = std::tuple{
        required("hostPath", &Disk::host_path),
        optional("label", &Disk::label),
        optional("budgetGb", &Disk::budget),
        defaulted("readOnly", &Disk::read_only),
    };
    // Lets an array stop early where the fields left over are optional or defaulted. An empty
    // array still fails, because hostPath at index 0 is required.
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<Peer> : RecordCodec<Peer> {
    static constexpr std::string_view name = "struct PeerServe";
    // The alias is a second spelling of the same field, so giving both is a duplicate, reported
    // under the main name. Writing uses the main name.
    static constexpr auto fields = std::tuple{
        defaulted("enabled", &Peer::enabled),
        defaulted("aggregateMiBps", &Peer::rate).also_read_as("aggregateMibps"),
        defaulted("maxSessions", &Peer::max_sessions),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

template <>
struct Codec<PathOrigin> : RecordCodec<PathOrigin> {
    static constexpr std::string_view name = "struct variant SharedOrigin::Path";
    static constexpr auto fields = std::tuple{required("hostPath", &PathOrigin::host_path)};
};

template <>
struct Codec<NfsOrigin> : RecordCodec<NfsOrigin> {
    static constexpr std::string_view name = "struct variant SharedOrigin::Nfs";
    static constexpr auto fields = std::tuple{
        required("host", &NfsOrigin::host),
        required("export", &NfsOrigin::export_path),
        optional("nfsPort", &NfsOrigin::port),
    };
    static constexpr RecordPolicy policy{.array = ArrayForm::TrailingDefaults};
};

// In an object the tag is found by its key, in an array it is the first element. The elements
// after it go to the chosen record, so ["nfs","h"] is reported as length 1: the tag is not counted
// and export at index 1 is missing.
template <>
struct Codec<Origin> : TaggedUnionCodec<Origin> {
    static constexpr std::string_view name = "internally tagged enum SharedOrigin";
    static constexpr std::string_view tag = "kind";
    static constexpr auto alternatives = &Origin::kind;
    // The order of the variants is the order in which the error for an unknown tag lists them:
    // `path` or `nfs`.
    static constexpr auto variants = std::tuple{variant<PathOrigin>("path"), variant<NfsOrigin>("nfs")};
};

template <>
struct Codec<Colour> : EnumCodec<Colour> {
    static constexpr std::string_view name = "enum Colour";
    // These strings are both what is read and what is written, and the unknown variant error lists
    // them in this order.
    static constexpr std::array entries{EnumEntry<Colour>{"red", Colour::Red},
                                        EnumEntry<Colour>{"deep-blue", Colour::DeepBlue}};
};

template <>
struct Codec<Top> : RecordCodec<Top> {
    static constexpr std::string_view name = "struct Manifest";
    // schemaVersion stands before the required image, so an empty array fails with length 1, not
    // 0: index 0 can fall back to its default, index 1 can't. Moving a field changes that number,
    // the array form, the written order and the list in the unknown field error.
    static constexpr auto fields = std::tuple{
        defaulted("schemaVersion", &Top::schema), required("image", &Top::image),
        defaulted("cacheDisks", &Top::disks),     optional("sharedOrigin", &Top::origin),
        defaulted("ports", &Top::ports),          defaulted("peerServe", &Top::peer),
        defaulted("colour", &Top::colour),        optional("offset", &Top::offset).omitted_when_none(),
    };
    // With Reject, a misspelt key is an error that lists the accepted names. It is raised when the
    // key is met, so {"imag":1} reports the unknown key and not the missing image.
    static constexpr RecordPolicy policy{.unknown = UnknownKeys::Reject, .array = ArrayForm::TrailingDefaults};
};

// No array policy is set, so the array form must hold both elements even though second is
// optional: ["x"] is refused, ["x", null] is accepted. In an object, second may simply be absent.
template <>
struct Codec<Pair> : RecordCodec<Pair> {
    static constexpr std::string_view name = "struct Pair";
    static constexpr auto fields = std::tuple{required("first", &Pair::first), optional("second", &Pair::second)};
    // Returns the message for a record that was read but breaks a rule across or within its
    // fields, or nullopt to accept it. The reader turns the message into an ordinary read error
    // and, when reading from text, adds the position.
    static std::optional<std::string> check(const Pair& pair) {
        if (pair.first.empty()) return "first must not be empty";
        return std::nullopt;
    }
};

namespace {

// Parses first and reads the value afterwards. The reader never sees the text, so the errors carry
// no position, unlike those of error_of_text.
std::string error_of_value(std::string_view text) {
    auto value = parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    auto record = read<Top>(*value);
    return record ? "ok" : record.error().text();
}

// Parsing and reading happen in one call, so syntax errors come back through the same path as
// errors of the record, and both carry a line and column.
std::string error_of_text(std::string_view text) {
    auto record = read_text<Top>(text);
    return record ? "ok" : record.error().text();
}

struct ErrorCase {
    const char* input;
    const char* error;
};

TEST(JsonRecord, ErrorCatalogueFromValue) {
    // Number limits are tested one step past the end: 4294967296 is 2^32 for u32, 65536 is 2^16
    // for u16 and 9223372036854775808 is 2^63 for i64. Arrays are too long by one: five elements
    // for the four fields of Disk, nine for the eight of Top. A short array reports the index of
    // the first element it can't do without, not the number of fields.
    const ErrorCase cases[] = {
        {R"({})", "missing field `image`"},
        {R"({"image":"a","image":"b"})", "duplicate field `image`"},
        {R"({"image":"a","imag":1})",
         "unknown field `imag`, expected one of `schemaVersion`, `image`, `cacheDisks`, `sharedOrigin`, `ports`, "
         "`peerServe`, `colour`, `offset`"},
        {R"({"imag":1})",
         "unknown field `imag`, expected one of `schemaVersion`, `image`, `cacheDisks`, `sharedOrigin`, `ports`, "
         "`peerServe`, `colour`, `offset`"},
        {R"({"image":5})", "invalid type: integer `5`, expected a string"},
        {R"({"image":null})", "invalid type: null, expected a string"},
        {R"({"image":"a","schemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"image":"a","schemaVersion":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"image":"a","schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"image":"a","schemaVersion":"1"})", "invalid type: string \"1\", expected u32"},
        {R"({"image":"a","ports":{"80":65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"image":"a","ports":[]})", "invalid type: sequence, expected a map"},
        {R"({"image":"a","cacheDisks":{}})", "invalid type: map, expected a sequence"},
        {R"({"image":"a","cacheDisks":null})", "invalid type: null, expected a sequence"},
        {R"({"image":"a","cacheDisks":[true]})", "invalid type: boolean `true`, expected struct CacheDisk"},
        {R"({"image":"a","cacheDisks":[{}]})", "missing field `hostPath`"},
        {R"({"image":"a","cacheDisks":[[]]})", "invalid length 0, expected struct CacheDisk with 4 elements"},
        {R"({"image":"a","cacheDisks":[["/d",null,null,false,1]]})",
         "invalid length 5, expected fewer elements in array"},
        {R"({"image":"a","peerServe":{"aggregateMiBps":1,"aggregateMibps":2}})", "duplicate field `aggregateMiBps`"},
        {R"({"image":"a","peerServe":null})", "invalid type: null, expected struct PeerServe"},
        {R"({"image":"a","sharedOrigin":{}})", "missing field `kind`"},
        {R"({"image":"a","sharedOrigin":{"kind":"path","kind":"nfs"}})", "duplicate field `kind`"},
        {R"({"image":"a","sharedOrigin":{"kind":"s3"}})", "unknown variant `s3`, expected `path` or `nfs`"},
        {R"({"image":"a","sharedOrigin":{"kind":1}})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"image":"a","sharedOrigin":5})", "invalid type: integer `5`, expected internally tagged enum SharedOrigin"},
        {R"({"image":"a","sharedOrigin":{"kind":"path"}})", "missing field `hostPath`"},
        {R"({"image":"a","sharedOrigin":["path"]})",
         "invalid length 0, expected struct variant SharedOrigin::Path with 1 element"},
        {R"({"image":"a","sharedOrigin":["nfs","h"]})",
         "invalid length 1, expected struct variant SharedOrigin::Nfs with 3 elements"},
        {R"({"image":"a","sharedOrigin":{"host":"h","export":"/e","nfsPort":70000,"kind":"nfs"}})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"image":"a","colour":"green"})", "unknown variant `green`, expected `red` or `deep-blue`"},
        {R"({"image":"a","colour":1})", "invalid type: integer `1`, expected enum Colour"},
        {R"({"image":"a","colour":{"red":1}})", "invalid type: integer `1`, expected unit variant"},
        {R"({"image":"a","colour":{"red":null,"deep-blue":null}})", "invalid value: map, expected map with a single key"},
        {R"({"image":"a","offset":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"([])", "invalid length 1, expected struct Manifest with 8 elements"},
        {R"([1,"a",[],null,{},{},"red",null,0])", "invalid length 9, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct Manifest"},
        {R"({"image":"a\n\"b"})", "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of_value(c.input), c.error) << c.input;
    }
}

TEST(JsonRecord, FirstBadMemberInDocumentOrderIsReported) {
    // Both inputs hold the same two faults in opposite order, and the one met first wins. The
    // second check compares just the first 21 characters, up to the comma, to leave out the list
    // of field names.
    EXPECT_EQ(error_of_value(R"({"schemaVersion":"x","imag":1})"), "invalid type: string \"x\", expected u32");
    EXPECT_EQ(error_of_value(R"({"imag":1,"schemaVersion":"x"})").substr(0, 21), "unknown field `imag`,");
}

TEST(JsonRecord, ErrorsFromTextCarryThePosition) {
    // Columns count from 1 and point at the last character of the item at fault: in the second
    // case the 5 is the twelfth character of its line. A missing field points at the closing
    // brace, a duplicate at the end of the repeated key. In the case with hostPath before kind,
    // the position must still follow the order in the text, although the tag has to be known
    // before hostPath can be read.
    const ErrorCase cases[] = {
        {"{}", "missing field `image` at line 1 column 2"},
        {"{\n  \"image\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 12"},
        {"{\"image\":\"a\",\n\"image\":\"b\"}", "duplicate field `image` at line 2 column 7"},
        {"{\"image\":\"a\",\"cacheDisks\":[{\"hostPath\":\"/d\"},\n {\"hostPath\":true}]}",
         "invalid type: boolean `true`, expected a string at line 2 column 17"},
        {"{\"image\":\"a\",\"sharedOrigin\":{\"hostPath\":3,\"kind\":\"path\"}}",
         "invalid type: integer `3`, expected a string at line 1 column 41"},
        {"{\"image\": tru}", "syntax error while parsing value - invalid literal; last read: '\"image\": tru}' at "
                             "line 1 column 14"},
        {"{\"image\":\"a\"} x", "syntax error while parsing value - invalid literal; last read: '\"a\"} x'; expected end "
                                "of input at line 1 column 15"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of_text(c.input), c.error) << c.input;
    }
}

TEST(JsonRecord, DefaultsAliasesAndTrailingPositions) {
    // Combines an alias, a nested record with absent fields and a map with a repeated key. Repeats
    // are an error for record fields but not for map keys, so this text must read without one.
    auto top = read_text<Top>(R"({"image":"img","peerServe":{"aggregateMibps":100},"ports":{"b":2,"a":1,"b":3}})");
    ASSERT_TRUE(top.has_value()) << top.error().text();
    EXPECT_EQ(top->schema, 1u);
    EXPECT_EQ(top->peer.rate, 100u);
    EXPECT_TRUE(top->peer.enabled);
    EXPECT_EQ(top->peer.max_sessions, 4u);
    EXPECT_EQ(top->ports.at("b"), 3);  // a repeated map key keeps the later value
    EXPECT_FALSE(top->origin.has_value());

    // Three of the eight elements are given, and the inner array holds two of the four of Disk.
    // Both levels fill the rest from defaults.
    auto positional = read_text<Top>(R"([2, "img", [["/d", "fast"]]])");
    ASSERT_TRUE(positional.has_value()) << positional.error().text();
    EXPECT_EQ(positional->schema, 2u);
    ASSERT_EQ(positional->disks.size(), 1u);
    EXPECT_EQ(positional->disks[0].label, "fast");
    EXPECT_FALSE(positional->disks[0].read_only);
}

TEST(JsonRecord, TaggedUnionTagMayStandAnywhere) {
    // The same origin in three forms: tag first, tag last, and as an array. With the tag last, the
    // fields before it can't be assigned until the whole object has been searched. None gives
    // nfsPort, so port must stay empty.
    for (const char* text : {R"({"kind":"nfs","host":"h","export":"/e"})", R"({"host":"h","export":"/e","kind":"nfs"})",
                             R"(["nfs","h","/e"])"}) {
        auto origin = read_text<Origin>(text);
        ASSERT_TRUE(origin.has_value()) << text << ": " << origin.error().text();
        const auto* nfs = std::get_if<NfsOrigin>(&origin->kind);
        ASSERT_NE(nfs, nullptr);
        EXPECT_EQ(nfs->host, "h");
        EXPECT_FALSE(nfs->port.has_value());
    }
}

TEST(JsonRecord, WritesKeysInDeclarationOrder) {
    // schema and peer are left alone on purpose of the expected text: defaulted fields are written
    // even when they hold their defaults. An empty label is written as null, while offset is left
    // out because it is marked omitted_when_none.
    Top top;
    top.image = "img";
    top.disks.push_back(Disk{.host_path = "/d", .label = std::nullopt, .budget = 500.0, .read_only = true});
    top.origin = Origin{NfsOrigin{.host = "h", .export_path = "/e", .port = 2049}};
    // Inserted as b, a but written as a, b: std::map sorts its keys, so declaration order applies
    // to record fields and not to map entries.
    top.ports = {{"b", 2}, {"a", 1}};
    top.colour = Colour::DeepBlue;
    EXPECT_EQ(dump(write(top)),
              R"({"schemaVersion":1,"image":"img","cacheDisks":[{"hostPath":"/d","label":null,"budgetGb":500.0,)"
              R"("readOnly":true}],"sharedOrigin":{"kind":"nfs","host":"h","export":"/e","nfsPort":2049},)"
              R"("ports":{"a":1,"b":2},"peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},)"
              R"("colour":"deep-blue"})");
    // The records have no equality operator, so the round trip compares their written texts. It
    // also shows that a null label and an absent offset are read back without error.
    auto again = read<Top>(write(top));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(dump(write(*again)), dump(write(top)));
}

TEST(JsonRecord, ValueCheckRunsAfterARead) {
    // The value form gives the bare message, the text form adds the end of the whole object,
    // column 12, because the check judges the record and not a single field.
    EXPECT_EQ(read<Pair>(*parse(R"({"first":""})")).error().text(), "first must not be empty");
    EXPECT_EQ(read_text<Pair>(R"({"first":""})").error().text(), "first must not be empty at line 1 column 12");
    EXPECT_EQ(read<Pair>(*parse(R"(["x"])")).error().text(), "invalid length 1, expected struct Pair with 2 elements");
    EXPECT_TRUE(read_text<Pair>(R"(["x", null])").has_value());
}

TEST(JsonParse, KeepsDuplicateMembersAndLimitsDepth) {
    // The parser must keep both members. If it merged them as many JSON parsers do, the record
    // reader could not report a duplicate field.
    auto value = parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->size(), 2u);
    EXPECT_EQ(dump(*value), R"({"a":1,"a":2})");

    // Nesting is allowed to 128 levels, so the 129th opening bracket is refused, at column 129,
    // before any closing bracket is read. The 128 levels below must still parse, which fixes the
    // limit from both sides.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto too_deep = parse(deep);
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 129");

    std::string ok_depth(128, '[');
    ok_depth += std::string(128, ']');
    EXPECT_TRUE(parse(ok_depth).has_value());
}

TEST(JsonParse, FindsTheFirstRepeatedKeyAtAnyDepth) {
    struct Case {
        const char* text;
        const char* error;  // "" when no key repeats
    };
    // The same key in different objects is no repeat, as the first case shows. In the fourth, both
    // x and a repeat, and x at column 15 is reported because its second occurrence comes earlier
    // in the text.
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2},"c":[{"a":3}]})", ""},
        {R"([1,"a",null])", ""},
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25"},
        {R"({"a":{"x":1,"x":2},"a":3})", "duplicate field `x` at line 1 column 15"},
        {R"({"a":1,"c":[{"d":1},{"d":1,"d":2}]})", "duplicate field `d` at line 1 column 30"},
        {R"([{},{"k":[]},{"k":0,"j":0,"k":0}])", "duplicate field `k` at line 1 column 29"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        const auto value = parse(item.text);
        ASSERT_TRUE(value.has_value());
        // The search works on the parsed value and knows just the path to the repeated key. The
        // call to locate below walks the text again to turn that path into a line and column, so
        // it must come before text() is compared.
        std::optional<ReadError> found = find_duplicate_member(*value);
        if (std::string_view(item.error).empty()) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        locate(item.text, *found);
        EXPECT_EQ(found->text(), item.error);
    }
}

TEST(JsonParse, RefusesInvalidUtf8AndEmptyInput) {
    // The byte 0xff can't occur in valid UTF-8, so the string is refused although its quotes are
    // balanced.
    EXPECT_FALSE(parse("\"\xff\"").has_value());
    EXPECT_FALSE(parse("").has_value());
    EXPECT_FALSE(parse("   ").has_value());
    // The length is given because a view built from the bare literal would end at the NUL and see
    // valid JSON. The 12 bytes are seven of JSON, the NUL and four of junk, which puts the error
    // at column 8.
    const auto with_nul = parse(std::string_view("{\"a\":1}\0junk", 12));
    ASSERT_FALSE(with_nul.has_value());
    EXPECT_EQ(with_nul.error().text(), "invalid NUL byte in JSON text at line 1 column 8");
}

}  // namespace
}  // namespace tamber_worker::json
