// Stored lighting effects: reading an entry, checking it into an effect, and
// the entry written for an applied effect.
#include <gtest/gtest.h>

#include "node/persisted_led_effect.hpp"

namespace tamber_worker {
namespace {

// Follows a stored lighting effect from JSON text to a checked effect and back to text.
// conversion_error runs the two steps in order, from_value for the shape of the entry and then
// to_effect for its meaning, and folds the result into one string. A "read: " prefix marks a
// refusal by the first step, and a bare text one by the second. The later tests look at the values
// themselves and at what to_value writes, comparing the dumped text, so member order counts too.
std::string conversion_error(const std::string& entry) {
    auto value = json::parse(entry);
    EXPECT_TRUE(value.has_value()) << entry;
    auto persisted = node::PersistedLedEffect::from_value(*value);
    if (!persisted) return "read: " + persisted.error().text;
    auto effect = persisted->to_effect();
    if (!effect) {
        // Each refusal by to_effect must carry this kind, whatever its text. EXPECT is used
        // because ASSERT returns without a value, which a function returning a string does not
        // allow.
        EXPECT_EQ(effect.error().kind, core::IoError::Kind::InvalidData);
        return effect.error().text;
    }
    return "ok";
}

// The members are spliced in before the closing brace of an otherwise valid entry, so a non-empty
// argument has to begin with a comma.
std::string entry_with(const std::string& members) {
    return R"({"pciBdf":"0000:01:00.0","gpuName":"RTX","vendor":"NVIDIA","effect":"static")" + members + "}";
}

TEST(PersistedLedEffect, StoredEntriesAreReadThenChecked) {
    // The prefix shows which step refuses. Speeds 101 and brightness 255 fit a u8 and fail only
    // the later range check, while 256 and -1 already fail to read. Colours are read as plain
    // text, so "gg0000" gets as far as to_effect. Colours may be left out or empty but not null.
    // The name "locate" is refused only in this exact case, so "Locate" passes.
    const struct {
        std::string entry;
        std::string error;
    } cases[] = {
        {entry_with(""), "ok"},
        {entry_with(R"(,"speed":100,"brightness":0,"direction":"left","colors":[])"), "ok"},
        {entry_with(R"(,"speed":101)"), "LED speed and brightness must be between 0 and 100"},
        {entry_with(R"(,"brightness":255)"), "LED speed and brightness must be between 0 and 100"},
        {entry_with(R"(,"speed":256)"), "read: invalid value: integer `256`, expected u8"},
        {entry_with(R"(,"speed":-1)"), "read: invalid value: integer `-1`, expected u8"},
        {entry_with(R"(,"speed":50.5)"), "read: invalid type: floating point `50.5`, expected u8"},
        {entry_with(R"(,"direction":"up")"), "read: unknown variant `up`, expected `left` or `right`"},
        {entry_with(R"(,"colors":null)"), "read: invalid type: null, expected a sequence"},
        {entry_with(R"(,"extra":1)"), "read: unknown field `extra`, expected one of `gpuUuid`, `pciBdf`, `gpuName`, "
                                      "`vendor`, `effect`, `colors`, `speed`, `brightness`, `direction`"},
        {R"({"pciBdf":"0000:01:00.0","gpuName":"x","vendor":"y"})", "read: missing field `effect`"},
        {R"({"pciBdf":"  ","gpuName":"x","vendor":"y","effect":"static"})",
         "LED identity requires a PCI address, GPU name and vendor"},
        {R"({"pciBdf":"0000:01:00.0","gpuName":"x","vendor":"y","effect":"locate"})",
         "Locate is transient and cannot be restored"},
        {R"({"pciBdf":"0000:01:00.0","gpuName":"x","vendor":"y","effect":"Locate"})", "ok"},
        {entry_with(R"(,"colors":["#ff0000"])"), R"(invalid color: expected 6 hex digits without '#', got "#ff0000")"},
        {entry_with(R"(,"colors":["fff00"])"), R"(invalid color: expected 6 hex digits without '#', got "fff00")"},
        {entry_with(R"(,"colors":["ff00000"])"), R"(invalid color: expected 6 hex digits without '#', got "ff00000")"},
        {entry_with(R"(,"colors":["gg0000"])"), R"(invalid color: expected 6 hex digits without '#', got "gg0000")"},
    };
    for (const auto& c : cases) EXPECT_EQ(conversion_error(c.entry), c.error) << c.entry;
}

TEST(PersistedLedEffect, EntriesAreNormalisedOnTheWayThrough) {
    auto value = json::parse(
        R"({"gpuUuid":"   ","pciBdf":"  0000:0A:00.0 ","gpuName":"GeForce RTX","vendor":"NVIDIA","effect":"Static",)"
        R"("colors":["0A0B0C"]})");
    auto effect = node::PersistedLedEffect::from_value(*value)->to_effect();
    ASSERT_TRUE(effect.has_value()) << effect.error().text;
    // The address, name and vendor are trimmed and put in lower case, and a UUID of spaces becomes
    // no UUID.
    EXPECT_EQ(effect->identity, (node::LedGpuIdentity{"0000:0a:00.0", "geforce rtx", "nvidia", std::nullopt}));
    EXPECT_EQ(effect->request.effect, "Static");  // the effect id is kept as stored
    EXPECT_EQ(effect->request.colors, std::vector<node::Rgb>{(node::Rgb{10, 11, 12})});

    auto stored = node::PersistedLedEffect::to_value(*effect);
    ASSERT_TRUE(stored.has_value());
    // The unset UUID, speed, brightness and direction are left out instead of being written as
    // null. The colour went in as 0A0B0C, was held as 10, 11, 12 and comes out in lower case.
    EXPECT_EQ(json::dump(stored->second),
              R"({"pciBdf":"0000:0a:00.0","gpuName":"geforce rtx","vendor":"nvidia","effect":"Static","colors":["0a0b0c"]})");
}

TEST(PersistedLedEffect, WrittenEntriesCarryOnlyWhatIsSet) {
    // The UUID has outer spaces and capitals on purpose: to_value has to normalise it by itself,
    // since this effect never went through to_effect.
    node::DurableLedEffect effect{node::LedGpuIdentity{"0000:01:00.0", "rtx", "nvidia", " GPU-ABC "},
                            node::LedEffectRequest{"wave", {node::Rgb{1, 2, 3}, node::Rgb{255, 0, 16}}, 40, 80, node::LedDirection::Right}};
    auto stored = node::PersistedLedEffect::to_value(effect);
    ASSERT_TRUE(stored.has_value());
    // Each colour channel is written as two digits, so 255, 0, 16 gives ff0010.
    EXPECT_EQ(json::dump(stored->second),
              R"({"gpuUuid":"gpu-abc","pciBdf":"0000:01:00.0","gpuName":"rtx","vendor":"nvidia","effect":"wave",)"
              R"("colors":["010203","ff0010"],"speed":40,"brightness":80,"direction":"right"})");
    auto back = node::PersistedLedEffect::from_value(stored->second)->to_effect();
    ASSERT_TRUE(back.has_value());
    // Only the request is compared, because the identity does not come back equal: the UUID was "
    // GPU-ABC " and is now "gpu-abc".
    EXPECT_EQ(back->request, effect.request);

    // An empty colour list is left out of the entry, not written as an empty array.
    effect.request = node::LedEffectRequest{"off", {}, std::nullopt, std::nullopt, std::nullopt};
    effect.identity.gpu_uuid.reset();
    EXPECT_EQ(json::dump(node::PersistedLedEffect::to_value(effect)->second),
              R"({"pciBdf":"0000:01:00.0","gpuName":"rtx","vendor":"nvidia","effect":"off"})");
}

}  // namespace
}  // namespace tamber_worker
