// Linked into a second daemon of the AddressSanitizer build only: a real heap block that nothing
// points at from the start, so the leak check the daemon runs at its exit has something to report.
// It shows that a clean tear-down is a leak check that ran and found nothing, not one that never ran.
#include <cstdlib>
#include <thread>

namespace {

struct leakAtStart {
  leakAtStart() {
    // On a thread of its own, whose stack is gone once it ends: no stale copy of the pointer is left
    // for the check to find.
    std::thread([] {
      char* volatile block = static_cast<char*>(std::malloc(4242));
      block[0] = 1;
    }).join();
  }
} leak;

}  // namespace
