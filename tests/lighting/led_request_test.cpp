// LED request payloads: the refusals in their order and exact texts, effect
// checks against a controller's descriptors, and the identity of a card.
#include <gtest/gtest.h>

#include "lighting/led_request.hpp"

namespace tamber_worker::lighting {
namespace {

// Feeds hand-written payloads and inventory records to the LED request code and compares the
// results with exact texts or values. refusal_of folds the result of the batch reader or the
// single-card reader into one string, so one table can mix both kinds of payload, with "<ok>"
// standing for acceptance. The later tests go past refusals: a parsed effect is compared as a
// whole value, effect requests are checked against a descriptor list, and a card record is turned
// into an identity. Error texts are compared in full, so a change of wording fails here.
std::string refusal_of(const json::Value& payload) {
    // Some rows carry no intent at all, so its presence is tested before it is read. Those rows,
    // and the one whose intent is the number 7, go to the single-card reader, which reports both
    // as None.
    if (payload.contains("intent") && payload["intent"] == "effect_batch") {
        auto batch = read_led_batch(payload);
        return batch ? std::string("<ok>") : batch.error().display();
    }
    auto request = read_led_request(payload);
    return request ? std::string("<ok>") : request.error().display();
}

// Where a payload has two faults, the expected text names the one that is checked first: a batch
// with neither gpuIndices nor effect is refused for gpuIndices.
TEST(LedRequests, RefusalsInOrder) {
    json::Value too_many = json::Value::array();
    // Gives the 33 values 0 to 32, one more than the limit of 32. They are all different, so the
    // row cannot be refused for duplicates instead.
    for (int i = 0; i < 33; ++i) too_many.push_back(i);
    json::Value many_colors = json::Value::array();
    struct Case {
        json::Value payload;
        std::string text;
    };
    // Number type matters as well as value: 1.0 and 50.0 are refused although they are whole.
    // 4294967296 is 2^32, one past the largest 32-bit unsigned index. A null direction counts as
    // not given, while a null speed is refused. A top-level color is accepted in a batch but
    // refused for a single card. Index 9 passes because the reader gets only the payload and has
    // no card list to compare with.
    const std::vector<Case> cases{
        {{{"intent", "effect_batch"}}, "bad payload: missing or invalid gpuIndices"},
        {{{"intent", "effect_batch"}, {"gpuIndices", json::Value::array()}},
         "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
        {{{"intent", "effect_batch"}, {"gpuIndices", too_many}}, "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
        {{{"intent", "effect_batch"}, {"gpuIndices", {3, 3}}}, "bad payload: gpuIndices must not contain duplicates"},
        {{{"intent", "effect_batch"}, {"gpuIndices", {1.0}}}, "bad payload: invalid GPU index in gpuIndices"},
        {{{"intent", "effect_batch"}, {"gpuIndices", {-1}}}, "bad payload: invalid GPU index in gpuIndices"},
        {{{"intent", "effect_batch"}, {"gpuIndices", {1}}}, "bad payload: missing or invalid effect"},
        {{{"intent", "effect_batch"}, {"gpuIndices", {1}}, {"effect", "static"}, {"color", "ff0000"}}, "<ok>"},
        {{{"intent", "locate"}, {"gpuIndex", 4294967296ULL}}, "bad payload: missing or invalid gpuIndex"},
        {{{"intent", "locate"}, {"gpuIndex", 1.5}}, "bad payload: missing or invalid gpuIndex"},
        {{{"gpuIndex", 0}}, "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got None"},
        {{{"gpuIndex", 0}, {"intent", "blink"}},
         "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got Some(\"blink\")"},
        {{{"gpuIndex", 0}, {"intent", 7}}, "bad payload: intent must be \"locate\", \"clear\" or \"effect\", got None"},
        {{{"gpuIndex", 0}, {"intent", "locate"}, {"color", "ffffff"}},
         "bad payload: locate color is fixed to static 80%-white"},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"color", "ffffff"}},
         "bad payload: locate color is fixed to static 80%-white"},
        {{{"gpuIndex", 0}, {"intent", "locate"}, {"restoreEffect", "static"}}, "bad payload: missing or invalid effect"},
        {{{"gpuIndex", 0}, {"intent", "clear"}, {"restoreEffect", {{"effect", "static"}}}},
         "bad payload: restoreEffect is only valid for locate"},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", ""}}, "bad payload: missing or invalid effect"},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", {"#ff0000"}}},
         "bad payload: invalid color: expected 6 hex digits without '#', got \"#ff0000\""},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"colors", {1}}},
         "bad payload: effect colors must be hex strings"},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"direction", "up"}},
         "bad payload: direction must be \"left\" or \"right\", got \"up\""},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"speed", nullptr}},
         "bad payload: speed must be an integer from 0 to 100"},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"speed", 50.0}},
         "bad payload: speed must be an integer from 0 to 100"},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"brightness", 101}},
         "bad payload: brightness must be an integer from 0 to 100"},
        {{{"gpuIndex", 0}, {"intent", "effect"}, {"effect", "static"}, {"speed", 100}, {"direction", nullptr}}, "<ok>"},
        {{{"gpuIndex", 9}, {"intent", "clear"}}, "<ok>"},
    };
    for (const Case& test : cases) {
        // Several rows expect the same text, so the payload is what tells a failing row apart.
        SCOPED_TRACE(json::dump(test.payload));
        EXPECT_EQ(refusal_of(test.payload), test.text);
    }
}

TEST(LedRequests, EffectFieldsAreRead) {
    // For locate the effect sits nested under restoreEffect, and it is read with the same members
    // as a directly requested effect. Brightness is left out on purpose.
    const auto request = read_led_request({{"gpuIndex", 2},
                                           {"intent", "locate"},
                                           {"restoreEffect",
                                            {{"effect", "breathing"},
                                             {"colors", {"FF8000", "00ff00"}},
                                             {"speed", 40},
                                             {"direction", "right"}}}});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->gpu_index, 2u);
    ASSERT_TRUE(request->restore_effect);
    // FF8000 splits into FF, 80 and 00, and upper and lower case digits are both read. The nullopt
    // between 40 and Right is the brightness that the payload did not give.
    EXPECT_EQ(*request->restore_effect,
              (LedEffectRequest{"breathing", {{0xFF, 0x80, 0}, {0, 0xFF, 0}}, 40, std::nullopt, LedDirection::Right}));
    // A single colour text instead of a list reads as no colours.
    const auto single = parse_led_effect({{"effect", "static"}, {"colors", "ff0000"}});
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->colors.empty());
}

TEST(LedRequests, ValidationAgainstDescriptors) {
    // static takes exactly one colour and neither speed nor direction. wave takes one to three
    // colours and needs both speed and brightness. many allows 255 colours, which the capping
    // check below relies on.
    const std::vector<EffectDescriptor> effects{
        effect_descriptor("static", "Static", 1),
        {"wave", "Wave", 1, 3, true, true, false},
        {"many", "Many", 1, 255, false, false, false},
    };
    struct Case {
        LedEffectRequest request;
        std::string error;
    };
    // Members left off the end of a request are unset. The rows about parameters all give one
    // colour, a valid count for their effect, so only the missing or unwanted parameter can be the
    // reason for the refusal.
    const std::vector<Case> cases{
        {{"meteor"}, "unsupported: unknown RGB effect \"meteor\""},
        {{"static"}, "unsupported: effect \"static\" expects 1..=1 colors, got 0"},
        {{"wave", {{1, 1, 1}}, std::nullopt, 50}, "unsupported: effect \"wave\" requires parameter speed"},
        {{"wave", {{1, 1, 1}}, 50, std::nullopt}, "unsupported: effect \"wave\" requires parameter brightness"},
        {{"static", {{1, 1, 1}}, 50}, "unsupported: effect \"static\" does not accept parameter speed"},
        {{"static", {{1, 1, 1}}, std::nullopt, std::nullopt, LedDirection::Left},
         "unsupported: effect \"static\" does not accept parameter direction"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.error);
        const auto validated = validate_led_effect(test.request, effects);
        // Must stop the test when a request is accepted, because the next line reads an error that
        // would not exist.
        ASSERT_FALSE(validated);
        EXPECT_EQ(validated.error().display(), test.error);
    }
    const auto wave = validate_led_effect({"wave", {{1, 1, 1}, {2, 2, 2}}, 10, 20}, effects);
    ASSERT_TRUE(wave);
    // The form name is built from the parameters the effect takes, so direction, which wave does
    // not take, is absent from it.
    EXPECT_EQ(wave->form_name(), "speed+brightness");
    EXPECT_EQ(wave->colors.size(), 2u);

    // 300 colours pass a 255-colour effect, but only 255 reach the controller.
    LedEffectRequest many{"many", std::vector<Rgb>(300, Rgb{1, 2, 3})};
    // Too many colours are cut here, not refused, unlike too few: static with none fails in the
    // table above.
    const auto capped = validate_led_effect(many, effects);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->colors.size(), 255u);
}

TEST(LedRequests, CardIdentityFromInventory) {
    gpu::GpuInfo card;
    card.index = 3;
    card.name = "  NVIDIA RTX 4090 ";
    card.vendor = "NVIDIA";
    card.pci_bus_id = "00000000:0A:00.0";
    card.gpu_uuid = "GPU-ABC";
    card.gpu_uuid_kind = "physical";
    card.parent_gpu_uuid = "GPU-PARENT";
    // The identity is normalised: the eight-digit PCI domain 00000000 is shortened to 0000, outer
    // spaces are trimmed from the name, and all four texts become lower case. With the kind
    // "physical" the card's own UUID is used and the parent's is ignored.
    auto identity = led_identity_from_gpu(card);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (LedGpuIdentity{"0000:0a:00.0", "nvidia rtx 4090", "nvidia", "gpu-abc"}));

    // A "mig" record is identified by its parent's UUID instead of its own.
    card.gpu_uuid_kind = "mig";
    EXPECT_EQ(led_uuid_from_gpu(card), "gpu-parent");
    // The kind is compared with its case, so "MIG" is not taken as "mig" and the card's own UUID
    // is used again.
    card.gpu_uuid_kind = "MIG";
    EXPECT_EQ(led_uuid_from_gpu(card), "gpu-abc");
    // A UUID of spaces counts as absent, and the parent's UUID, still set, does not step in for
    // it.
    card.gpu_uuid = "   ";
    EXPECT_EQ(led_uuid_from_gpu(card), std::nullopt);
    // Without a readable PCI address there is no identity at all, even though name and vendor are
    // still filled in.
    card.pci_bus_id = "not-a-bus";
    EXPECT_EQ(led_identity_from_gpu(card), std::nullopt);
}

}  // namespace
}  // namespace tamber_worker::lighting
