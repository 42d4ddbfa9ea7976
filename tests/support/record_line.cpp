/*
 * Gives text fields a width and a precision, so short ones are padded and long ones cut.
 */
#include "tests/support/record_line.h"

#include <cstdio>

namespace pbx::testing {

std::string RecordLine(const char* when, const char* duration, const char* pulses, char type,
                       const char* dialled, const char* extension) {
  // Room for the 60 columns and the terminator.
  char line[64];
  std::snprintf(line, sizeof line, "%-8.8s %-5.5s %-4.4s %c%17s%-16.16s %5.5s", when, duration,
                pulses, type, "", dialled, extension);
  return line;
}

}  // namespace pbx::testing
