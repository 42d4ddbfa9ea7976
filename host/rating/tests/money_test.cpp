/*
 * Checks money kept as whole millionths in a signed 64-bit count, and the SHA-256 digest used as a
 * tariff's fingerprint. Amounts start as decimal texts or raw counts, go through arithmetic or
 * rounding, and are compared as counts or printed text. The cases crowd the edges: the half cent,
 * both ends of the 64-bit range, and the lengths where hash padding spills into another block. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "host/rating/rating.h"

namespace pbxhost::rating {
namespace {

// Bad text records a failure without stopping the test and yields a default Money, so the calling
// expression still runs. An ASSERT macro would not compile here, because it returns void.
Money M(const char* text) {
  const std::optional<Money> m = Money::Parse(text);
  if (!m) ADD_FAILURE() << "not money: " << text;
  return m.value_or(Money());
}

TEST(MoneyTest, ParsesDecimalTextsExactly) {
  const struct {
    const char* text;
    int64_t micros;
    const char* printed;
  } kCases[] = {
      {"0", 0, "0.00"},
      {"3", 3'000'000, "3.00"},
      {"0.20", 200'000, "0.20"},
      {"0.2", 200'000, "0.20"},
      {"12.345", 12'345'000, "12.345"},
      {"0.0025", 2'500, "0.0025"},
      {"0.000001", 1, "0.000001"},  // the smallest amount
      {"-0.01", -10'000, "-0.01"},
      {"-0", 0, "0.00"},
      {"007.50", 7'500'000, "7.50"},
      {"9223372036854.775807", std::numeric_limits<int64_t>::max(), "9223372036854.775807"},
      {"-9223372036854.775807", -std::numeric_limits<int64_t>::max(), "-9223372036854.775807"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<Money> m = Money::Parse(c.text);
    // Leaves the test if parsing failed, since the next lines dereference m.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->micros(), c.micros);
    EXPECT_EQ(m->Text(), c.printed);
    EXPECT_EQ(Money::Parse(m->Text()), m);  // the printed form reads back
  }
}

TEST(MoneyTest, RefusesWhatIsNotAPlainDecimal) {
  for (const char* text : {"", "-", ".5", "5.", "+1", " 1", "1 ", "1,50", "1e3", "0x10", "1.2.3",
                           "0.0000001",                // a seventh decimal is not rounded away
                           "9223372036854.775808",     // one millionth past the largest
                           "99999999999999999999", "--1", "1-", "NaN", "inf"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Money::Parse(text).has_value());
  }
}

TEST(MoneyTest, PrintsTheSmallestAmountOfAll) {
  // The minimum has no positive counterpart in 64 bits, so its text cannot come from simply
  // negating the count.
  const Money lowest = Money::FromMicros(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(lowest.Text(), "-9223372036854.775808");
}

TEST(MoneyTest, RoundsToCentsHalfAwayFromZero) {
  const struct {
    const char* exact;
    const char* rounded;
  } kCases[] = {
      {"0.005", "0.01"},     // half a cent goes up
      {"0.015", "0.02"},     // as does every half, odd cent or even
      {"0.025", "0.03"},
      {"0.0049", "0.00"},
      {"0.004999", "0.00"},  // a millionth under the half
      {"0.0051", "0.01"},
      {"1.994999", "1.99"},
      {"1.995", "2.00"},     // into the next unit
      {"-0.005", "-0.01"},   // away from zero below zero as well
      {"-0.0049", "0.00"},
      {"-1.995", "-2.00"},
      {"2.50", "2.50"},      // whole cents stay
      {"0", "0.00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exact);
    // 1.995 is 1,995,000 millionths, 5,000 past 199 cents and so exactly half of a cent's 10,000:
    // it becomes 2.00. A result of zero prints without a sign, as -0.0049 shows.
    EXPECT_EQ(M(c.exact).RoundedToCents().Text(), c.rounded);
  }
}

TEST(MoneyTest, AddsAndMultipliesWithoutBinaryFractions) {
  EXPECT_EQ((M("0.1") + M("0.2")).Text(), "0.30");  // 0.30000000000000004 in binary
  EXPECT_EQ((M("0.35") * 3).Text(), "1.05");        // 1.0499999999999998 in binary
  EXPECT_EQ((M("0.0025") * 6).Text(), "0.015");
  EXPECT_EQ((M("0.30") - M("0.45")).Text(), "-0.15");
  Money sum;
  // Ten times 100,000 millionths is exactly 1,000,000; the same sum in doubles ends at
  // 0.9999999999999999.
  for (int i = 0; i < 10; ++i) sum += M("0.1");
  EXPECT_EQ(sum, M("1"));
  EXPECT_LT(M("0.19"), M("0.2"));
  EXPECT_EQ(M("0.20"), M("0.2"));
}

TEST(MoneyTest, OverflowThrowsInsteadOfWrapping) {
  const Money most = Money::FromMicros(std::numeric_limits<int64_t>::max());
  const Money least = Money::FromMicros(std::numeric_limits<int64_t>::min());
  EXPECT_THROW(most + M("0.000001"), MoneyOverflow);
  EXPECT_THROW(least - M("0.000001"), MoneyOverflow);
  // 10,000 millionths times a thousandth of the maximum is about ten times the maximum.
  EXPECT_THROW(M("0.01") * (std::numeric_limits<int64_t>::max() / 1000), MoneyOverflow);
  EXPECT_THROW(most.RoundedToCents(), MoneyOverflow);  // the next cent up does not fit
  EXPECT_EQ((most - most).Text(), "0.00");
  EXPECT_EQ((M("-0.01") * -3).Text(), "0.03");
}

// Padding adds a marker byte and an eight-byte length, so 56 bytes become 65 and need a second
// block. The 1000 bytes fill 15 blocks and leave 40, which still fit one block with their padding.
TEST(TariffFingerprintTest, IsTheSha256OfTheBytes) {
  const struct {
    std::string bytes;
    const char* digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padded block
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // exactly one block of 64 bytes
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(Sha256Hex(c.bytes), c.digest);
  }
}

}  // namespace
}  // namespace pbxhost::rating
