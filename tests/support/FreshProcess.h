// Runs one googletest case in a fresh process of the same test program.
//
// Some cases need process-wide state that only a new process has: values read once per
// process, once-flags, registrations that cannot be undone. Such a case opens with
//
//   if (!test::inFreshProcess()) return;
//
// In the program's own process the call starts this program again, filtered to the current
// case, waits for it, records a failure when it does not pass, and answers false, so the body
// is skipped there. Inside that child it answers true and the body runs. The child's output
// goes to the same stdout and stderr. Call it from the test thread only, before the case
// changes anything.
#pragma once

#include <chrono>
#include <optional>

namespace libtessel::test {

bool inFreshProcess();
// The same, with the child killed and the case failed when it has not ended by `deadline`.
bool inFreshProcess(std::chrono::milliseconds deadline);

}  // namespace libtessel::test
