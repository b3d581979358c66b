#pragma once

namespace tavlo::test {

// In the thread sanitizer's run: starts every thread Qt's global pool may run and has the
// sanitizer leave their memory accesses unwatched, and keeps them for the program's life.
// Qt's pool runs Qt's own work only (the raster engine draws and scales there), handed over
// and booked under Qt's futex-based locks the sanitizer cannot see, in code that leaves no
// name of its own in a report; our queues run on threads of our own, still watched. Elsewhere
// it does nothing.
void leaveQtPoolThreadsUnwatched();

}  // namespace tavlo::test
