#include "signal_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "utils/thread.h"

namespace keldaro::updater {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the handler reports into. A handler can reach nothing else: it runs
// on whichever thread the kernel picks, the window library's own threads included (which start
// before main and so cannot have the signals blocked).
std::atomic<int> gSignalPipe = -1;

void onStopSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe.load(), &byte, 1);
  errno = saved;
}

void setDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace

Result<std::unique_ptr<SignalStop>> SignalStop::start(std::function<void(int)> onSignal) {
  std::unique_ptr<SignalStop> s(new SignalStop());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(fmt::format("pipe2: {}", std::strerror(errno)));
  s->readEnd_ = fds[0];
  s->writeEnd_ = fds[1];
  auto waiter = utils::startThread<std::jthread>(
      "update-signals", [fd = s->readEnd_, stop = s->stop_.get_token(), onSignal = std::move(onSignal)] {
        // Short waits, so that the destructor's stop request is seen without a signal of its own.
        while (!stop.stop_requested()) {
          pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
          if (::poll(&p, 1, 200) <= 0) continue;
          unsigned char byte = 0;
          while (::read(fd, &byte, 1) == 1) onSignal(byte);
        }
      });
  if (!waiter) return fail(std::move(waiter.error()));
  s->waiter_ = std::move(*waiter);
  gSignalPipe = s->writeEnd_;
  setDisposition(onStopSignal);
  return s;
}

SignalStop::~SignalStop() {
  setDisposition(SIG_DFL);
  gSignalPipe = -1;
  stop_.request_stop();
  if (waiter_.joinable()) waiter_.join();
  for (int fd : {readEnd_, writeEnd_})
    if (fd >= 0) ::close(fd);
}

}  // namespace keldaro::updater
