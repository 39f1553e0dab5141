/*
 * Checks the record of which GPUs are held by which workload. Lists of ids are first reduced to
 * 32-bit indices, then stored under a workload's name. A released claim keeps its GPUs occupied
 * for a grace period before it is dropped, and reconciliation with the containers ends or proposes
 * claims. Time comes from a clock the tests move by hand, except in the last test, which uses the
 * claims shared by the whole process.
 */
#include "engine/gpu_claims.hpp"

#include <gtest/gtest.h>

namespace tamber_worker::engine {
namespace {

using namespace std::chrono_literals;

// The function returned by clock() reads `now` through this object, so the object must stay in
// place and outlive the GpuClaims that uses it.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1h};
    GpuClaims::Clock clock() {
        return [this] { return now; };
    }
};

TEST(GpuListText, ReadsTrimmedPiecesAndSkipsTheRest) {
    const struct {
        const char* text;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"0, ,2,x", {0, 2}},
        {"", {}},
        {" 3 ,3", {3, 3}},
        {"+1,-1,4294967295,4294967296", {1, 4294967295u}},
        {"1 2,\u00a05", {5}},
    };
    // A piece counts only as a whole: "1 2" is skipped, not read as 1. Duplicates and order are
    // kept, a plus sign is accepted, and the no-break space before 5 is trimmed.
    for (const auto& c : cases) EXPECT_EQ(parse_gpu_list_text(c.text), c.expected) << c.text;
}

TEST(GpuClaimIndices, SkipsIdsBeyondThirtyTwoBitsInsteadOfCuttingThem) {
    // Cut to 32 bits, the second id would become 1 and claim a GPU nobody asked for. The text form
    // keeps all its digits.
    const std::vector<std::uint64_t> ids{1, (1ull << 32) + 1, 0, 1};
    EXPECT_EQ(gpu_claim_indices(ids), (std::vector<std::uint32_t>{1, 0, 1}));
    EXPECT_EQ(gpu_ids_to_texts(ids), (std::vector<std::string>{"1", "4294967297", "0", "1"}));
}

TEST(GpuClaims, ReleasedClaimsCountForTheGracePeriodThenAreDropped) {
    ManualClock clock;
    GpuClaims claims(clock.clock());
    claims.insert("a", {0, 1, 1}, true);
    claims.insert("b", {3}, false);
    EXPECT_EQ(claims.claimed(), (std::set<std::uint32_t>{0, 1, 3}));

    claims.release("a");
    const auto first_release = clock.now;
    clock.now += 30s;
    claims.release("a");  // the first release time stays
    claims.release("unknown");
    // Had the second release restarted the period, the claim would last until 90 seconds instead
    // of 60.
    EXPECT_EQ(claims.claims().at("a").released_at, first_release);
    clock.now += 30s;
    // Exactly 60 seconds after the release the claim still counts; one millisecond later it does
    // not.
    EXPECT_EQ(claims.claimed(), (std::set<std::uint32_t>{0, 1, 3}));
    clock.now += 1ms;
    EXPECT_EQ(claims.claimed(), (std::set<std::uint32_t>{3}));
    EXPECT_FALSE(claims.claims().contains("a"));
}

TEST(GpuClaims, ReinsertingARestartedWorkloadClearsItsRelease) {
    ManualClock clock;
    GpuClaims claims(clock.clock());
    claims.insert("p", {2}, true);
    claims.release("p");
    // Inserting under the same name replaces the indices and clears the release time, so ten
    // minutes later both GPUs are still claimed.
    claims.insert("p", {2, 4}, true);
    clock.now += 10min;
    EXPECT_EQ(claims.claimed(), (std::set<std::uint32_t>{2, 4}));
}

TEST(GpuClaims, ReconciliationEndsOnlyContainerClaimsAndAdoptsOnlyUnknownContainers) {
    ManualClock clock;
    GpuClaims claims(clock.clock());
    claims.insert("process-1", {0}, true);
    claims.insert("running", {1}, false);
    claims.insert("gone", {2}, false);
    claims.insert("ended", {3}, false);
    claims.release("ended");
    const auto ended_at = clock.now;
    clock.now += std::chrono::seconds(5);
    // Reconciliation only returns the names to adopt. A claim for "new" appears once
    // record_container_claim is called.
    const auto candidates = claims.reconcile_containers({"running", "ended", "new"}, {"running", "ended", "new"});
    EXPECT_EQ(candidates, std::vector<std::string>{"new"}) << "an ended claim is never adopted again";
    const auto all = claims.claims();
    EXPECT_FALSE(all.at("process-1").released_at) << "a process workload's claim is not the containers' to end";
    EXPECT_FALSE(all.at("running").released_at);
    EXPECT_EQ(all.at("gone").released_at, clock.now);
    EXPECT_EQ(all.at("ended").released_at, ended_at) << "the first end time stays";

    claims.record_container_claim("new", {1, 0, 1});
    // The indices are stored sorted and without duplicates, and as a container's claim.
    EXPECT_EQ(claims.claims().at("new"), (GpuClaim{{0, 1}, std::nullopt, false}));
    claims.record_container_claim("nothing", {});
    EXPECT_FALSE(claims.claims().contains("nothing"));
}

TEST(GpuClaims, AnEmptyListTextLeavesAnExistingClaimAlone) {
    claim_gpus("process-test-claim", "1,2");
    // No piece of this text is an index, so the call changes nothing instead of replacing the
    // claim with an empty one.
    claim_gpus("process-test-claim", " , x");
    EXPECT_EQ(process_gpu_claims().claims().at("process-test-claim").gpu_indices, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(process_gpu_claims().claims().at("process-test-claim").process);
    release_gpus("process-test-claim");
    EXPECT_TRUE(process_gpu_claims().claims().at("process-test-claim").released_at);
    // These claims outlive the test, so its entry is removed for the tests that follow.
    process_gpu_claims().erase("process-test-claim");
    EXPECT_FALSE(process_gpu_claims().claims().contains("process-test-claim"));
}

}  // namespace
}  // namespace tamber_worker::engine
