// The merged reader against a plain reference model over many seeded random scenarios, in
// shards that ctest runs side by side (the sanitizers make each seed slow).
// TALVERO_MODEL_SEED=N replays one seed; TALVERO_MODEL_SEEDS=N sets how many are run.

#include <cstdlib>

#include "board_fixture.h"
#include "merge_model.h"

namespace {

constexpr uint64_t kShards = 4;

uint64_t env_or(const char *name, uint64_t fallback) {
  const char *v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 0) : fallback;
}

class MergeShard : public OpenBoard, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(MergeShard, MatchesTheModelOverRandomScenarios) {
  // Shard k takes every kShards-th seed from the k-th on.
  uint64_t first = 1, count = env_or("TALVERO_MODEL_SEEDS", 100000);
  if (std::getenv("TALVERO_MODEL_SEED")) first = env_or("TALVERO_MODEL_SEED", 1), count = 1;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    if ((seed - 1) % kShards != GetParam()) continue;
    const std::string diff = model::run(model::random_scenario(seed));
    if (!diff.empty()) {
      ADD_FAILURE() << "seed " << seed << " (replay with TALVERO_MODEL_SEED=" << seed
                    << "): " << diff;
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, MergeShard, ::testing::Range<uint64_t>(0, kShards));

// The model itself, on the cases whose answer is known by hand.
TEST(MergeModel, KnownOrders) {
  model::Scenario s;
  s.stream[0] = {{1, 0xFFFFFFF0u, 1}, {0, 0, 0}, {1, 30, 3}};
  s.stream[1] = {{-4, 0x10u, 2}, {1, 30, 4}};
  model::Model m(s);
  std::vector<std::pair<int, USIGN32>> order;
  while (!m.done()) {
    const auto st = m.step();
    if (st.delivered) order.push_back({st.can, st.delivered->ident});
  }
  EXPECT_EQ(order, (std::vector<std::pair<int, USIGN32>>{{1, 1}, {2, 2}, {1, 3}, {2, 4}}));
}

}  // namespace
