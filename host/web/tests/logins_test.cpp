// The back-off's bookkeeping on its own (the steps and the counts over
// HTTP are in console_test.cpp).
#include <gtest/gtest.h>

#include "host/web/logins.h"
#include "testkit/fake_clock.h"

namespace pbxhost::web {
namespace {

// A flood of made-up names and addresses cannot push out the count of an
// account under attack: the smallest counts go first.
TEST(LoginBackOffTest, AFloodOfNamesKeepsTheLargestCounts) {
  testing::FakeClock clock;
  BackOffRules rules;
  rules.most_counts = 4;
  LoginBackOff back_off(clock, rules);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back_off.Admit("anna", "192.0.2." + std::to_string(i)), 0);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(back_off.Admit("made-up-" + std::to_string(i), "198.51.100." + std::to_string(i)), 0);
  }
  EXPECT_EQ(back_off.Admit("anna", "203.0.113.1"), 1);
  // A name as long as a form allows counts by its start.
  const std::string long_name(4000, 'x');
  for (int i = 0; i < 5; ++i) back_off.Admit(long_name + std::to_string(i), "203.0.113.2");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(back_off.Admit(long_name, "203.0.113.3"), 0);
  EXPECT_EQ(back_off.Admit(long_name + "y", "203.0.113.4"), 2);
}

}  // namespace
}  // namespace pbxhost::web
