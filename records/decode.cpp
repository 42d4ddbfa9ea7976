#include "records/decode.h"

namespace pbx {

// Placeholder until the decoder lands; the framing calls it with its final
// signature.
void DecodeCallRecord(const DriverContext&, Platform&, char*) {}
void TrimLeft(char*) {}
void TrimRight(char*) {}

}  // namespace pbx
