// The call-record line as the framing leaves it for the decoder and the
// trace: at most 60 characters in a 64-byte buffer, every position after
// the line 0; a full record has exactly 60 and a 0 at position 60.
#pragma once

namespace pbx {

constexpr int kRecordLength = 60;
constexpr int kLineBufferSize = 64;

}  // namespace pbx
