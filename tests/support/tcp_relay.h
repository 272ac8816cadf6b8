#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace keldaro::test {

// A TCP relay on a free 127.0.0.1 port that forwards every connection it accepts to one loopback
// target, and can break the path on demand: cut connections, refuse new ones, swallow new ones,
// or freeze traffic while TCP stays up. Put it between a client and a real server (SshServer) to
// test how the client copes with a broken transport.
//
// Example:
//   auto server = SshServer::start();
//   auto relay = TcpRelay::start(server->host(), server->port());
//   ASSERT_TRUE(server && relay);
//   connect(relay->host(), relay->port(), ...);
//   relay->severAll();  // the client sees its connection reset
//
// Semantics of the controls, for the connections a relay has accepted:
// - A connection is forwarded iff it is not frozen (setFrozen) and not held (setBlackHole).
//   While not forwarded nothing moves and nothing is noticed: bytes and closes from either side
//   wait in the relay's sockets and are delivered, in order, once forwarding resumes. This is a
//   path that drops everything while both ends keep their TCP state.
// - The relay dials the target only when a connection is first forwarded; a target that refuses
//   or fails makes the relay reset the client.
// - Both ends closing their sending side ends a connection cleanly; an error on either side
//   resets the client and closes the target side.
//
// Thread safety: every method may be called from any thread, concurrently. The relay runs one
// accept thread while listening and one thread per connection; all are joined by the destructor,
// which never waits on the peers.
class TcpRelay {
 public:
  // Listens on 127.0.0.1 and relays to targetHost:targetPort, which must be a loopback IP literal
  // (127.0.0.0/8 or ::1). Fails the test with the reason and returns null on any error.
  static std::unique_ptr<TcpRelay> start(std::string targetHost, uint16_t targetPort);

  // Stops listening, resets every relayed client, closes the target sides and joins every thread.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }  // the same for the relay's whole life

  // Cuts every relayed connection: the client gets a reset (SO_LINGER 0), the target an EOF.
  // Returns once they are closed; the relay keeps listening. Connections accepted while it runs
  // may survive.
  void severAll();

  // Closes the listening socket: new dials are refused (ECONNREFUSED) once this returns, and
  // dials not yet accepted are reset. Relayed connections go on. Does nothing when not listening.
  void stopListening();
  // Listens on port() again. Fails the test with the reason and returns false when the port can't
  // be bound (another process may have taken it meanwhile); true when already listening.
  bool resumeListening();

  // While on, connections accepted from then on are held: accepted, but nothing is forwarded
  // either way, so a client's handshake hangs. Turning it off releases the held connections (their
  // waiting bytes go through as if the path had healed); connections accepted before it was
  // turned on are never affected.
  void setBlackHole(bool on);
  // While on, no connection is forwarded, whenever it was accepted. Once setFrozen(true) returns,
  // not a byte more moves until setFrozen(false).
  void setFrozen(bool on);

  size_t acceptedCount() const;  // connections accepted since start()
  size_t activeCount() const;    // connections accepted and not yet closed by the relay

  // Joins the threads of connections that have ended and closes their descriptors (otherwise
  // done at the next accept), for tests that count the process's descriptors.
  void reapFinished();

 private:
  struct Connection;
  struct Listener {
    int fd = -1;
    int wake = -1;  // eventfd that tells the accept thread to return
    std::thread thread;
  };
  enum class Outcome { Clean, Cut };
  struct State {
    bool cut;
    bool paused;
  };

  TcpRelay(std::string targetHost, uint16_t targetPort);
  bool listen();  // REQUIRES: listenMu_ held, not listening
  void acceptLoop(int listenFd, int wakeFd);
  void adopt(int clientFd);
  void serve(Connection& c);
  Outcome relay(Connection& c, int& upstream);
  bool dialTarget(Connection& c, int& upstream);
  State state(Connection& c);

  const std::string targetHost_;
  const uint16_t targetPort_;
  uint16_t port_ = 0;  // set by start() before the relay is handed out, constant after

  // Serialises stopListening/resumeListening/destruction. Order: before mu_. It is held while
  // joining the accept thread, which never takes it, so that a resume cannot bind the port before
  // a concurrent stop has closed it.
  std::mutex listenMu_;
  Listener listener_;  // guarded by listenMu_

  // Guards everything below and the flags in each Connection. Held only to read or flip state,
  // write wake-ups and wait on cv_: no socket I/O, no join.
  mutable std::mutex mu_;
  std::condition_variable cv_;  // a connection finished or saw a new epoch_
  std::list<std::unique_ptr<Connection>> conns_;
  bool blackHole_ = false;
  bool frozen_ = false;
  uint64_t epoch_ = 0;  // bumped by setFrozen; connections report the last one they acted on
  size_t accepted_ = 0;
};

}  // namespace keldaro::test
