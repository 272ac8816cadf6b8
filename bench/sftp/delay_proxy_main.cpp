// The delay proxy as a program of its own, so that its buffers and threads never count in the
// memory or CPU of the client being measured.
// Usage: sftp_delay_proxy TARGET_PORT ONE_WAY_DELAY_MS [MAX_IN_FLIGHT_MIB]
// Prints the port it listens on (127.0.0.1) as one line, then relays until SIGTERM or SIGINT, or
// until its parent dies.
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "delay_proxy.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s TARGET_PORT ONE_WAY_DELAY_MS [MAX_IN_FLIGHT_MIB]\n", argv[0]);
    return 2;
  }
  long port = std::strtol(argv[1], nullptr, 10);
  double delayMs = std::strtod(argv[2], nullptr);
  long maxMib = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 64;
  if (port <= 0 || port > 65535 || !(delayMs >= 0) || maxMib <= 0) {
    std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
    return 2;
  }

  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A bench that crashes must not leave the proxy behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  auto proxy = keldaro::bench::DelayProxy::start(
      {.targetPort = static_cast<uint16_t>(port),
       .oneWayDelay = std::chrono::microseconds(std::llround(delayMs * 1000)),
       .maxInFlight = static_cast<size_t>(maxMib) << 20});
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", (*proxy)->port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  return 0;
}
