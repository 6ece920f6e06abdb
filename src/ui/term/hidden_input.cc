#include "ui/term/hidden_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace qvk::ui {
namespace {

// A signal handler cannot reach an object, so the one hidden input lives here.
struct State {
  int fd = -1;
  termios shown{};
  termios hidden{};
};
State state;

constexpr int caught[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
constexpr std::size_t count = std::size(caught);
struct sigaction previous[count];

std::size_t index_of(int sig) {
  std::size_t k = 0;
  while (k + 1 < count && caught[k] != sig) ++k;
  return k;
}

void restore_previous() {
  for (std::size_t k = 0; k < count; ++k) sigaction(caught[k], &previous[k], nullptr);
}

// Echo on again, then the signal as it would have been handled without us. A stop
// (Ctrl-Z) comes back here on fg: echo goes off again and the read goes on.
extern "C" void restore_and_raise(int sig) {
  int saved_errno = errno;
  std::size_t k = index_of(sig);
  tcsetattr(state.fd, TCSANOW, &state.shown);
  struct sigaction ours;
  sigaction(sig, &previous[k], &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(sig, &ours, nullptr);
  tcsetattr(state.fd, TCSANOW, &state.hidden);
  errno = saved_errno;
}

}  // namespace

HiddenInput::HiddenInput(int fd) {
  termios shown;
  if (!isatty(fd) || tcgetattr(fd, &shown) != 0) return;
  state.fd = fd;
  state.shown = shown;
  state.hidden = shown;
  state.hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);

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

HiddenInput::~HiddenInput() {
  if (!active_) return;
  tcsetattr(state.fd, TCSANOW, &state.shown);
  restore_previous();
}

}  // namespace qvk::ui
