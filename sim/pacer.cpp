#include "sim/pacer.h"

#include <algorithm>
#include <limits>

namespace pbxsim {
namespace {
constexpr std::int64_t kCreditNs = 10'000'000;
}

Pacer::Pacer(int baud) : byteNs_(baud > 0 ? 10'000'000'000LL / baud : 0) {}

void Pacer::Catch(std::int64_t nowNs) { freeAt_ = std::max(freeAt_, nowNs - kCreditNs); }

std::size_t Pacer::Allowance(std::int64_t nowNs) {
  if (byteNs_ == 0) return std::numeric_limits<std::size_t>::max();
  Catch(nowNs);
  return nowNs > freeAt_ ? static_cast<std::size_t>((nowNs - freeAt_) / byteNs_) : 0;
}

void Pacer::Spend(std::size_t bytes, std::int64_t nowNs) {
  if (byteNs_ == 0) return;
  Catch(nowNs);
  freeAt_ += static_cast<std::int64_t>(bytes) * byteNs_;
}

std::int64_t Pacer::WaitNs(std::int64_t nowNs) const {
  if (byteNs_ == 0) return 0;
  return std::max<std::int64_t>(0, freeAt_ + byteNs_ - nowNs);
}

}  // namespace pbxsim
