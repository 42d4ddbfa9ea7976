// Line-speed pacing: at N baud 8N1 a byte takes 10 bit times, so the line
// carries N/10 bytes a second. The pacer says how many bytes may go now; a
// line that stood idle gains at most 10 ms of credit, so output never comes
// faster than the line in any stretch worth measuring.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pbxsim {

class Pacer {
 public:
  explicit Pacer(int baud);  // 0 or less: unpaced

  // Bytes that may be written at steady time now_ns.
  std::size_t Allowance(std::int64_t now_ns);
  // Count bytes written at now_ns.
  void Spend(std::size_t bytes, std::int64_t now_ns);
  // Nanoseconds from now_ns until one more byte may go (0: now).
  std::int64_t WaitNs(std::int64_t now_ns) const;

 private:
  void Catch(std::int64_t now_ns);

  std::int64_t byte_ns_;      // 0: unpaced
  std::int64_t free_at_ = 0; // when the line has sent all that was spent
};

}  // namespace pbxsim
