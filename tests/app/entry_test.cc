// SPDX-License-Identifier: BSD-2-Clause
#include "app/entry.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app_fixture.h"

namespace qvk {
namespace {

using EntryTest = AppTest;

TEST_F(EntryTest, FailedSelfTestShowsOneOwnerlessBoxAndNoDialog) {
  EXPECT_EQ(run_keygen([] { return 0; }), 0);
  EXPECT_EQ(ui_.shown, std::vector<Shown>{Shown::box(nullptr, u"rsa_alive() failed.", u"QV-keygen", 16)});
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(EntryTest, SelfTestThenMainDialogUntilExit) {
  bool opened = false;
  ui_.on_dialog(IDD_MAIN, [&](ScriptedDialog& d) {
    opened = true;
    EXPECT_EQ(d.owner(), nullptr);
    EXPECT_EQ(d.caption(), u"QV-keygen");
    EXPECT_EQ(main_window, d.handle());
    EXPECT_EQ(log_report_window(), d.handle());
    EXPECT_TRUE(d.checked(IDC_GENERATE));
    EXPECT_FALSE(d.checked(IDC_CHANGE_PASSPHRASE));
    EXPECT_EQ(d.small_icon(), IDI_KEYGEN);
    EXPECT_EQ(d.text(IDC_IDENTITY), u"");  // a new user's settings name no folder
    EXPECT_EQ(d.press_escape(), 1);
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(d.result(), 0);
  });
  EXPECT_EQ(run_keygen(), 0);  // the real self-test
  EXPECT_TRUE(opened);
  EXPECT_TRUE(ui_.boxes().empty());
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

// A self-test that tells where it runs and takes a while to pass.
std::promise<std::thread::id> started_on;
std::atomic<bool> finished{false};

int slow_passing_test() {
  started_on.set_value(std::this_thread::get_id());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  finished = true;
  return 1;
}

int failing_test() { return 0; }

// Started when it is made, on a thread of its own, so that it runs while the toolkit
// starts; the main dialog opens only once it has passed.
TEST_F(EntryTest, SelfTestRunsOnItsOwnThreadAndTheDialogWaitsForIt) {
  started_on = {};
  finished = false;
  std::future<std::thread::id> where = started_on.get_future();
  SelfTest self_test(slow_passing_test);
  ASSERT_EQ(where.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "not started by itself";
  EXPECT_NE(where.get(), std::this_thread::get_id());

  bool finished_at_open = false;
  ui_.on_dialog(IDD_MAIN, [&](ScriptedDialog& d) {
    finished_at_open = finished;
    d.press_escape();
  });
  EXPECT_EQ(run_keygen(self_test), 0);
  EXPECT_TRUE(finished_at_open);
  EXPECT_TRUE(ui_.boxes().empty());
}

// The processors the self-test's thread may run on, as it found them.
std::promise<cpu_set_t> test_processors;

int test_telling_its_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  test_processors.set_value(set);
  return 1;
}

// The test's thread keeps off the processor of the thread that made it, where the process has
// another, so that the two never wait for each other's share of one.
TEST_F(EntryTest, SelfTestRunsOnAnotherProcessorWhereThereIsOne) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  if (cpus.size() < 2) GTEST_SKIP() << "one processor only";
  for (std::size_t allowed : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(allowed);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    for (std::size_t k = 0; k < allowed; ++k) CPU_SET(cpus[k], &mine);
    ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
    test_processors = {};
    std::future<cpu_set_t> seen = test_processors.get_future();
    {
      SelfTest self_test(test_telling_its_processors);
      EXPECT_EQ(self_test.result(), 1);
    }
    cpu_set_t its = seen.get();
    sched_setaffinity(0, sizeof all, &all);
    // With one processor it keeps it; with two, the one its maker was not on.
    EXPECT_EQ(CPU_COUNT(&its), 1);
    EXPECT_TRUE(CPU_ISSET(cpus[0], &its) || CPU_ISSET(cpus[1], &its));
  }
}

TEST_F(EntryTest, FailedSelfTestOnItsThreadShowsOnlyTheBox) {
  SelfTest self_test(failing_test);
  EXPECT_EQ(run_keygen(self_test), 0);
  EXPECT_EQ(ui_.shown, std::vector<Shown>{Shown::box(nullptr, u"rsa_alive() failed.", u"QV-keygen", 16)});
}

TEST_F(EntryTest, RealSelfTestOnItsThreadThenMainDialog) {
  SelfTest self_test;
  ui_.on_dialog(IDD_MAIN, [](ScriptedDialog& d) { d.press_escape(); });
  EXPECT_EQ(run_keygen(self_test), 0);
  EXPECT_EQ(self_test.result(), 1);
  EXPECT_TRUE(ui_.boxes().empty());
}

}  // namespace
}  // namespace qvk
