// The scenarios the sweeps replay: the module's tables when they are built in
// (PBX_MODULE_SCENARIOS), and rows of the sweeps' own that reach what those
// need not show: noise on the line, failure codes inside the input, hostile
// request texts, sign-on texts that must stay out of the log.
#pragma once

#include <string>
#include <vector>

#include "tests/module/scenarios.h"

namespace pbx::sweeps {

// A 60-column call record: MMDDHHMM, a space, the duration HMMSS, a space,
// four columns of pulses, a space, the call type, 17 spaces, the dialled
// number padded to 16, a space, the extension right-aligned in 5.
std::string Record(const char* when, const char* duration, const char* pulses, char type,
                   const char* dialled, const char* extension);

const std::vector<testing::Scenario>& OwnScenarios();

// Every scenario to sweep of one mode (0 collection, 1 command).
std::vector<const testing::Scenario*> ScenariosToSweep(int mode);

}  // namespace pbx::sweeps
