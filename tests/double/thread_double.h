// A stand-in for the framework's thread launcher: linked into a test, it lets the test
// have the system refuse new threads.
#pragma once

namespace thread_double {

// The next `count` thread starts fail as if the system refused a thread.
void RefuseNextThreads(int count);

} // namespace thread_double
