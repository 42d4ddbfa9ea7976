/*
 * Keeps a virtual time at which the line is free. Bytes written push it forward, and the allowance
 * is the number of whole byte times it lags behind now.
 */
#include "sim/pacer.h"

#include <algorithm>
#include <limits>

namespace pbxsim {
namespace {
constexpr std::int64_t kCreditNs = 10'000'000;
}

Pacer::Pacer(int baud) : byte_ns_(baud > 0 ? 10'000'000'000LL / baud : 0) {}

// At 9600 baud a byte takes 1,041,666 ns, so 10 ms are worth 9 bytes.
void Pacer::Catch(std::int64_t now_ns) { free_at_ = std::max(free_at_, now_ns - kCreditNs); }

std::size_t Pacer::Allowance(std::int64_t now_ns) {
  if (byte_ns_ == 0) return std::numeric_limits<std::size_t>::max();
  Catch(now_ns);
  return now_ns > free_at_ ? static_cast<std::size_t>((now_ns - free_at_) / byte_ns_) : 0;
}

void Pacer::Spend(std::size_t bytes, std::int64_t now_ns) {
  if (byte_ns_ == 0) return;
  Catch(now_ns);
  free_at_ += static_cast<std::int64_t>(bytes) * byte_ns_;
}

std::int64_t Pacer::WaitNs(std::int64_t now_ns) const {
  if (byte_ns_ == 0) return 0;
  return std::max<std::int64_t>(0, free_at_ + byte_ns_ - now_ns);
}

}  // namespace pbxsim
