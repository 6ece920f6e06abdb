// SPDX-License-Identifier: BSD-2-Clause
#include "ui/term/hidden_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include "platform/files.h"

namespace qvk::ui {

void (*hidden_input_teardown_hook)() = nullptr;

namespace {

// A signal handler cannot reach an object, so the one hidden input lives here.
struct State {
  int fd = -1;
  int err = -1;
  std::string_view prompt;
  termios shown{};
  termios hidden{};
  // Echo is on for a stop, and stays on until the program is back in the foreground.
  volatile sig_atomic_t suspended = 0;
};
State state;

// Every signal that ends or stops the program and can be caught; SIGPIPE too, as a prompt
// written to a closed pipe must not end the program with echo off. The real-time signals
// are added when the list is first made.
constexpr int named[] = {SIGINT,  SIGQUIT,  SIGTERM,   SIGHUP,  SIGPIPE,   SIGALRM, SIGUSR1, SIGUSR2,
                         SIGXCPU, SIGXFSZ,  SIGPROF,   SIGVTALRM, SIGPOLL, SIGSTKFLT, SIGPWR, SIGTSTP,
                         SIGCONT, SIGABRT,  SIGSEGV,   SIGBUS,  SIGFPE,    SIGILL,  SIGTRAP, SIGSYS};
// A fault ends the program: echo on, then the default action, whatever handler was there.
constexpr int faults[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
int caught[NSIG];
std::size_t count = 0;
struct sigaction previous[NSIG];

void collect_signals() {
  if (count != 0) return;
  for (int sig : named) caught[count++] = sig;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && count < std::size(caught); ++sig) caught[count++] = sig;
}

bool is_fault(int sig) {
  for (int f : faults)
    if (f == sig) return true;
  return false;
}

// Room for the handler when the fault is an overflow of the stack.
alignas(16) char alternate_stack[1 << 16];
stack_t previous_stack{};
bool own_stack = false;

void restore_stack() {
  if (own_stack) sigaltstack(&previous_stack, nullptr);
  own_stack = false;
}

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (std::size_t k = 0; k < count; ++k) sigaddset(&set, caught[k]);
  return set;
}

void restore_previous() {
  for (std::size_t k = 0; k < count; ++k) sigaction(caught[k], &previous[caught[k]], nullptr);
}

// Echo off again and the prompt shown again, but only in the foreground: a program sent on
// in the background leaves the terminal to the shell until it is brought back.
void resume() {
  if (!state.suspended || tcgetpgrp(state.fd) != getpgrp()) return;
  tcsetattr(state.fd, TCSAFLUSH, &state.hidden);
  state.suspended = 0;
  write_all(state.err, state.prompt.data(), state.prompt.size());
}

// Echo on again, then the signal as it would have been handled without us. A stop
// (Ctrl-Z) comes back here when the program goes on.
extern "C" void restore_and_raise(int sig) {
  int saved_errno = errno;
  if (sig == SIGCONT) {
    resume();
    errno = saved_errno;
    return;
  }
  tcsetattr(state.fd, TCSANOW, &state.shown);
  state.suspended = 1;
  if (is_fault(sig)) {
    // Only async-signal-safe calls from here; returning from a fault would repeat it.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    sigaction(sig, &by_default, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    return;
  }
  // Ctrl-C and Ctrl-\ end the program at the end of a prompt: the shell's prompt goes on a
  // line of its own.
  if (sig == SIGINT || sig == SIGQUIT) write_all(state.err, "\n", 1);
  struct sigaction ours;
  sigaction(sig, &previous[sig], &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(sig, &ours, nullptr);
  if (sig == SIGTSTP) resume();
  else if (tcgetpgrp(state.fd) == getpgrp()) {
    // A handler of the caller's took the signal and the program goes on reading.
    tcsetattr(state.fd, TCSANOW, &state.hidden);
    state.suspended = 0;
  }
  errno = saved_errno;
}

}  // namespace

HiddenInput::HiddenInput(int fd, int err, std::string_view prompt) {
  termios shown;
  if (!isatty(fd) || tcgetattr(fd, &shown) != 0) return;
  state.fd = fd;
  state.err = err;
  state.prompt = prompt;
  state.shown = shown;
  state.hidden = shown;
  state.hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  state.suspended = 0;

  collect_signals();
  // An alternate stack unless the caller has one (a sanitizer does).
  stack_t ours_stack{};
  ours_stack.ss_sp = alternate_stack;
  ours_stack.ss_size = sizeof alternate_stack;
  own_stack = sigaltstack(nullptr, &previous_stack) == 0 && (previous_stack.ss_flags & SS_DISABLE) &&
              sigaltstack(&ours_stack, nullptr) == 0;

  struct sigaction ours {};
  ours.sa_handler = restore_and_raise;
  ours.sa_flags = SA_RESTART | SA_ONSTACK;
  sigfillset(&ours.sa_mask);
  for (std::size_t k = 0; k < count; ++k) {
    int sig = caught[k];
    sigaction(sig, nullptr, &previous[sig]);
    // A signal the caller ignores (nohup) stays ignored.
    if (previous[sig].sa_handler != SIG_IGN) sigaction(sig, &ours, nullptr);
  }
  // What was typed ahead was shown while echo was on: it goes.
  if (tcsetattr(fd, TCSAFLUSH, &state.hidden) != 0) {
    restore_previous();
    restore_stack();
    return;
  }
  active_ = true;
}

// The handlers go first, with the signals held back: one that comes meanwhile is taken as
// it would be without us once echo is on, never by a handler that turns echo off again.
HiddenInput::~HiddenInput() {
  if (!active_) return;
  sigset_t held = caught_set(), before;
  sigprocmask(SIG_BLOCK, &held, &before);
  restore_previous();
  if (hidden_input_teardown_hook != nullptr) hidden_input_teardown_hook();
  // Stopped and sent on in the background, the program left echo on, and the terminal is
  // the shell's meanwhile.
  if (!state.suspended) tcsetattr(state.fd, TCSANOW, &state.shown);
  state.fd = -1;
  restore_stack();
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace qvk::ui
