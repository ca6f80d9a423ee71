// Linked into a second daemon of the AddressSanitizer build only: a real heap block that nothing
// points at from the start, so the leak check the daemon runs at its exit has something to report.
// It shows that a clean tear-down is a leak check that ran and found nothing, not one that never ran.
#include <cstdlib>

#include <pthread.h>
#include <sys/mman.h>

namespace {

void* leakOnce(void*) {
  char* volatile block = static_cast<char*>(std::malloc(4242));
  block[0] = 1;
  return nullptr;
}

struct leakAtStart {
  leakAtStart() {
    // On a thread of its own, on a stack that is unmapped once the thread ends: no stale copy of
    // the pointer is left for the check to find. A stack of the C library's would be kept for
    // the next thread, which may then carry the old pointer in a frame the check reads.
    constexpr size_t stackSize = 1 << 20;
    void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) std::abort();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, stackSize);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, leakOnce, nullptr) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    ::munmap(stack, stackSize);
  }
} leak;

}  // namespace
