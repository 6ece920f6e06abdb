// SPDX-License-Identifier: BSD-2-Clause
#include "ui/term/hidden_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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
// written to a closed pipe must not end the program with echo off.
constexpr int caught[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,    SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                          SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGTSTP, SIGCONT};
constexpr std::size_t count = std::size(caught);
struct sigaction previous[count];

std::size_t index_of(int sig) {
  std::size_t k = 0;
  while (k + 1 < count && caught[k] != sig) ++k;
  return k;
}

sigset_t caught_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : caught) sigaddset(&set, sig);
  return set;
}

void restore_previous() {
  for (std::size_t k = 0; k < count; ++k) sigaction(caught[k], &previous[k], nullptr);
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
  // Ctrl-C and Ctrl-\ end the program at the end of a prompt: the shell's prompt goes on a
  // line of its own.
  if (sig == SIGINT || sig == SIGQUIT) write_all(state.err, "\n", 1);
  std::size_t k = index_of(sig);
  struct sigaction ours;
  sigaction(sig, &previous[k], &ours);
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

  struct sigaction ours {};
  ours.sa_handler = restore_and_raise;
  ours.sa_flags = SA_RESTART;
  sigfillset(&ours.sa_mask);
  for (std::size_t k = 0; k < count; ++k) {
    sigaction(caught[k], nullptr, &previous[k]);
    // A signal the caller ignores (nohup) stays ignored.
    if (previous[k].sa_handler != SIG_IGN) sigaction(caught[k], &ours, nullptr);
  }
  // What was typed ahead was shown while echo was on: it goes.
  if (tcsetattr(fd, TCSAFLUSH, &state.hidden) != 0) {
    restore_previous();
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
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace qvk::ui
