// Container, companion-app and peer-probe payloads: what reads, the reader's
// texts for what does not, and the handlers' value checks.
#include <gtest/gtest.h>

#include "protocol/container_commands.hpp"
#include "record_cases.hpp"

namespace tamber_worker::protocol {
namespace {

using testing::read_ok;

// Folds parsing and typed reading into one string, so a table can state success and failure alike
// as one expected text. The reader hands back its result as an expected value, and its error text
// is passed on unchanged.
template <class T>
std::string outcome(std::string_view text) {
    auto value = json::parse(text);
    // The prefix keeps a typing slip in a test's JSON apart from an error of the record reader,
    // which sees only text that already parsed.
    if (!value) return "unparsable test input: " + value.error().text();
    auto record = json::read<T>(*value);
    return record ? "ok" : record.error().text();
}

// Each row carries its own instantiation of outcome as a plain function pointer, which is what
// lets one array mix payload types. The texts are string literals, so the pointers stay valid for
// the whole run.
struct ReadCase {
    std::string (*read)(std::string_view);
    const char* input;
    const char* expected;
};

TEST(ContainerPayloads, ReadOutcomes) {
    using namespace docker;
    // The numeric rows sit on the edges of their types: 9223372036854775808 is one more than an
    // i64 holds, 18446744073709551615 is the largest u64, and 65535 is the largest u16. Going out
    // of range reports "invalid value", while a wrong JSON kind, a fraction included, reports
    // "invalid type". Even 2.0 counts as a floating point number and is refused for a u64.
    const ReadCase cases[] = {
        // optional versus defaulted flags
        {outcome<StopPayload>, R"({"containerId":"c","force":null})", "ok"},
        {outcome<RemovePayload>, R"({"containerId":"c","force":null})", "invalid type: null, expected a boolean"},
        {outcome<RemovePayload>, R"({"containerId":"c","force":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {outcome<ContainerRefPayload>, R"({"containerId":"c","unknown":[1]})", "ok"},
        {outcome<ContainerRefPayload>, R"({})", "missing field `containerId`"},
        {outcome<ContainerRefPayload>, R"({"containerId":"a","containerId":"b"})", "duplicate field `containerId`"},
        {outcome<ContainerRefPayload>, R"({"ContainerId":"c"})", "missing field `containerId`"},
        {outcome<ContainerRefPayload>, R"("c")", "invalid type: string \"c\", expected struct ContainerRefPayload"},
        {outcome<ContainerRefPayload>, R"(null)", "invalid type: null, expected struct ContainerRefPayload"},
        // signed tails
        {outcome<LogsPayload>, R"({"containerId":"c"})", "missing field `tail`"},
        {outcome<LogsPayload>, R"({"containerId":"c","tail":-1})", "ok"},
        {outcome<LogsPayload>, R"({"containerId":"c","tail":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {outcome<LogsPayload>, R"({"containerId":"c","tail":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {outcome<LogStreamStartPayload>, R"({"containerId":"c","streamId":"s","tail":-5})", "ok"},
        {outcome<LogStreamStartPayload>, R"({"containerId":"c","tail":5})", "missing field `streamId`"},
        {outcome<LogStreamStopPayload>, R"({"streamId":7})", "invalid type: integer `7`, expected a string"},
        {outcome<WaitExitPayload>, R"({"containerId":"c","timeoutMs":-1})",
         "invalid value: integer `-1`, expected u64"},
        {outcome<WaitExitPayload>, R"({"containerId":"c","timeoutMs":18446744073709551615})", "ok"},
        {outcome<HealthCheckPayload>, R"({"port":70000,"path":"/h","timeoutMs":1})",
         "invalid value: integer `70000`, expected u16"},
        {outcome<HealthCheckPayload>, R"({"port":65535,"path":"/h","timeoutMs":1})", "ok"},
        {outcome<HttpForwardPayload>, R"({"url":"http://h/","method":"GET"})", "ok"},
        {outcome<HttpForwardPayload>, R"({"url":"http://h/","method":"GET","body":null})",
         "invalid type: null, expected a string"},
        {outcome<HttpForwardPayload>, R"({"url":"http://h/","method":"GET","headers":null})",
         "invalid type: null, expected a map"},
        {outcome<HttpForwardPayload>, R"({"url":"u","method":"GET","headers":{"a":1}})",
         "invalid type: integer `1`, expected a string"},
        // the docker launch form
        {outcome<LaunchPayload>, R"({"image":"i","name":"n","gpuIds":null,"ports":null,"env":null})", "ok"},
        {outcome<LaunchPayload>, R"({"image":"i"})", "missing field `name`"},
        {outcome<LaunchPayload>, R"({"image":"i","name":"n","gpuIds":[0,"1"]})",
         "invalid type: string \"1\", expected i64"},
        {outcome<LaunchPayload>, R"({"image":"i","name":"n","ports":{"80/tcp":"8080"}})",
         "invalid type: string \"8080\", expected i64"},
        // positional form: every position present, no more
        {outcome<StopPayload>, R"(["c",true])", "ok"},
        {outcome<StopPayload>, R"(["c"])", "invalid length 1, expected struct StopPayload with 2 elements"},
        {outcome<RemovePayload>, R"(["c",false,1])", "invalid length 3, expected fewer elements in array"},
        {outcome<ContainerRefPayload>, R"([])", "invalid length 0, expected struct ContainerRefPayload with 1 element"},
        // apps module
        {outcome<apps::PreflightPayload>,
         R"({"dataSubdir":"apps/a","hostPort":8080,"minFreeBytes":1,"minMemoryBytes":2,"proxyBaseUrl":"http://p"})",
         "ok"},
        {outcome<apps::PreflightPayload>,
         R"({"dataSubdir":"apps/a","hostPort":8080,"minFreeBytes":1,"minMemoryBytes":2.0,"proxyBaseUrl":"p"})",
         "invalid type: floating point `2.0`, expected u64"},
        {outcome<apps::PullPayload>, R"({"image":null})", "invalid type: null, expected a string"},
        {outcome<apps::NetworkPayload>, R"({"net":"x"})", "missing field `network`"},
        {outcome<apps::PurgePayload>, R"(["apps/a"])", "ok"},
        {outcome<apps::LaunchPayload>,
         R"({"name":"n","image":"i","dataSubdir":"apps/a","containerDataPath":"/d","env":{},"restartPolicy":"no"})",
         "missing field `extraHosts`"},
        {outcome<apps::LaunchPayload>,
         R"({"name":"n","image":"i","dataSubdir":"apps/a","containerDataPath":"/d","env":{},"extraHosts":[],)"
         R"("restartPolicy":"no","hostPort":null,"network":null})",
         "ok"},
        {outcome<apps::LaunchPayload>,
         R"({"name":"n","image":"i","dataSubdir":"apps/a","containerDataPath":"/d","env":{},"extraHosts":[],)"
         R"("restartPolicy":"no","containerPort":-1})",
         "invalid value: integer `-1`, expected u16"},
        // the peer probe refuses unknown keys
        {outcome<ProbeRequest>, R"({"host":"10.0.0.2","port":7000,"timeoutMs":500})", "ok"},
        {outcome<ProbeRequest>, R"({"host":"10.0.0.2","port":7000,"timeoutMs":500,"path":"/x"})",
         "unknown field `path`, expected one of `host`, `port`, `timeoutMs`"},
        {outcome<ProbeRequest>, R"({"host":"h","port":7000})", "missing field `timeoutMs`"},
    };
    for (const auto& c : cases) {
        // The input is added to the failure message because every row shares this one assertion,
        // so the location alone would not tell which row failed.
        EXPECT_EQ(c.read(c.input), c.expected) << c.input;
    }
}

TEST(ContainerPayloads, ValuesAsRead) {
    // An explicit null leaves the optional flag empty, so a handler can still tell it from a given
    // false. The remove payload below has a plain bool instead: leaving the key out yields false.
    auto stop = read_ok<docker::StopPayload>(R"({"containerId":"c","force":null})");
    EXPECT_FALSE(stop.force.has_value());
    EXPECT_FALSE(read_ok<docker::RemovePayload>(R"({"containerId":"c"})").force);
    // A negative tail passes through reading unchanged, so what it means is left to the code that
    // uses the value.
    EXPECT_EQ(read_ok<docker::LogsPayload>(R"({"containerId":"c","tail":-1})").tail, -1);

    // The two keys left out here become an empty map and an empty string. They are not optionals,
    // so an absent body and an empty one look the same afterwards.
    auto forward = read_ok<docker::HttpForwardPayload>(R"({"url":"http://h/","method":"GET"})");
    EXPECT_TRUE(forward.headers.empty());
    EXPECT_EQ(forward.body, "");

    // The -1 among the GPU ids checks that reading applies no range rule of its own. The left-out
    // env must stay empty as an optional and not turn into an empty map.
    auto launch = read_ok<docker::LaunchPayload>(
        R"({"image":"i","name":"n","gpuIds":[0,-1],"ports":{"8000/tcp":8000},"networkMode":"host","command":"serve"})");
    EXPECT_EQ(launch.gpu_ids, (std::vector<std::int64_t>{0, -1}));
    // The assertion stops the test here if the map is missing, since the next line dereferences
    // the optional.
    ASSERT_TRUE(launch.ports.has_value());
    EXPECT_EQ(launch.ports->at("8000/tcp"), 8000);
    EXPECT_FALSE(launch.env.has_value());
    EXPECT_EQ(launch.network_mode, "host");

    // The positional form assigns values by field order alone, so reordering the record's fields
    // changes what an array means. With 8080 third, null fourth and "net" fifth, a swap of the
    // host port, container port or network shows up in the checks below.
    auto app = read_ok<apps::LaunchPayload>(
        R"(["n","i",8080,null,"net",null,"apps/a","/data",{"K":"V"},["h:1.2.3.4"],"always"])");
    EXPECT_EQ(app.host_port, 8080);
    EXPECT_FALSE(app.container_port.has_value());
    EXPECT_EQ(app.network, "net");
    EXPECT_EQ(app.env.at("K"), "V");
    EXPECT_EQ(app.extra_hosts, (std::vector<std::string>{"h:1.2.3.4"}));
    EXPECT_EQ(app.restart_policy, "always");
}

// Builds a payload that passes the launch checks, for the cases to spoil one field at a time. Each
// call returns a fresh object, so a change made for one case cannot leak into the next.
apps::LaunchPayload app_launch() {
    apps::LaunchPayload payload;
    payload.name = "n";
    payload.image = "registry/app:1";
    payload.data_subdir = "apps/n";
    payload.container_data_path = "/data";
    payload.restart_policy = "unless-stopped";
    return payload;
}

TEST(AppChecks, LaunchChecksInOrder) {
    // The untouched payload has to pass first; otherwise the errors expected below could come from
    // the base payload and not from the changed field.
    EXPECT_EQ(apps::check_launch(app_launch()), std::nullopt);

    struct Case {
        // The lambdas in the table capture nothing, so they convert to this pointer type, and the
        // conversion fixes their auto parameter to the launch payload.
        void (*change)(apps::LaunchPayload&);
        const char* error;
    };
    // The no-break space U+00A0 and the ideographic space U+3000 count as blank, so an ASCII-only
    // trim would fail here. Policies are matched with their case and echoed as given, which is why
    // the empty policy leaves a message ending in a space.
    const Case cases[] = {
        {[](auto& p) { p.image = " \t\u00a0"; }, "image is required"},
        {[](auto& p) { p.container_data_path = "\u3000"; }, "containerDataPath is required"},
        {[](auto& p) { p.restart_policy = "Always"; }, "unsupported restartPolicy Always"},
        {[](auto& p) { p.restart_policy = ""; }, "unsupported restartPolicy "},
        {[](auto& p) { p.data_subdir = "data/n"; }, "invalid dataSubdir data/n: expected a path under apps/"},
        // the first failing check is the answer
        {[](auto& p) {
             p.image = "";
             p.restart_policy = "x";
         },
         "image is required"},
    };
    for (const auto& c : cases) {
        auto payload = app_launch();
        c.change(payload);
        // The left side is an optional and the right a C string. If a check wrongly passes, the
        // empty optional simply compares unequal and the case fails, with no dereference needed.
        EXPECT_EQ(apps::check_launch(payload), c.error);
    }
    for (const char* policy : {"unless-stopped", "always", "on-failure", "no"}) {
        auto payload = app_launch();
        payload.restart_policy = policy;
        EXPECT_EQ(apps::check_launch(payload), std::nullopt) << policy;
    }
    EXPECT_EQ(apps::check_pull({.image = "  "}), "image is required");
    // Spaces around a name do not make it blank, so the check lets it through; it returns no
    // trimmed name to its caller.
    EXPECT_EQ(apps::check_pull({.image = " img "}), std::nullopt);
}

TEST(AppChecks, DataSubdirMustBeCanonicalUnderApps) {
    // This text carries no path, unlike the one for a path outside apps/. The canonical form is
    // tested first: "/apps/a" also lacks the apps/ prefix, yet it gets this answer.
    const std::string not_canonical = "invalid dataSubdir: expected a canonical relative path";
    // Three dots form an ordinary file name; the components refused are "." and "..". The string
    // with a NUL needs its length of 8 spelled out, because building it from the literal alone
    // would stop at the NUL and leave the acceptable "apps/a".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"apps/a", std::nullopt},
        {"apps/a/b.c", std::nullopt},
        {"apps/...", std::nullopt},
        // a trailing "/" leaves an empty component
        {"apps/", not_canonical},
        {"apps", "invalid dataSubdir apps: expected a path under apps/"},
        {"other/a", "invalid dataSubdir other/a: expected a path under apps/"},
        {"appsx/a", "invalid dataSubdir appsx/a: expected a path under apps/"},
        {"Apps/a", "invalid dataSubdir Apps/a: expected a path under apps/"},
        {"apps/../etc", not_canonical},
        {"apps/a/..", not_canonical},
        {"apps/./a", not_canonical},
        {"apps//a", not_canonical},
        {"apps/a/", not_canonical},
        {"/apps/a", not_canonical},
        {"apps\\a", not_canonical},
        {std::string("apps/a\0b", 8), not_canonical},
        {"", not_canonical},
    };
    for (const auto& [value, error] : cases) {
        EXPECT_EQ(apps::check_data_subdir(value), error) << value;
        // Purging must apply the same rule with the same texts as the bare check, so both run over
        // one table.
        EXPECT_EQ(apps::check_purge({.data_subdir = value}), error) << value;
    }
}

TEST(DockerChecks, HttpMethodsAndBodies) {
    // Extension methods and lower-case names pass because the check concerns the characters of an
    // HTTP token, not a list of known methods.
    for (const char* method : {"GET", "POST", "M-SEARCH", "PROPFIND", "get"}) {
        EXPECT_EQ(docker::check_http_method(method), std::nullopt) << method;
    }
    // Spaces, line breaks, parentheses and non-ASCII letters are not token characters. A line
    // break would otherwise end the request line in the middle of the method.
    for (const char* method : {"", "GE T", "GET\r\n", "(GET)", "G\u00e9T"}) {
        EXPECT_EQ(docker::check_http_method(method), "method: invalid HTTP method") << method;
    }
    for (const char* method : {"POST", "PUT", "PATCH"}) EXPECT_TRUE(docker::method_sends_body(method));
    // The comparison is case-sensitive: "post" is accepted as a method above, but it does not
    // count as one that sends a body.
    for (const char* method : {"GET", "DELETE", "post", "HEAD"}) EXPECT_FALSE(docker::method_sends_body(method));
}

TEST(DockerChecks, ProcessRuntimeReadsKeysLeniently) {
    EXPECT_EQ(docker::process_container_id(*json::parse(R"({"containerId":"abc"})")), "abc");
    // These helpers look keys up in the parsed JSON directly and do not go through the record
    // reader. A missing key, a number, null and the positional array therefore share one answer,
    // where the reader would word each differently.
    for (const char* payload : {R"({})", R"({"containerId":5})", R"(null)", R"(["abc"])"}) {
        EXPECT_EQ(docker::process_container_id(*json::parse(payload)).error(), "containerId is required") << payload;
    }

    EXPECT_EQ(docker::read_process_launch(*json::parse(R"({"image":7})")).error(), "image is required");
    // Unusable entries are dropped and do not fail the launch. Of the GPU ids, the string, the
    // fraction and the number beyond i64 go, leaving 0 and 2; of the environment, only the string
    // value stays; port -3 becomes 0. The command is split on runs of spaces and tabs, the tab
    // arriving as a JSON escape that the parser resolves.
    auto launch = docker::read_process_launch(
        *json::parse(R"({"image":"vllm","command":"  serve  --port\t8000 ","env":{"A":"1","B":2,"C":null},"port":-3,)"
                     R"("gpuIds":[0,"1",2,1.5,18446744073709551615],"name":"eng"})"));
    // The streamed error is evaluated only when the assertion fails, which matters because asking
    // a successful result for its error is undefined.
    ASSERT_TRUE(launch.has_value()) << launch.error();
    EXPECT_EQ(launch->command, (std::vector<std::string>{"serve", "--port", "8000"}));
    EXPECT_EQ(launch->env, (std::map<std::string, std::string>{{"A", "1"}}));
    EXPECT_EQ(launch->port, 0u);
    EXPECT_EQ(launch->gpu_ids, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(launch->name, "eng");

    // The image is enough for a launch: a numeric name is treated as absent, and a missing command
    // gives an empty argument list.
    auto minimal = docker::read_process_launch(*json::parse(R"({"image":"i","port":8000,"name":3})"));
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->port, 8000u);
    EXPECT_TRUE(minimal->command.empty());
    EXPECT_FALSE(minimal->name.has_value());

    EXPECT_EQ(docker::process_wait_timeout_ms(*json::parse(R"({"timeoutMs":250})")), 250u);
    // A number in quotes is not converted. The caller gets the same empty result as for a missing
    // key and cannot tell the two apart.
    EXPECT_EQ(docker::process_wait_timeout_ms(*json::parse(R"({"timeoutMs":"250"})")), std::nullopt);
    EXPECT_EQ(docker::process_wait_timeout_ms(*json::parse(R"({})")), std::nullopt);
}

TEST(PeerProbe, HostMustBeBareAndTimeoutIsClamped) {
    // Underscores and a trailing dot are allowed in names.
    for (const char* host : {"10.0.0.2", "::1", "fe80::1", "gpu-7", "gpu-7.lan", "gpu_7.lan.", "a.b.c"}) {
        EXPECT_EQ(check_probe_host(host), std::nullopt) << host;
    }
    // Colons are fine inside an IPv6 address but not as a port suffix, so "::1" passes above while
    // "h:7000" and the bracketed "[::1]" fail.
    for (const char* host : {"", "http://10.0.0.2", "10.0.0.2/x", "h?x", "h#x", "[::1]", "h:7000", "h .lan", "h..lan",
                             "-h", "user@h", ".", "caf\u00e9.lan"}) {
        EXPECT_EQ(check_probe_host(host), "host must be a bare IP address or DNS name") << host;
    }
    // The length 14 counts 8 address characters, the NUL and 5 more. Code that stopped at the NUL
    // would see a valid address and accept it.
    EXPECT_EQ(check_probe_host(std::string("10.0.0.2\0/evil", 14)), "host must be a bare IP address or DNS name");
    // One label of 254 letters exceeds both DNS limits, 63 characters for a label and 253 for a
    // name.
    EXPECT_EQ(check_probe_host(std::string(254, 'a')), "host must be a bare IP address or DNS name");

    // Both bounds are themselves usable values: 5 is raised to 100, 60000 is lowered to 10000, and
    // 100, 2500 and 10000 stay as they are.
    const std::pair<std::uint64_t, std::uint64_t> clamps[] = {{0, 100},     {5, 100},         {100, 100},
                                                              {2500, 2500}, {10'000, 10'000}, {60'000, 10'000}};
    for (const auto& [requested, used] : clamps) {
        EXPECT_EQ(probe_timeout_ms({.host = "h", .port = 1, .timeout_ms = requested}), used) << requested;
    }
}

}  // namespace
}  // namespace tamber_worker::protocol
