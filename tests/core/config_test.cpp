#include "core/config.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "bench/environment.hpp"
#include "forked.hpp"
#include "gateway/ports.hpp"
#include "node/engine_runtime.hpp"
#include "support/config_fixtures.hpp"
#include "support/posix_acl.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace tamber_worker {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kVariables[] = {
    "TMBR_CONTROLLER_URLS", "NODE_LABELS",       "DISCOVERY_ENABLED",       "TMBR_CLUSTER",
    "TMBR_DISCOVERY_PORT",  "NODE_DISPLAY_NAME", "TMBR_WORKER_HEALTH_PORT", "TMBR_HEALTH_BIND",
    "TMBR_SELF_ENROLL_FILE", "NODE_ID",          "HOME",
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

bool is_uuid_v4(const std::string& text) {
    return RE2::FullMatch(text, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) env.unset(name);
        env.set("HOME", home.path().string());
    }

    core::WorkerConfig read() {
        auto config = core::WorkerConfig::from_env();
        EXPECT_TRUE(config.has_value());
        return config.value_or(core::WorkerConfig{});
    }

    std::filesystem::path node_id_file() const { return home / ".tamber-node-id"; }

    ScopedEnv env;
    TempDir home;
};

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
    const core::WorkerConfig config = read();
    EXPECT_TRUE(config.controller_urls.empty());
    EXPECT_TRUE(config.labels.empty());
    EXPECT_TRUE(config.discovery_enabled);
    EXPECT_EQ(config.cluster, "default");
    EXPECT_EQ(config.discovery_port, 48700);
    EXPECT_EQ(config.display_name, std::nullopt);
    EXPECT_EQ(config.health_port, 8001);
    EXPECT_EQ(config.health_bind, "127.0.0.1");
    EXPECT_EQ(config.self_enroll_file, std::nullopt);
    EXPECT_TRUE(is_uuid_v4(config.node_id)) << config.node_id;
}

TEST_F(ConfigTest, ValuesAreUsedUnchanged) {
    env.set("TMBR_CLUSTER", " lab ");
    env.set("NODE_DISPLAY_NAME", "rack 4 / node 2");
    env.set("TMBR_HEALTH_BIND", "::1");
    env.set("TMBR_SELF_ENROLL_FILE", "/etc/tamber/enroll-token");
    env.set("NODE_ID", "  node-a ");
    const core::WorkerConfig config = read();
    EXPECT_EQ(config.cluster, " lab ");
    EXPECT_EQ(config.display_name, "rack 4 / node 2");
    EXPECT_EQ(config.health_bind, "::1");
    EXPECT_EQ(config.self_enroll_file, "/etc/tamber/enroll-token");
    EXPECT_EQ(config.node_id, "  node-a ");
}

TEST_F(ConfigTest, EmptyValuesCountAsUnset) {
    env.set("TMBR_HEALTH_BIND", "");
    env.set("TMBR_CLUSTER", "");
    env.set("NODE_DISPLAY_NAME", "");
    env.set("TMBR_WORKER_HEALTH_PORT", "");
    const core::WorkerConfig config = read();
    EXPECT_EQ(config.health_bind, "127.0.0.1");
    EXPECT_EQ(config.cluster, "default");
    EXPECT_EQ(config.display_name, std::nullopt);
    EXPECT_EQ(config.health_port, 8001);
}

// A display name the controller could not show is not sent: the host name
// is, as when it is unset.
TEST_F(ConfigTest, ADisplayNameThatCannotBeShownIsNotSent) {
    for (const std::string& name : {std::string("rack\xff"), std::string("   "), std::string("rack\n4"),
                                   std::string("a\x7f"), std::string(129, 'n')}) {
        SCOPED_TRACE(name.substr(0, 20));
        env.set("NODE_DISPLAY_NAME", name);
        EXPECT_EQ(read().display_name, std::nullopt);
    }
    env.set("NODE_DISPLAY_NAME", std::string(128, 'n'));
    EXPECT_EQ(read().display_name, std::string(128, 'n'));
}

TEST_F(ConfigTest, ControllerUrlsAndDiscoverySwitch) {
    struct Case {
        std::optional<std::string> urls;
        std::optional<std::string> discovery;
        std::vector<std::string> expected_urls;
        bool expected_discovery;
    };
    const std::vector<Case> cases = {
        {" wss://a:8443 ,, wss://b:8443\t,", std::nullopt, {"wss://a:8443", "wss://b:8443"}, false},
        {" , ,, ", std::nullopt, {}, true},
        {std::nullopt, std::nullopt, {}, true},
        {"wss://a:1", "", {"wss://a:1"}, false},
        {"wss://a:1", "true", {"wss://a:1"}, true},
        {std::nullopt, "false", {}, false},
        // Any case, as the other switches.
        {std::nullopt, "FALSE", {}, false},
        {std::nullopt, "False", {}, false},
        {std::nullopt, " false", {}, false},
        {std::nullopt, "no", {}, true},
        {std::nullopt, "0", {}, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.urls.value_or("<unset>") + " / " + item.discovery.value_or("<unset>"));
        item.urls ? env.set("TMBR_CONTROLLER_URLS", *item.urls) : env.unset("TMBR_CONTROLLER_URLS");
        item.discovery ? env.set("DISCOVERY_ENABLED", *item.discovery) : env.unset("DISCOVERY_ENABLED");
        const core::WorkerConfig config = read();
        EXPECT_EQ(config.controller_urls, item.expected_urls);
        EXPECT_EQ(config.discovery_enabled, item.expected_discovery);
    }
}

TEST_F(ConfigTest, PortRule) {
    const std::vector<std::pair<std::string, std::uint16_t>> cases = {
        {"9000", 9000}, {"+9000", 9000},  {"0", 0},         {"65535", 65535}, {"007", 7},
        {"65536", 48700}, {"70000", 48700}, {"-1", 48700},   {" 9000", 48700}, {"9000 ", 48700},
        {"+", 48700},   {"++1", 48700},   {"9k", 48700},    {"0x10", 48700},  {"99999999999999999999999", 48700},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        env.set("TMBR_DISCOVERY_PORT", value);
        env.set("TMBR_WORKER_HEALTH_PORT", value);
        const core::WorkerConfig config = read();
        // Peers are told the discovery port: 0 (the kernel's choice) gives the default.
        EXPECT_EQ(config.discovery_port, expected == 0 ? 48700 : expected);
        EXPECT_EQ(config.health_port, expected == 48700 ? 8001 : expected);
    }
}

// A value that does not read is replaced by its default, and the operator is
// told once: the setting, the value and what is used instead.
TEST_F(ConfigTest, IgnoredSettingsAreWarnedAboutOnce) {
    // Values of their own: the memory of what was said is process-wide, and
    // other tests of this program read other malformed values.
    env.set("TMBR_DISCOVERY_PORT", "48k");
    env.set("TMBR_WORKER_HEALTH_PORT", "8002");
    env.set("NODE_LABELS", R"(["warned-once"])");
    env.set("TMBR_CONTROLLER_URLS", " ctrl-a.example:8443 ,, ");
    const std::string out = testing::run_forked([] {
                                ::unsetenv("SPDLOG_LEVEL");
                                ::setenv("TMBR_LOG_FORMAT", "json", 1);
                                log::init_logging();
                                for (int i = 0; i < 2; ++i) (void)core::WorkerConfig::from_env();
                            }).err;
    std::vector<json::Value> warnings;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto event = json::parse(line);
        ASSERT_TRUE(event.has_value()) << line;
        if ((*event)["fields"]["message"] == "a setting is ignored: its value does not read") warnings.push_back(*event);
    }
    ASSERT_EQ(warnings.size(), 3u) << out;
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["fields"]["setting"], "TMBR_CONTROLLER_URLS");
    EXPECT_EQ(warnings[0]["fields"]["value"], " ctrl-a.example:8443 ,, ");
    EXPECT_EQ(warnings[0]["fields"]["using"], "ctrl-a.example:8443");
    EXPECT_EQ(warnings[1]["fields"]["setting"], "NODE_LABELS");
    EXPECT_EQ(warnings[1]["fields"]["value"], R"(["warned-once"])");
    EXPECT_EQ(warnings[1]["fields"]["using"], "no labels");
    EXPECT_EQ(warnings[2]["fields"]["setting"], "TMBR_DISCOVERY_PORT");
    EXPECT_EQ(warnings[2]["fields"]["value"], "48k");
    EXPECT_EQ(warnings[2]["fields"]["using"], "48700");
}

// A setting that takes one of a few words keeps its fallback for any other
// value and says so once: the setting, the value and what is used instead.
// Each is read through the code that uses it.
TEST_F(ConfigTest, SettingsWithAFixedSetOfWordsWarnOnceAboutAnyOther) {
    using Reader = std::string (*)();
    const Reader engine_runtime = [] { return std::string(node::engine_runtime_name()); };
    const Reader data_gateway = [] { return std::string(gateway::data_gateway_enabled() ? "on" : "off"); };
    const Reader discovery = [] {
        return std::string(core::WorkerConfig::from_env().value().discovery_enabled ? "true" : "false");
    };
    const Reader pcie_probe = [] { return std::string(bench::pcie_probe_disabled() ? "0" : "1"); };
    // Logging is set up before it can say anything: the check comes after.
    const Reader log_format = [] {
        core::warn_unread_log_settings();
        return std::string(log::wants_json_format(std::getenv("TMBR_LOG_FORMAT")) ? "json" : "text");
    };
    const Reader log_level = [] {
        core::warn_unread_log_settings();
        const char* level = std::getenv("SPDLOG_LEVEL");
        return log::parse_filter(level) ? std::string(level) : std::string("info");
    };
    struct Case {
        const char* setting;
        const char* value;
        Reader read;
        std::string result;
        std::optional<std::string> warned_using;  // nothing: no warning
    };
    const std::vector<Case> cases = {
        {"TMBR_ENGINE_RUNTIME", "proc", engine_runtime, "docker", "docker"},
        {"TMBR_ENGINE_RUNTIME", " process", engine_runtime, "docker", "docker"},
        {"TMBR_ENGINE_RUNTIME", "PROCESS", engine_runtime, "process", std::nullopt},
        {"TMBR_ENGINE_RUNTIME", "Docker", engine_runtime, "docker", std::nullopt},
        {"TMBR_DATA_GATEWAY", "false", data_gateway, "on", "on"},
        {"TMBR_DATA_GATEWAY", " off", data_gateway, "on", "on"},
        {"TMBR_DATA_GATEWAY", "Off", data_gateway, "off", std::nullopt},
        {"TMBR_DATA_GATEWAY", "ON", data_gateway, "on", std::nullopt},
        {"DISCOVERY_ENABLED", "off", discovery, "true", "true"},
        {"DISCOVERY_ENABLED", "TRUE", discovery, "true", std::nullopt},
        {"DISCOVERY_ENABLED", "False", discovery, "false", std::nullopt},
        {"DISCOVERY_ENABLED", "false", discovery, "false", std::nullopt},
        {"DISCOVERY_ENABLED", "true", discovery, "true", std::nullopt},
        {"TMBR_BENCH_PCIE_PROBE", "false", pcie_probe, "1", "1"},
        {"TMBR_BENCH_PCIE_PROBE", " 0", pcie_probe, "1", "1"},
        {"TMBR_BENCH_PCIE_PROBE", "0", pcie_probe, "0", std::nullopt},
        {"TMBR_BENCH_PCIE_PROBE", "1", pcie_probe, "1", std::nullopt},
        {"TMBR_LOG_FORMAT", "xml", log_format, "text", "text"},
        {"TMBR_LOG_FORMAT", "jsonl", log_format, "text", "text"},
        {"TMBR_LOG_FORMAT", " JSON ", log_format, "json", std::nullopt},
        {"TMBR_LOG_FORMAT", "Text", log_format, "text", std::nullopt},
        {"SPDLOG_LEVEL", "loud", log_level, "info", "info"},
        {"SPDLOG_LEVEL", "warn,tamber_worker::core=debug", log_level, "warn,tamber_worker::core=debug", std::nullopt},
    };
    // In a child: logging is process-wide, and so is the memory of what was said.
    const std::string out = testing::run_forked([&] {
                                ::unsetenv("SPDLOG_LEVEL");
                                ::setenv("TMBR_LOG_FORMAT", "json", 1);
                                log::init_logging();
                                ::unsetenv("TMBR_LOG_FORMAT");
                                for (const Case& item : cases) {
                                    ::setenv(item.setting, item.value, 1);
                                    json::Value reading = json::Value::object();
                                    reading["setting"] = item.setting;
                                    reading["value"] = item.value;
                                    reading["results"] = {item.read(), item.read()};
                                    std::fprintf(stderr, "%s\n", reading.dump().c_str());
                                    ::unsetenv(item.setting);
                                }
                            }).err;
    std::vector<json::Value> warnings;
    std::vector<json::Value> reads;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto event = json::parse(line);
        ASSERT_TRUE(event.has_value()) << line;
        if (event->contains("results")) reads.push_back(*event);
        if ((*event)["fields"]["message"] == "a setting is ignored: its value does not read") warnings.push_back(*event);
    }
    ASSERT_EQ(reads.size(), cases.size()) << out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& item = cases[i];
        SCOPED_TRACE(fmt::format("{}={}", item.setting, item.value));
        EXPECT_EQ(reads[i]["results"], json::Value({item.result, item.result}));
        std::vector<json::Value> said;
        for (const auto& warning : warnings) {
            if (warning["fields"]["setting"] == item.setting && warning["fields"]["value"] == item.value) {
                said.push_back(warning);
            }
        }
        ASSERT_EQ(said.size(), item.warned_using ? 1u : 0u);
        if (item.warned_using) {
            EXPECT_EQ(said[0]["level"], "WARN");
            EXPECT_EQ(said[0]["fields"]["using"], *item.warned_using);
        }
    }
}

TEST_F(ConfigTest, NodeLabels) {
    using Labels = std::map<std::string, std::string>;
    const std::vector<std::pair<std::string, Labels>> cases = {
        {R"({"zone":"b","rack":"4"})", {{"rack", "4"}, {"zone", "b"}}},
        {R"( {"zone":"a","zone":"b"} )", {{"zone", "b"}}},
        {R"({})", {}},
        {R"({"zone":"b","rack":4})", {}},
        {R"({"zone":null})", {}},
        {R"(["zone","b"])", {}},
        {"null", {}},
        {R"("zone")", {}},
        {R"({"zone":"b"} x)", {}},
        {R"({"zone":"b"}{})", {}},
        {"zone=b", {}},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        env.set("NODE_LABELS", value);
        EXPECT_EQ(read().labels, expected);
    }
}

TEST_F(ConfigTest, NewNodeIdIsWrittenAndReadBack) {
    const std::string first = read().node_id;
    ASSERT_TRUE(is_uuid_v4(first)) << first;
    EXPECT_EQ(read_file(node_id_file()), first);
    EXPECT_EQ(read().node_id, first);
}

// The node id file is the node's identity: one that is there and cannot
// serve ends the start, naming the file and the fix, and is never replaced
// (a new id would make the host another node to the controller).
TEST_F(ConfigTest, NodeIdFileContent) {
    struct Case {
        std::string content;
        std::string expected;  // the id, or what the error says of the file
        bool fails = false;
    };
    const std::vector<Case> cases = {
        {"  gpu-host-7 \n", "gpu-host-7"},
        {"\xC2\xA0name\xE3\x80\x80", "name"},
        {"", "is blank", true},
        {" \n\t ", "is blank", true},
        {"id\xff", "is not valid UTF-8", true},
        {"two words\n", "holds an id that holds a blank", true},
        {"a/b", "holds an id that holds a path separator", true},
        {std::string(129, 'n'), "holds an id that is 129 bytes long (at most 128)", true},
        {std::string((1 << 20) + 1, 'n'), "is 1048577 bytes long (a node id is at most 128 bytes)", true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.content.substr(0, 40));
        write_file(node_id_file(), item.content);
        const auto config = core::WorkerConfig::from_env();
        EXPECT_EQ(read_file(node_id_file()), item.content);
        if (!item.fails) {
            ASSERT_TRUE(config.has_value()) << config.error().display();
            EXPECT_EQ(config->node_id, item.expected);
            continue;
        }
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().kind, core::WorkerError::Kind::Config);
        EXPECT_EQ(config.error().display(),
                  "config: the node id file " + node_id_file().string() + " " + item.expected +
                      ": write the node's id (one word of at most 128 bytes) into it as the worker's user, or remove "
                      "it to make a new id (the host then joins as a new node), or set NODE_ID");
    }
}

// In a folder other users may write (/tmp when HOME is unset), the file is
// used only when it is the worker's own and nobody else may write it.
TEST_F(ConfigTest, NodeIdFileInAFolderOthersMayWrite) {
    ASSERT_EQ(::chmod(home.path().c_str(), 01777), 0);
    struct Case {
        uid_t owner;
        mode_t mode;
        std::string said;  // empty: the id is used
    };
    const std::vector<Case> cases = {
        {::geteuid(), 0644, ""},
        {65534, 0644, "a folder other users may write, and is owned by uid 65534"},
        {::geteuid(), 0666, "a folder other users may write, and others may write it (mode 0666)"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.said);
        write_file(node_id_file(), "shared-host\n");
        ASSERT_EQ(::chown(node_id_file().c_str(), item.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(node_id_file().c_str(), item.mode), 0);
        const auto config = core::WorkerConfig::from_env();
        if (item.said.empty()) {
            ASSERT_TRUE(config.has_value()) << config.error().display();
            EXPECT_EQ(config->node_id, "shared-host");
        } else {
            ASSERT_FALSE(config.has_value());
            EXPECT_NE(config.error().display().find(item.said), std::string::npos) << config.error().display();
        }
        std::filesystem::remove(node_id_file());
    }
}

// What the mode bits do not show counts the same: a folder whose access ACL
// lets another user write is one others may write (written with setxattr,
// as the kernel keeps it), for the node id and the machine id alike.
TEST_F(ConfigTest, NodeIdFileInAFolderAnAclLetsOthersWrite) {
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    ASSERT_TRUE(testing::give_write_through_acl(home.path(), 65534)) << "the test's folder keeps no ACLs";
    write_file(node_id_file(), "shared-host\n");
    struct Case {
        uid_t owner;
        mode_t mode;
        std::string said;
    };
    const std::vector<Case> cases = {
        {65534, 0644, "a folder other users may write, and is owned by uid 65534"},
        {::geteuid(), 0666, "a folder other users may write, and others may write it (mode 0666)"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.said);
        ASSERT_EQ(::chown(node_id_file().c_str(), item.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(node_id_file().c_str(), item.mode), 0);
        struct stat status {};
        ASSERT_EQ(::lstat(node_id_file().c_str(), &status), 0);
        const auto said = core::foreign_file_in_shared_folder(node_id_file(), status);
        ASSERT_TRUE(said.has_value());
        EXPECT_NE(said->find(item.said), std::string::npos) << *said;
        const auto config = core::WorkerConfig::from_env();
        ASSERT_FALSE(config.has_value());
        EXPECT_NE(config.error().display().find(item.said), std::string::npos) << config.error().display();
    }
    // The worker's own file that no one else may write serves there.
    ASSERT_EQ(::chown(node_id_file().c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(node_id_file().c_str(), 0644), 0);
    const auto config = core::WorkerConfig::from_env();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->node_id, "shared-host");
}

TEST_F(ConfigTest, NodeIdSetLeavesTheFileAlone) {
    env.set("NODE_ID", "configured");
    EXPECT_EQ(read().node_id, "configured");
    EXPECT_FALSE(std::filesystem::exists(node_id_file()));
}

// A node id is one word: blanks around it are kept as set. One that cannot
// name the node ends the start, naming the value and the fix: another id in
// its place would make the host a new node to the controller.
TEST_F(ConfigTest, NodeIdThatIsNoWordStopsTheStart) {
    write_file(node_id_file(), "from-the-file\n");
    const std::string long_id(6000, 'n');
    const struct {
        std::string value;
        std::string said;  // a part of the error text; empty: taken as set
    } cases[] = {
        {"has space/and slash", "holds a blank"},
        {"a/b", "holds a path separator"},
        {"back\\slash", "holds a path separator"},
        {"tab\there", "holds a control character"},
        {"line\nbreak", "holds a control character"},
        {"two words", "holds a blank"},
        {"nbsp\u00a0inside", "holds a blank"},
        {"   ", "is blank"},
        {"\u3000", "is blank"},
        {"caf\xe9", "is not valid UTF-8"},
        {long_id, "is 6000 bytes long (at most 128)"},
        {std::string(129, 'n'), "is 129 bytes long (at most 128)"},
        {std::string(128, 'n'), ""},
        {" node_7.lab ", ""},
        {"n\u00f6de-\u00e9", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        env.set("NODE_ID", c.value);
        const auto config = core::WorkerConfig::from_env();
        if (c.said.empty()) {
            ASSERT_TRUE(config.has_value()) << config.error().display();
            EXPECT_EQ(config->node_id, c.value);
            continue;
        }
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().kind, core::WorkerError::Kind::Config);
        const std::string text = config.error().display();
        EXPECT_TRUE(text.starts_with("config: NODE_ID \"")) << text;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_NE(text.find("or unset it to use the node id in " + node_id_file().string()), std::string::npos) << text;
        // A long value is shown cut, never whole.
        EXPECT_LT(text.size(), 400u) << text;
    }
    EXPECT_EQ(read_file(node_id_file()), "from-the-file\n");
}

// Relays answer only a cluster of 1 to 64 bytes of text: any other would wait
// for discovery for ever, and the default in its place would join another
// cluster. Each ends the start, naming the value, the fault and the fix, and
// before the node id file is made.
TEST_F(ConfigTest, AClusterRelaysWouldNotAnswerStopsTheStart) {
    env.set("TMBR_CLUSTER", std::string(64, 'c'));
    EXPECT_EQ(read().cluster, std::string(64, 'c'));
    const std::vector<std::pair<std::string, std::string>> cases{
        {std::string(65, 'c'), "is 65 bytes long (at most 64)"},
        {std::string(6000, 'c'), "is 6000 bytes long (at most 64)"},
        {"lab\xff", "is not valid UTF-8"},
        {" \t ", "is blank"},
        {"lab\nwest", "holds a control character"},
        {"lab\x1b", "holds a control character"},
    };
    for (const auto& [value, problem] : cases) {
        SCOPED_TRACE(value.substr(0, 20));
        std::filesystem::remove(node_id_file());
        env.set("TMBR_CLUSTER", value);
        const auto config = core::WorkerConfig::from_env();
        ASSERT_FALSE(config.has_value());
        const std::string text = config.error().display();
        EXPECT_TRUE(text.starts_with("config: TMBR_CLUSTER \"")) << text;
        EXPECT_NE(text.find(problem + ": set a cluster name of 1 to 64 bytes of UTF-8 text without control "
                                      "characters (relays answer no other), or unset it for \"default\""),
                  std::string::npos)
            << text;
        EXPECT_LT(text.size(), 400u) << text;
        EXPECT_FALSE(std::filesystem::exists(node_id_file()));
    }
}

// A link the worker's user made (configuration management keeping the id
// elsewhere) is followed and kept; another user's link, or one to nothing,
// ends the start and is left as it is.
TEST_F(ConfigTest, SymbolicLinkAtTheNodeIdFile) {
    TempDir elsewhere;
    const std::filesystem::path managed = elsewhere / "node-id";
    write_file(managed, "managed-id\n");
    std::filesystem::create_symlink(managed, node_id_file());
    EXPECT_EQ(read().node_id, "managed-id");
    EXPECT_TRUE(std::filesystem::is_symlink(node_id_file()));

    ASSERT_EQ(::lchown(node_id_file().c_str(), 65534, 65534), 0);
    auto config = core::WorkerConfig::from_env();
    ASSERT_FALSE(config.has_value());
    EXPECT_NE(config.error().display().find("is a symbolic link owned by uid 65534"), std::string::npos);

    std::filesystem::remove(node_id_file());
    const std::filesystem::path dangling = elsewhere / "created-through-link";
    std::filesystem::create_symlink(dangling, node_id_file());
    config = core::WorkerConfig::from_env();
    ASSERT_FALSE(config.has_value());
    EXPECT_NE(config.error().display().find("is a symbolic link to a missing file"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dangling));
    EXPECT_TRUE(std::filesystem::is_symlink(node_id_file()));
}

// An id that cannot be kept would be another one at every start.
TEST_F(ConfigTest, ANodeIdThatCannotBeKeptStopsTheStart) {
    const std::filesystem::path missing = home / "missing" / "dir";
    env.set("HOME", missing.string());
    const auto config = core::WorkerConfig::from_env();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(),
              "config: cannot keep a new node id in " + (missing / ".tamber-node-id").string() +
                  ": No such file or directory; set HOME to an existing folder the worker may write (the node id "
                  "file is $HOME/.tamber-node-id), or set NODE_ID");
    EXPECT_FALSE(std::filesystem::exists(home / "missing"));
    // With NODE_ID the file is not needed.
    env.set("NODE_ID", "node-7");
    EXPECT_EQ(read().node_id, "node-7");
}

TEST_F(ConfigTest, FailingRandomSourceFailsInsteadOfMakingAPredictableId) {
    const auto node_id = core::load_node_id([](std::span<unsigned char>) { return false; });
    ASSERT_FALSE(node_id.has_value());
    EXPECT_EQ(node_id.error().kind, core::WorkerError::Kind::Io);
    EXPECT_NE(node_id.error().display().find("secure random source failed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(node_id_file()));
}

// Without a HOME that reads, the node id lives where the worker's user keeps
// its own files (its home folder in the password database), never in /tmp,
// where any user could put a file in its place.
TEST_F(ConfigTest, NodeIdFilePath) {
    EXPECT_EQ(core::node_id_path(), home / ".tamber-node-id");
    struct passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const std::filesystem::path own = std::filesystem::is_directory(entry->pw_dir)
                                          ? std::filesystem::path(entry->pw_dir) / ".tamber-node-id"
                                          : std::filesystem::path("/var/lib/tamber/.tamber-node-id");
    // Empty is unset, and the root folder is no home: never "/.tamber-node-id".
    for (const std::optional<std::string>& value : {std::optional<std::string>("/home/\xff"),
                                                   std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("/"), std::optional<std::string>("//.")}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        value ? env.set("HOME", *value) : env.unset("HOME");
        EXPECT_EQ(core::node_id_place().path, own);
        EXPECT_EQ(core::node_id_place().make_folder, own.parent_path() == "/var/lib/tamber");
        EXPECT_NE(core::node_id_path().parent_path(), "/tmp");
    }
}

// HOME is read in one place: what it names, why a value set is not taken, and
// where earlier starts with that HOME kept the node id.
TEST_F(ConfigTest, HomeSettingIsReadByOneRule) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::filesystem::path> folder;
        bool problem;
        std::filesystem::path earlier;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, false, "/tmp/.tamber-node-id"},
        {"/home/\xff", std::nullopt, false, "/tmp/.tamber-node-id"},
        {"", std::nullopt, false, "/.tamber-node-id"},
        {"/", std::nullopt, true, "/.tamber-node-id"},
        {"/./", std::nullopt, true, "/.tamber-node-id"},
        {"/srv/worker", std::filesystem::path("/srv/worker"), false, ""},
        {"relative", std::filesystem::path("relative"), false, ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.value.value_or("(unset)"));
        item.value ? env.set("HOME", *item.value) : env.unset("HOME");
        const core::HomeSetting home = core::home_setting();
        EXPECT_EQ(home.folder, item.folder);
        EXPECT_EQ(home.problem.has_value(), item.problem);
        if (home.problem) EXPECT_TRUE(home.problem->starts_with("is the root folder")) << *home.problem;
        EXPECT_EQ(home.earlier_node_id, item.earlier);
    }
}

// A HOME that names a file ends the start with a fix that applies: another
// folder, or none; never "write the node's id into it".
TEST_F(ConfigTest, AHomeThatIsAFileEndsTheStartWithAFixThatApplies) {
    const std::filesystem::path file = home / "not-a-folder";
    write_file(file, "x");
    env.set("HOME", file.string());
    const auto config = core::WorkerConfig::from_env();
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().display().starts_with(
        "config: HOME \"" + file.string() + "\" is a file, not a folder: set HOME to an existing folder the worker may "
        "write (the node id file is $HOME/.tamber-node-id), or unset it to keep the node id in "))
        << config.error().display();
    EXPECT_TRUE(config.error().display().ends_with(", or set NODE_ID")) << config.error().display();
}

TEST(Uuid, VersionAndVariantBits) {
    std::array<unsigned char, 16> ones;
    ones.fill(0xFF);
    EXPECT_EQ(core::format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(core::format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(core::format_uuid_v4({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                              0xcd, 0xef}),
              "01234567-89ab-4def-8123-456789abcdef");
}

}  // namespace
}  // namespace tamber_worker
