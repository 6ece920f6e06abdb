// SPDX-License-Identifier: BSD-2-Clause
// Start-up to the main dialog, against a minimal Qt program that opens an empty dialog.
// Each iteration starts a fresh process (this program itself, in a child mode) under the
// offscreen platform; the child ends as soon as its first modal dialog is visible.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/entry.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "ui/qt/qt_backend.h"

extern char** environ;

namespace {

// Polls from the event loop: the first modal dialog on screen ends the process.
void end_when_a_dialog_shows() {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget(); w && w->isVisible()) std::_Exit(0);
  });
  poll->start(0);
}

std::filesystem::path bench_folder() { return std::filesystem::temp_directory_path() / "qvk-startup-bench"; }

// As the program's main does: the self-test first, on its own thread, then the toolkit. The
// settings file is the one in config_home.
int child_tool(int argc, char** argv, int (*test)(), const char* config_home = "config") {
  qvk::protect_process();
  qvk::SelfTest self_test(test);
  auto backend = qvk::ui::make_qt_backend(argc, argv);
  qvk::ui::set_backend(backend.get());
  qvk::settings_set_config_home((bench_folder() / config_home).string());
  qvk::settings_set_program_path((bench_folder() / "qv-keygen").string());
  end_when_a_dialog_shows();
  return qvk::run_keygen(self_test);
}

int passes() { return 1; }

int child_minimal(int argc, char** argv, bool with_text) {
  QApplication app(argc, argv);
  QDialog dialog;
  // One line of text makes Qt read the font configuration, as every dialog with text must.
  if (with_text) new QLabel(QStringLiteral("Identity file:"), &dialog);
  end_when_a_dialog_shows();
  return dialog.exec();
}

void start(benchmark::State& state, const char* mode) {
  char self[] = "/proc/self/exe";
  char* args[] = {self, const_cast<char*>(mode), nullptr};
  for (auto _ : state) {
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("child did not reach its dialog");
      return;
    }
  }
}

void BM_StartMinimalQtDialog(benchmark::State& state) { start(state, "--child-minimal"); }
void BM_StartMinimalQtDialogWithText(benchmark::State& state) { start(state, "--child-minimal-text"); }
void BM_StartToolToMainDialog(benchmark::State& state) { start(state, "--child-tool"); }
// The same without the key generation of the self-test: what the dialog itself costs.
void BM_StartToolWithoutSelfTest(benchmark::State& state) { start(state, "--child-tool-no-self-test"); }
// The whole start with a settings file of 500 MB, which is left as it is and not read.
void BM_StartToolWith500MBSettingsFile(benchmark::State& state) { start(state, "--child-tool-large-settings"); }

BENCHMARK(BM_StartMinimalQtDialog)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartMinimalQtDialogWithText)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartToolToMainDialog)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartToolWithoutSelfTest)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StartToolWith500MBSettingsFile)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child-tool") == 0) return child_tool(argc, argv, qvk::rsa_alive);
  if (argc > 1 && std::strcmp(argv[1], "--child-tool-no-self-test") == 0) return child_tool(argc, argv, passes);
  if (argc > 1 && std::strcmp(argv[1], "--child-tool-large-settings") == 0)
    return child_tool(argc, argv, qvk::rsa_alive, "large");
  if (argc > 1 && std::strcmp(argv[1], "--child-minimal") == 0) return child_minimal(argc, argv, false);
  if (argc > 1 && std::strcmp(argv[1], "--child-minimal-text") == 0) return child_minimal(argc, argv, true);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // 500 MB of comment lines, written out: a file read line by line would take its time.
  std::filesystem::create_directories(bench_folder() / "large" / "Quorvane");
  {
    std::ofstream large(bench_folder() / "large" / "Quorvane" / "Quorvane.ini", std::ios::binary);
    std::string lines;
    for (int k = 0; k < 10000; ++k) lines += "# " + std::string(97, 'x') + "\n";
    for (int k = 0; k < 500; ++k) large << lines;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_folder());
  return 0;
}
