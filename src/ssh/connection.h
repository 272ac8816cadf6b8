#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ssh/private_key.h"
#include "utils/result.h"

struct ssh_session_struct;

namespace keldaro::ssh {

using Clock = std::chrono::steady_clock;

// Everything needed to dial and authenticate one connection.
struct DialOptions {
  std::string host;
  int port = 22;
  std::string user;
  std::chrono::seconds dialTimeout{0};  // TCP connect; 0: no limit
  std::chrono::seconds handshakeTimeout{30};  // each step of the handshake and authentication
  // How long a posted operation (a channel open, a request, a keep-alive, room in a full outgoing
  // queue) may go without progress before it fails with ErrorKind::Timeout; at least 1 ms.
  std::chrono::milliseconds operationTimeout{30000};
  std::shared_ptr<const PrivateKey> key;  // offered first when set
  std::string password;  // offered as password, then keyboard-interactive, when not empty
  std::filesystem::path knownHostsFile;  // trust on first use, a changed key is refused
};

// The algorithms the handshake settled on, as libssh names them ("aes256-gcm@openssh.com"; for
// an AEAD cipher the MAC is "aead-gcm" or "aead-poly1305").
struct Negotiated {
  std::string kex;
  std::string cipherOut, cipherIn;  // client to server, server to client
  std::string macOut, macIn;
};

// How a command or shell ended. Both empty: the channel closed without saying.
struct ExitInfo {
  std::optional<int> status;
  std::optional<std::string> signal;  // "KILL", "TERM", ...
  bool coreDumped = false;
  std::string message;
};

enum class Stream { Stdout = 0, Stderr = 1 };

class Connection;
struct ChannelState;

// One SSH channel (session or direct-tcpip). Thread-safe: one thread may read while others write
// or close. Closing or destroying it never blocks. Operations on a channel whose connection has
// ended fail with ErrorKind::ConnectionGone.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Requests, each waited for at most the connection's operation timeout.
  [[nodiscard]] Result<void> requestPty(const std::string& term, int cols, int rows);
  [[nodiscard]] Result<void> requestShell();
  [[nodiscard]] Result<void> exec(const std::string& command);
  [[nodiscard]] Result<void> changeWindowSize(int cols, int rows);
  // The same without waiting: the answer comes in the future (at once when the channel is
  // already closed or gone), and the activity hook runs once it is there. Writes queued after
  // the answer reach the remote side after the new size.
  [[nodiscard]] std::future<Result<void>> changeWindowSizeLater(int cols, int rows);
  [[nodiscard]] Result<void> requestSubsystem(const std::string& name);  // "sftp"

  // Queues `data` for the remote side. Waits while the channel's outgoing queue is full (a closed
  // remote window): callers must hold no lock of their own while calling. A queue that does not
  // move for the operation timeout fails the write with ErrorKind::Timeout.
  [[nodiscard]] Result<void> write(std::string_view data);
  // Queues `data` without ever waiting, for callers that hold a lock of their own; they call
  // waitForRoom() once they have released it, so a lagging peer slows them down there (with the
  // same no-progress limit as write()).
  [[nodiscard]] Result<void> enqueue(std::string_view data);
  [[nodiscard]] Result<void> waitForRoom();
  // True iff the outgoing queue is below its limit, so that a short write() would not wait.
  bool hasRoom() const;
  // Queues end of input; sent once everything written before has gone out.
  [[nodiscard]] Result<void> sendEof();

  // Up to `buf.size()` bytes of one stream; waits for data. 0 at the end of that stream.
  [[nodiscard]] Result<size_t> read(Stream stream, std::span<char> buf);
  // Whatever either stream has, waiting until `deadline`. Empty `data` with `ended` true: both
  // streams are over. A passed deadline gives ErrorKind::Timeout.
  struct Chunk {
    std::string data;
    Stream stream = Stream::Stdout;
    bool ended = false;
  };
  [[nodiscard]] Result<Chunk> readAny(Clock::time_point deadline = Clock::time_point::max());
  // The same, but standard output counts once `atLeast` bytes of it are there (at most the read
  // queue's limit), or the stream ends: a reader that needs a whole packet wakes once for it, not
  // for every SSH packet. At the deadline it returns what there is. For a channel's only reader.
  [[nodiscard]] Result<Chunk> readAny(Clock::time_point deadline, size_t atLeast);

  // Waits until the remote side closed the channel and reports how the program ended.
  [[nodiscard]] Result<ExitInfo> wait(Clock::time_point deadline = Clock::time_point::max());

  // For callers that wait on no thread: `onActivity` runs on the connection's I/O thread, holding
  // no lock, soon after anything a reader or writer of this channel would wait for: output came,
  // the remote side ended, the outgoing queue was taken (room), the connection failed. It then
  // polls with readAny(Clock::now()) and hasRoom(). Calls may come with nothing new,
  // and one may still be running when the hook is replaced. It must be short and never wait,
  // take no lock of ssh/ and never hold the last reference to a channel or connection (typically
  // it posts work to a thread of its own). Null removes it; the channel ending removes nothing.
  void setActivityHook(std::function<void()> onActivity);

  // Closes the channel: readers and writers wake with ErrorKind::Closed.
  void close();
  // Sends what is queued (as far as the remote window takes it at once), then closes.
  void closeAfterWrites();

  // Lets the remote side send up to `bytes` ahead of what this side has taken in, for bulk
  // transfers over long round trips: libssh otherwise keeps the window near 1.2 MB, which caps a
  // download at about that much per round trip. Bytes held for a lagging reader stay bounded by it
  // plus the read queues. Never waits.
  void setReceiveWindow(uint32_t bytes);

 private:
  friend class Connection;
  Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ChannelState> state);
  [[nodiscard]] Result<void> request(int kind, std::string arg, int cols = 0, int rows = 0);
  [[nodiscard]] std::future<Result<void>> postRequest(int kind, std::string arg, int cols, int rows);
  // Waits while the outgoing queue is over its limit. REQUIRES: `lock` holds state_->mu.
  [[nodiscard]] Result<void> waitWhileFull(std::unique_lock<std::mutex>& lock, size_t adding);
  void closeChannel(bool flushFirst);
  // Posts a turn of the I/O loop for this channel. Called once askTurn() said so.
  void wakeIo();

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<ChannelState> state_;
};

// One SSH connection, established once and never reused after it ends (a reconnect builds a new
// one). Its libssh session lives on an I/O thread of its own; every method here is thread-safe and
// works by posting to that thread, and every wait for that thread is bounded by the operation
// timeout (or the caller's deadline). Destroying the last reference closes the connection and
// joins the thread; the connection owns every descriptor it made. Nothing run on the I/O thread
// owns a reference to the connection, so it is never destroyed there. Once a command has run, the
// connection keeps one session channel open ahead for the next one (execSession), within the
// server's MaxSessions: an open the server refuses while that spare is held gets the spare instead,
// and from then on no spare is kept.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials TCP, runs the handshake with the host-key check and authenticates, on the calling thread.
  [[nodiscard]] static Result<std::shared_ptr<Connection>> dial(const DialOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A session channel, waiting for the server's answer until `deadline` (default: the operation
  // timeout from now); past it ErrorKind::Timeout, and the channel is given up.
  [[nodiscard]] Result<std::shared_ptr<Channel>> openSession();
  [[nodiscard]] Result<std::shared_ptr<Channel>> openSession(Clock::time_point deadline);
  // Which step of execSession failed.
  enum class ExecStep { Open, Exec };
  // A session channel with `command` started on it, as one operation of the I/O thread: the open
  // (waited for until `openDeadline`, like openSession), the exec request (waited for at most the
  // operation timeout once the channel is open) and, when `input` is given, that input and end of
  // input, sent once the command has started. With no `input` the caller writes and ends the input
  // itself. On failure `*failedAt` (when given) says which step failed; the errors are those of
  // openSession() and exec().
  [[nodiscard]] Result<std::shared_ptr<Channel>> execSession(const std::string& command,
                                                             std::optional<std::string_view> input,
                                                             Clock::time_point openDeadline,
                                                             ExecStep* failedAt = nullptr);
  // A TCP connection from the server to host:port; `originHost`/`originPort` are informative.
  [[nodiscard]] Result<std::shared_ptr<Channel>> openDirectTcpip(const std::string& host, int port,
                                                                 const std::string& originHost = "127.0.0.1",
                                                                 int originPort = 0);

  // Sends the OpenSSH keep-alive request and waits until the server answers (any packet proves the
  // transport alive) or `deadline` passes (ErrorKind::Timeout; the transport is left as it is).
  // Fails with ErrorKind::ConnectionGone when the transport ends.
  [[nodiscard]] Result<void> keepalive();
  [[nodiscard]] Result<void> keepalive(Clock::time_point deadline);

  // Ends the connection without waiting; `reason` (default "connection closed") is what
  // waitEnded() reports.
  void close(std::string reason = "connection closed");
  bool ended() const;
  // Blocks until the transport has ended and returns its reason.
  std::string waitEnded();
  // The server's host key, as "SHA256:..." (OpenSSH's notation).
  const std::string& hostKeyFingerprint() const { return fingerprint_; }
  std::chrono::milliseconds operationTimeout() const { return opTimeout_; }
  // Set by dial() and never changed: a later re-key keeps the same offer, so the same choice.
  const Negotiated& negotiated() const { return negotiated_; }

  // Connection-wide counters, for tests and benchmarks.
  uint64_t packetsReceived() const;

 private:
  friend class Channel;
  struct Io;
  struct Op;
  Connection();
  void post(std::move_only_function<void()> op);
  void loop();
  [[nodiscard]] Result<std::shared_ptr<Channel>> openChannel(int kind, std::string host, int port,
                                                              std::string originHost, int originPort,
                                                              Clock::time_point deadline);
  Clock::time_point defaultDeadline() const;
  // The I/O thread: serve() until the transport ends, then teardown(), which fails every waiter.
  using Ops = std::vector<std::move_only_function<void()>>;
  std::string serve(Ops& leftover);
  void teardown(const std::string& reason, Ops& leftover);

  std::unique_ptr<Io> io_;  // touched only by the I/O thread (set up before it starts)
  std::string fingerprint_;
  Negotiated negotiated_;
  std::chrono::milliseconds opTimeout_{30000};
  int wakeFd_ = -1;
  // The dialled socket, ours to close (libssh only ever sees a duplicate); closed by the
  // destructor only, after the I/O thread is joined, so shutdown() never hits a reused number.
  int socketFd_ = -1;
  // A duplicate of it for libssh, which closes the descriptor it was given on some paths and not
  // on others; settled when the session is freed (see freeSession).
  int libsshFd_ = -1;
  bool libsshAdopted_ = false;  // ssh_connect was called: libssh took libsshFd_
  std::atomic<uint64_t> nextChannel_{1};  // channel ids, given before the open is posted

  // Guards posted_, ended_, closeRequested_ and endReason_. A leaf: nothing else is locked under
  // it and no operation runs under it.
  mutable std::mutex mu_;
  std::condition_variable endedCv_;
  std::vector<std::move_only_function<void()>> posted_;
  bool ended_ = false;
  bool closeRequested_ = false;
  std::string endReason_;

  std::thread thread_;
};

}  // namespace keldaro::ssh
