#include "fuzz/support.h"

#include "platform/log.h"

// A fatal report ends the process with status 1, which libFuzzer takes for a clean
// exit; aborting instead makes every input that reaches log_fatal a crash.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvk::log_add_cleanup([](void*) { std::abort(); }, nullptr);
  return 0;
}
