// The apps module's pure rules: names, data subdirectories, containment,
// image pull parameters, the preflight's readings and the container
// definition of a launch.
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "containers/apps_launch.hpp"
#include "containers/apps_module.hpp"
#include "containers/apps_preflight.hpp"
#include "startup/session_modules.hpp"
#include "containers/apps_rules.hpp"
#include "util/hashing.hpp"
#include "router/outbound_queue.hpp"
#include "support/config_fixtures.hpp"
#include "support/file_helpers.hpp"
#include "support/session_harness.hpp"

namespace tamber_worker::containers::apps_rules_tests {
namespace {

namespace fs = std::filesystem;

// Folds a check into one string, "accepted" or the full displayed refusal, so that one table can
// hold both outcomes and pin the exact wording.
std::string refusal_of(const std::expected<void, router::CommandError>& checked) {
    return checked ? std::string("accepted") : checked.error().display();
}

TEST(AppsRules, ContainerAndNetworkNames) {
    const std::string bad = "bad payload: refusing to launch {}: a companion app container must be named tmbr-app-<slug>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tmbr-app-chat", "accepted"},
        {"/tmbr-app-chat", "accepted"},
        {"//tmbr-app-x", "accepted"},
        {"tmbr-app-", fmt::format(fmt::runtime(bad), "tmbr-app-")},
        {"/tmbr-app-", fmt::format(fmt::runtime(bad), "/tmbr-app-")},
        {"chat", fmt::format(fmt::runtime(bad), "chat")},
        {"bridge", fmt::format(fmt::runtime(bad), "bridge")},
        {"recipe-tmbr-app-x", fmt::format(fmt::runtime(bad), "recipe-tmbr-app-x")},
        {"", fmt::format(fmt::runtime(bad), "")},
    };
    // Leading slashes are skipped before the prefix is compared, yet the refusal quotes the name
    // as it came: /tmbr-app- is refused with its slash. The prefix must open the name, so
    // recipe-tmbr-app-x fails, and a slug must follow it, so tmbr-app- alone fails too.
    for (const auto& [name, expected] : cases) EXPECT_EQ(refusal_of(check_app_container_name(name)), expected) << name;
}

TEST(AppsRules, DataSubdirectories) {
    // This refusal does not quote the value, unlike the one below. It comes first: /apps/chat is
    // told that it is not canonical, not that it lies outside apps/.
    const std::string noncanonical = "bad payload: invalid dataSubdir: expected a canonical relative path";
    const auto outside = [](std::string_view value) {
        return fmt::format("bad payload: invalid dataSubdir {}: expected a path under apps/", value);
    };
    // The case with a NUL gives its length, 9, because a string built from the bare literal would
    // stop at the NUL and test the valid apps/c instead.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"apps/chat", "accepted"},
        {"apps/x", "accepted"},
        {"apps/chat/db", "accepted"},
        {"apps/", noncanonical},
        {"apps//chat", noncanonical},
        {"apps/./chat", noncanonical},
        {"apps/../etc", noncanonical},
        {"apps/chat/..", noncanonical},
        {"/apps/chat", noncanonical},
        {"apps\\chat", noncanonical},
        {std::string("apps/c\0at", 9), noncanonical},
        {"", noncanonical},
        {"apps", outside("apps")},
        {"data/chat", outside("data/chat")},
        {"appsx/chat", outside("appsx/chat")},
    };
    // A bare apps is canonical but names nothing below apps/, and appsx/chat fails because the
    // first component has to be apps as a whole.
    for (const auto& [value, expected] : cases) EXPECT_EQ(refusal_of(check_app_data_subdir(value)), expected) << value;
}

TEST(AppsRules, ContainmentComparesWholeComponentsOfResolvedRoots) {
    testing::TempDir dir;
    fs::create_directories(dir / "data/apps/chat");
    fs::create_directories(dir / "data/apps2");
    fs::create_directory_symlink(dir / "data/apps", dir / "apps-link");
    // The checked path is resolved here first, since the temporary directory may itself be reached
    // through a link; the roots are passed unresolved because the function resolves them.
    const fs::path apps = fs::canonical(dir / "data/apps");
    const std::array roots{dir / "data/apps"};
    EXPECT_TRUE(resolves_within_roots(apps, roots));
    EXPECT_TRUE(resolves_within_roots(apps / "chat", roots));
    // The trailing slash gives the path an empty last component, which must not count as a step
    // out of the root.
    EXPECT_TRUE(resolves_within_roots(apps / "chat/", roots));
    // data/apps2 begins with the text data/apps, so a comparison of plain strings would wrongly
    // let it in.
    EXPECT_FALSE(resolves_within_roots(fs::canonical(dir / "data/apps2"), roots));
    EXPECT_FALSE(resolves_within_roots(fs::canonical(dir / "data"), roots));
    // A root named through a link counts as where it leads.
    const std::array linked{dir / "apps-link"};
    EXPECT_TRUE(resolves_within_roots(apps / "chat", linked));
    // A root that does not exist holds nothing.
    const std::array missing{dir / "nowhere"};
    EXPECT_FALSE(resolves_within_roots(dir / "nowhere", missing));
    EXPECT_FALSE(resolves_within_roots(dir / "nowhere/x", missing));
    EXPECT_FALSE(resolves_within_roots(apps, std::span<const fs::path>()));
}

TEST(AppsRules, ModuleClaimsItsFiveCommandsAndRefusesOthers) {
    AppsModule module;
    EXPECT_EQ(module.name(), "apps");
    const std::vector<std::string_view> claimed(module.commands().begin(), module.commands().end());
    EXPECT_EQ(claimed, (std::vector<std::string_view>{"cmd:app_preflight", "cmd:app_pull", "cmd:app_launch",
                                                      "cmd:app_network_remove", "cmd:app_purge_data"}));
    // The session's registry routes every one of them here.
    const auto registry = startup::build_session_registry();
    for (const std::string_view type : claimed) {
        const router::Module* owner = registry->find(type);
        ASSERT_NE(owner, nullptr) << type;
        EXPECT_EQ(owner->name(), "apps") << type;
    }
    test_support::RunningRuntime runtime(2, 1);
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor());
    const router::ModuleContext context = *test_support::make_context(runtime, queue.sender);
    const auto capability = module.describe(context);
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "companion application containers");
    // Calls the handler directly with a command of the docker module, past the registry, to reach
    // the handler's own refusal.
    const auto result = runtime.run(handle_apps_command("cmd:docker_start", json::Value::object(), context));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "capability unavailable: apps owns no command cmd:docker_start");
}

TEST(AppsRules, PayloadsThatDoNotReadAreBadPayloads) {
    test_support::RunningRuntime runtime(2, 1);
    router::OutboundChannel queue = router::make_outbound_queue(runtime.executor());
    const router::ModuleContext context = *test_support::make_context(runtime, queue.sender);
    // Reduces a command to the text of its outcome. The payload is parsed without a check, so the
    // literals passed in must be valid JSON.
    const auto run = [&](std::string type, std::string_view payload) {
        auto result = runtime.run(handle_apps_command(std::move(type), *json::parse(payload), context));
        return result ? std::string("ok") : result.error().display();
    };
    EXPECT_EQ(run("cmd:app_purge_data", "{}"), "bad payload: missing field `dataSubdir`");
    EXPECT_EQ(run("cmd:app_network_remove", R"({"other":1})"), "bad payload: missing field `network`");
    EXPECT_TRUE(run("cmd:app_pull", R"({"image":7})").starts_with("bad payload: invalid type"));
    // Three blanks count as no image: the text is trimmed before it is checked for being empty.
    EXPECT_EQ(run("cmd:app_pull", R"({"image":"   "})"), "bad payload: image is required");
    EXPECT_TRUE(run("cmd:app_launch", R"({"name":"tmbr-app-a","image":"x","dataSubdir":"apps/a",
        "containerDataPath":"/data","env":{"A":1},"extraHosts":[],"restartPolicy":"no"})")
                    .starts_with("bad payload: invalid type"));
    EXPECT_TRUE(run("cmd:app_preflight", R"({"dataSubdir":"apps/a","hostPort":70000,"minFreeBytes":0,
        "minMemoryBytes":0,"proxyBaseUrl":"http://x"})")
                    .starts_with("bad payload:"));
    // A NUL byte never reaches the Docker API, in any text an app launch sends it.
    const std::pair<std::string_view, std::string_view> nul_cases[] = {
        {R"("image":"busybox\u0000:evil")", "image"},
        {R"("network":"tmbr-net\u0000x")", "network"},
        {R"("networkAlias":"a\u0000b")", "networkAlias"},
        {R"("containerDataPath":"/data\u0000/x")", "containerDataPath"},
        {R"("env":{"A":"1\u00002"})", "env"},
        {R"("env":{"A\u0000B":"1"})", "env"},
        {R"("extraHosts":["host\u0000:1.2.3.4"])", "extraHosts"},
    };
    for (const auto& [member, field] : nul_cases) {
        // A launch that reads without fault, rebuilt for each case, so that the one member laid
        // over it is the sole reason for the refusal.
        json::Value launch = *json::parse(R"({"name":"tmbr-app-a","image":"x","dataSubdir":"apps/a",
            "containerDataPath":"/data","env":{},"extraHosts":[],"restartPolicy":"no"})");
        const json::Value changed = *json::parse(fmt::format("{{{}}}", member));
        for (const auto& [key, value] : changed.items()) launch[key] = value;
        // dump writes the NUL as an escape again, so it survives the parse in run and reaches the
        // field check as a real byte. For env the message names the field alone, whether the key
        // or the value holds the NUL.
        EXPECT_EQ(run("cmd:app_launch", launch.dump()), fmt::format("bad payload: {} must not contain a NUL byte", field))
            << member;
    }
    EXPECT_EQ(run("cmd:app_pull", R"({"image":"busybox\u0000x"})"), "bad payload: image must not contain a NUL byte");
    // The array form holds the fields in order.
    EXPECT_EQ(run("cmd:app_purge_data", R"(["data/x"])"),
              "bad payload: invalid dataSubdir data/x: expected a path under apps/");
}

TEST(AppsPreflightReadings, KernelMemoryProxyAndSizes) {
    EXPECT_EQ(format_gib(5368709120), "5.0 GiB");
    EXPECT_EQ(format_gib(0), "0.0 GiB");
    EXPECT_EQ(format_gib(1610612736), "1.5 GiB");

    using Version = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    // Reading starts at the first digit, so rel- is skipped. A minor that is missing or too large
    // for 32 bits counts as 0, while a major that is missing or too large leaves no version at
    // all: 6.99999999999 reads as 6.0, but 99999999999.1 as nothing.
    EXPECT_EQ(parse_kernel_version("6.8.0-45-generic\n"), Version({6, 8}));
    EXPECT_EQ(parse_kernel_version("6"), Version({6, 0}));
    EXPECT_EQ(parse_kernel_version("rel-6.11"), Version({6, 11}));
    EXPECT_EQ(parse_kernel_version("6.99999999999"), Version({6, 0}));
    EXPECT_EQ(parse_kernel_version("none"), std::nullopt);
    EXPECT_EQ(parse_kernel_version("99999999999.1"), std::nullopt);

    // The kB of the kernel's table means 1024 bytes, so 2048 kB is 2097152, and MemTotal on the
    // line before is passed over.
    EXPECT_EQ(mem_available_bytes("MemTotal: 10 kB\nMemAvailable:    2048 kB\n"), 2048u * 1024);
    EXPECT_EQ(mem_available_bytes("MemAvailable: 7"), 7u * 1024);
    // Times 1024 this no longer fits 64 bits, so the result is held at the highest value instead
    // of wrapping round.
    EXPECT_EQ(mem_available_bytes("MemAvailable: 18446744073709551615 kB"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(mem_available_bytes("MemAvailable: lots kB"), std::nullopt);
    EXPECT_EQ(mem_available_bytes("MemFree: 10 kB"), std::nullopt);
    EXPECT_EQ(mem_available_bytes(""), std::nullopt);

    using Address = std::optional<ProxyAddress>;
    // Without a port the scheme decides: 80 for http, 443 for https. A port that is written wins
    // over it, as 3128 does below.
    EXPECT_EQ(parse_proxy_address("http://proxy.lan/v1"), Address({"proxy.lan", 80}));
    EXPECT_EQ(parse_proxy_address("https://proxy.lan"), Address({"proxy.lan", 443}));
    EXPECT_EQ(parse_proxy_address("http://proxy.lan:3128/x"), Address({"proxy.lan", 3128}));
    EXPECT_EQ(parse_proxy_address("http://host.docker.internal:8080"), Address({"host.docker.internal", 8080}));
    // An address needs a scheme, a host and, if a port is given, one that is a number up to 65535;
    // failing one of these it yields nothing instead of a default.
    EXPECT_EQ(parse_proxy_address("proxy.lan:3128"), std::nullopt);
    EXPECT_EQ(parse_proxy_address("http://proxy.lan:abc"), std::nullopt);
    EXPECT_EQ(parse_proxy_address("http://proxy.lan:70000"), std::nullopt);
    EXPECT_EQ(parse_proxy_address("http:///path"), std::nullopt);
    EXPECT_EQ(parse_proxy_address("http://:8080"), std::nullopt);
}

// The launch both body tests start from. The blank before /data and the unsorted env are part of
// it: the minimal test shows the blank kept and the variables sorted by name.
protocol::apps::LaunchPayload apps_rules_launch() {
    return {.name = "tmbr-app-chat", .image = "chat:1", .data_subdir = "apps/chat", .container_data_path = " /data",
            .env = {{"B", "2"}, {"A", "1"}}, .restart_policy = "no"};
}

TEST(AppsLaunchBody, MinimalLaunchSendsNoPortsNetworkOrHosts) {
    const json::Value body = app_container_body(apps_rules_launch(), "/srv/data/apps/chat");
    // Compared as text, so the order of the keys counts too. The bind joins the host path and the
    // container path with a colon, and ports, network and hosts that were not asked for are
    // absent, not null or empty.
    EXPECT_EQ(json::dump(body),
              R"({"Image":"chat:1","Env":["A=1","B=2"],"HostConfig":{"Binds":["/srv/data/apps/chat: /data"],)"
              R"("RestartPolicy":{"Name":"no"},"LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}}}})");
}

TEST(AppsLaunchBody, PortsNetworkAliasAndHosts) {
    auto launch = apps_rules_launch();
    launch.env.clear();
    launch.container_port = 8080;
    launch.extra_hosts = {"gw:10.0.0.1"};
    launch.network = "tmbr-app-net";
    // Exposed only: no host port.
    json::Value body = app_container_body(launch, "/d");
    EXPECT_EQ(json::dump(body["Env"]), "[]");
    EXPECT_EQ(json::dump(body["ExposedPorts"]), R"({"8080/tcp":{}})");
    // Exposing a port and publishing it are separate: container_port alone fills ExposedPorts, and
    // PortBindings needs host_port as well.
    EXPECT_FALSE(body["HostConfig"].contains("PortBindings"));
    EXPECT_EQ(json::dump(body["HostConfig"]["ExtraHosts"]), R"(["gw:10.0.0.1"])");
    EXPECT_EQ(body["HostConfig"]["NetworkMode"], "tmbr-app-net");
    // The network appears twice in the body, as the mode and as an endpoint; without an alias the
    // endpoint is an empty object.
    EXPECT_EQ(json::dump(body["NetworkingConfig"]), R"({"EndpointsConfig":{"tmbr-app-net":{}}})");

    launch.host_port = 3000;
    launch.network_alias = "chat";
    body = app_container_body(launch, "/d");
    EXPECT_EQ(json::dump(body["HostConfig"]["PortBindings"]), R"({"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"3000"}]})");
    EXPECT_EQ(json::dump(body["NetworkingConfig"]), R"({"EndpointsConfig":{"tmbr-app-net":{"Aliases":["chat"]}}})");

    // A host port without a container port publishes nothing.
    launch.container_port.reset();
    body = app_container_body(launch, "/d");
    EXPECT_FALSE(body.contains("ExposedPorts"));
    EXPECT_FALSE(body["HostConfig"].contains("PortBindings"));
}

}  // namespace
}  // namespace tamber_worker::containers::apps_rules_tests
