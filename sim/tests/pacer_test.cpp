#include "sim/pacer.h"

#include <gtest/gtest.h>

namespace pbxsim {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(Pacer, CarriesTheLineSpeedAndNoBurstAfterIdle) {
  Pacer pacer(9600);  // 960 bytes a second
  std::int64_t now = 1000 * kMs;
  // A line idle for a second has only 10 ms of credit: 9 bytes.
  EXPECT_EQ(pacer.Allowance(now), 9u);
  size_t sent = 0;
  for (int step = 0; step < 1000; ++step, now += kMs) {  // one second, 1 ms at a time
    const size_t n = pacer.Allowance(now);
    pacer.Spend(n, now);
    sent += n;
  }
  EXPECT_GE(sent, 960u);
  EXPECT_LE(sent, 960u + 10u);
  pacer.Spend(pacer.Allowance(now), now);
  EXPECT_GT(pacer.WaitNs(now), 0);
  EXPECT_LE(pacer.WaitNs(now), 1'041'667);
}

TEST(Pacer, UnpacedAllowsEverything) {
  Pacer pacer(0);
  EXPECT_GT(pacer.Allowance(0), 1u << 30);
  pacer.Spend(1 << 20, 0);
  EXPECT_EQ(pacer.WaitNs(0), 0);
}

}  // namespace
}  // namespace pbxsim
