/*
 * Carries a signal out of its handler into the event loop through a pipe. OnSignal records the
 * request and writes a byte, which wakes the notifier, whose slot calls onStop_. The pipe is
 * global because a handler gets no object, and gPipe[0] >= 0 marks it as taken.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "intake/stop.h"

namespace window {
namespace {

int gPipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT};

void OnSignal(int signalNumber) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  intake::RequestStop(signalNumber);
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
  [[maybe_unused]] ssize_t ignored = ::write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop, QObject* parent)
    : QObject(parent), onStop_(std::move(onStop)) {
  if (gPipe[0] >= 0) throw std::logic_error("stop signals are already handled");
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("cannot make the stop pipe: ") + std::strerror(errno));
  notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Empties the pipe, or the notifier would fire again; O_NONBLOCK ends the loop instead of
    // blocking.
    while (::read(gPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (intake::StopRequested()) onStop_();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int s : kSignals) sigaction(s, &action, nullptr);
}

StopSignals::~StopSignals() {
  // Handlers go first, so none writes to a closed pipe.
  for (int s : kSignals) std::signal(s, SIG_DFL);
  delete notifier_;
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

}  // namespace window
