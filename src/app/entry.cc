// SPDX-License-Identifier: BSD-2-Clause
#include "app/entry.h"

#include <sched.h>

#include <system_error>

#include "app/dialogs.h"
#include "app/resources.h"
#include "app/texts.h"

namespace qvk {
namespace {

// Opens the main dialog if the self-test passed, else shows an error box, and returns 0 either
// way; run_keygen gets the test's result first, so no window opens before it is known.
int start(bool self_test_passed) {
  if (!self_test_passed) {
    ui::backend().message_box(nullptr, texts::rsa_alive_failed, texts::caption, ui::MB_ICONERROR);
    return 0;
  }
  ui::backend().dialog_box(main_dialog_template(), nullptr, main_dialog_proc);
  return 0;
}

// The test's thread keeps off the processor of the thread that started it, where the process
// may use another: the scheduler often puts a new thread beside its parent, and the start then
// waits for the test's share of that processor.
void keep_off(int cpu) {
  cpu_set_t allowed;
  if (cpu < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  if (!CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2) return;
  CPU_CLR(cpu, &allowed);
  sched_setaffinity(0, sizeof allowed, &allowed);
}

}  // namespace

SelfTest::SelfTest(int (*test)()) : test_(test) {
  try {
    running_ = std::async(std::launch::async, [test, cpu = sched_getcpu()] {
      keep_off(cpu);
      return test();
    });
  } catch (const std::system_error&) {
    // No thread to be had: result() runs the test itself.
  }
}

SelfTest::~SelfTest() {
  if (running_.valid()) running_.wait();
}

int SelfTest::result() {
  // A future gives its value only once, so result_ keeps it for later calls.
  if (!result_) result_ = running_.valid() ? running_.get() : test_();
  return *result_;
}

int run_keygen(SelfTest& self_test) { return start(self_test.result() != 0); }

int run_keygen(int (*self_test)()) { return start(self_test() != 0); }

}  // namespace qvk
