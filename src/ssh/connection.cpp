#include "ssh/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <future>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/thread.h"

namespace keldaro::ssh {
namespace {

constexpr size_t kReadQueueLimit = 1 << 20;   // per stream; past it the SSH window closes
constexpr size_t kWriteQueueLimit = 1 << 20;  // writers wait beyond it
constexpr size_t kWriteChunk = 64 * 1024;
constexpr int kIdlePollMs = 1000;

// What we offer, in order of preference; the client's order decides. AEAD ciphers first: with
// CTR and an HMAC, libssh on OpenSSL 3 sets up a MAC context for every packet, which costs several
// times the encryption on a bulk transfer. The rest stays for servers that offer nothing newer.
constexpr const char* kCiphers[] = {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                                    "chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr",
                                    "arcfour256", "arcfour128", "aes128-cbc", "3des-cbc", "aes192-cbc", "aes256-cbc"};
constexpr const char* kKex[] = {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                                "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256",
                                "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha1",
                                "diffie-hellman-group1-sha1", "diffie-hellman-group-exchange-sha1"};
// Only used with the non-AEAD ciphers; encrypt-then-MAC first.
constexpr const char* kMacs[] = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
                                 "hmac-sha2-512", "hmac-sha1", "hmac-sha1-96"};
constexpr const char* kHostKeys[] = {"rsa-sha2-256", "rsa-sha2-512", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                     "ecdsa-sha2-nistp521", "ssh-ed25519", "ssh-rsa", "ssh-dss"};

// Orders the appends to known-hosts files, so that two first contacts with one host record it
// once. Held only to check again and append: reading the file for a host already recorded, the
// common case, never waits on another dial's file I/O.
std::mutex& knownHostsMutex() {
  static std::mutex mu;
  return mu;
}

void initLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string sessionError(ssh_session session) {
  const char* e = ssh_get_error(session);
  return e && *e ? e : "unknown error";
}

// Sets an algorithm list, keeping the given order and leaving out what this libssh lacks (a set that
// names an unknown algorithm fails as a whole and keeps the old list).
Result<void> offerAlgorithms(ssh_session session, ssh_options_e option, std::span<const char* const> names) {
  std::string all;
  for (const char* name : names) {
    if (!all.empty()) all += ',';
    all += name;
  }
  if (ssh_options_set(session, option, all.c_str()) == SSH_OK) return {};
  std::string kept;
  for (const char* name : names) {
    if (ssh_options_set(session, option, name) != SSH_OK) continue;
    if (!kept.empty()) kept += ',';
    kept += name;
  }
  if (kept.empty() || ssh_options_set(session, option, kept.c_str()) != SSH_OK) {
    return fail("ssh: no supported algorithm in the offer");
  }
  return {};
}

// TCP connect with an optional deadline; the socket comes back non-blocking with TCP_NODELAY.
Result<int> dialTcp(const std::string& host, int port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return fail(fmt::format("dial tcp {}:{}: lookup {}: {}", host, port, host, gai_strerror(rc)),
                ErrorKind::ConnectionGone);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  auto deadline = Clock::now() + timeout;
  std::string lastError = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int waitMs = -1;
      if (timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        waitMs = static_cast<int>(std::max<long long>(0, left));
      }
      int n;
      do {
        n = ::poll(&p, 1, waitMs);
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        ::close(fd);
        return fail(fmt::format("dial tcp {}:{}: i/o timeout", host, port), ErrorKind::Timeout);
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      rc = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (rc != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return fail(fmt::format("dial tcp {}:{}: connect: {}", host, port, lastError), ErrorKind::ConnectionGone);
}

std::string keyFingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  std::string out = text ? text : "";
  ssh_string_free_char(text);
  return out;
}

// The fingerprints recorded for the options' host and port, for the changed-key message.
std::string recordedFingerprints(const DialOptions& options) {
  std::string pattern = options.port == 22 ? options.host : fmt::format("[{}]:{}", options.host, options.port);
  std::ifstream in(options.knownHostsFile);
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hosts, type, blob;
    if (!(fields >> hosts >> type >> blob)) continue;
    bool match = false;
    for (size_t b = 0; b <= hosts.size();) {
      size_t e = hosts.find(',', b);
      if (e == std::string::npos) e = hosts.size();
      match |= hosts.compare(b, e - b, pattern) == 0;
      b = e + 1;
    }
    if (!match) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(blob.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) continue;
    out += (out.empty() ? "" : ", ") + keyFingerprint(key);
    ssh_key_free(key);
  }
  return out.empty() ? "an unreadable entry" : out;
}

// Trust on first use: an unknown host is recorded, a changed key refused.
Result<std::string> checkHostKey(ssh_session session, const DialOptions& options) {
  ssh_key serverKey = nullptr;
  if (ssh_get_server_publickey(session, &serverKey) != SSH_OK) {
    return fail("ssh: handshake failed: no host key: " + sessionError(session));
  }
  std::string presented = keyFingerprint(serverKey);
  ssh_key_free(serverKey);
  // Read without the lock. A line another dial is appending at that moment can make this host
  // look unknown or the file unreadable; both are settled by reading again under the lock, where
  // no append is in progress.
  ssh_known_hosts_e state = ssh_session_is_known_server(session);
  if (state == SSH_KNOWN_HOSTS_UNKNOWN || state == SSH_KNOWN_HOSTS_NOT_FOUND || state == SSH_KNOWN_HOSTS_ERROR) {
    std::lock_guard lock(knownHostsMutex());
    // Another dial may also have recorded this host, with this key or another, since the first look.
    state = ssh_session_is_known_server(session);
    if (state == SSH_KNOWN_HOSTS_UNKNOWN || state == SSH_KNOWN_HOSTS_NOT_FOUND) {
      if (ssh_session_update_known_hosts(session) != SSH_OK) {
        return fail("ssh: cannot record the host key: " + sessionError(session));
      }
      return presented;
    }
  }
  switch (state) {
    case SSH_KNOWN_HOSTS_OK:
      return presented;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return fail(fmt::format("ssh: handshake failed: host key for {}:{} has changed: recorded {}, presented {} "
                              "(remove the entry from {} if the change is expected)",
                              options.host, options.port, recordedFingerprints(options), presented,
                              options.knownHostsFile.string()));
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return fail("ssh: host key check failed: " + sessionError(session));
  }
}

Result<void> authenticate(ssh_session session, const DialOptions& options) {
  std::vector<std::string> tried;
  auto authError = [&](std::string_view what) {
    return fail(fmt::format("ssh: {} failed: {}", what, sessionError(session)), ErrorKind::ConnectionGone);
  };
  if (options.key) {
    tried.emplace_back("publickey");
    int rc = ssh_userauth_publickey(session, nullptr, options.key->key());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return authError("publickey authentication");
  }
  if (!options.password.empty()) {
    tried.emplace_back("password");
    int rc = ssh_userauth_password(session, nullptr, options.password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return authError("password authentication");
    tried.emplace_back("keyboard-interactive");
    rc = ssh_userauth_kbdint(session, nullptr, nullptr);
    // Every question of every challenge is answered with the password.
    for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 32; ++rounds) {
      int prompts = ssh_userauth_kbdint_getnprompts(session);
      for (int i = 0; i < prompts; ++i) {
        ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), options.password.c_str());
      }
      rc = ssh_userauth_kbdint(session, nullptr, nullptr);
    }
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return authError("keyboard-interactive authentication");
  }
  std::string methods;
  for (const auto& m : tried) methods += (methods.empty() ? "" : " ") + m;
  return fail(fmt::format("ssh: handshake failed: ssh: unable to authenticate, attempted methods [{}], no "
                          "supported methods remain",
                          methods));
}

// Frees `session` and settles the duplicate of `ownFd` it was given as `libsshFd`. libssh closes
// that descriptor itself when the transport fails and when a session still holding it is freed,
// but not after a polite disconnect (it was given through the options) nor when it never took it
// (`adopted` false: ssh_connect was never called). So whether libssh still holds it is asked
// before anything can close it, and the number is touched afterwards only where libssh left it
// open; once libssh closed it, another thread may already have been given the same number.
void freeSession(ssh_session session, int& libsshFd, int ownFd, bool adopted) {
  bool held = libsshFd >= 0 && ssh_get_fd(session) == libsshFd;
  bool polite = held && ssh_is_connected(session);
  if (polite) ssh_disconnect(session);
  ssh_free(session);
  if (libsshFd < 0) return;
  if (!adopted) {
    ::close(libsshFd);
  } else if (polite) {
    // Still ours unless the goodbye's write failed and libssh closed it: then the number may name
    // another file, which our open socket keeps apart by its inode.
    struct stat theirs {}, ours {};
    if (::fstat(libsshFd, &theirs) == 0 && ::fstat(ownFd, &ours) == 0 && theirs.st_dev == ours.st_dev &&
        theirs.st_ino == ours.st_ino) {
      ::close(libsshFd);
    }
  }
  libsshFd = -1;
}

// "Channel opening failure: channel 3 error (1) open failed" → the refusal in words.
std::string describeOpenFailure(const std::string& libsshText) {
  static constexpr std::string_view kReasons[] = {"", "administratively prohibited", "connect failed",
                                                  "unknown channel type", "resource shortage"};
  size_t p = libsshText.find("error (");
  if (p == std::string::npos) return "ssh: channel open failure: " + libsshText;
  p += 7;
  size_t close = libsshText.find(')', p);
  unsigned code = static_cast<unsigned>(std::atoi(libsshText.c_str() + p));
  std::string detail = close == std::string::npos ? "" : libsshText.substr(close + 1);
  while (!detail.empty() && detail.front() == ' ') detail.erase(0, 1);
  std::string reason = code < std::size(kReasons) && code > 0 ? std::string(kReasons[code])
                                                               : fmt::format("unknown reason {}", code);
  return detail.empty() ? fmt::format("ssh: rejected: {}", reason)
                        : fmt::format("ssh: rejected: {} ({})", reason, detail);
}

}  // namespace

enum RequestKind { kOpenSession, kOpenForward, kPty, kShell, kExec, kWindowChange, kSubsystem };

// The part of a channel both sides touch, under its own mutex (a leaf lock).
struct ChannelState {
  uint64_t id = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::string in[2];
  bool inEnded[2] = {false, false};
  bool stalled[2] = {false, false};  // libssh holds bytes the queue had no room for
  // A turn of the I/O loop is posted for this channel and has not begun, so whoever adds work
  // meanwhile need not post another. The loop clears it as the channel's turn begins, before it
  // looks at anything: work added after that asks for a turn of its own, and none is lost.
  bool turnAsked = false;
  std::string out;
  bool eofQueued = false;
  bool remoteEof = false;
  bool remoteClosed = false;
  bool localClosed = false;
  std::optional<Error> error;  // the connection ended under it
  ExitInfo exit;
  uint64_t taken = 0;     // times the I/O thread took the outgoing queue: a waiting writer's progress
  uint64_t received = 0;  // bytes both streams have taken in, for the receive window
  size_t wakeAt = 1;      // bytes of standard output that wake a reader (readAny's atLeast)
  // execSession's progress, set by the I/O thread: the channel is open since `openedAt` (which
  // starts the exec request's time), then `started` holds the outcome, the step that failed in
  // `failedStep`. Only `started` wakes the waiter, so a command costs it one wake-up.
  bool opened = false;
  Clock::time_point openedAt;
  std::optional<Result<void>> started;
  Connection::ExecStep failedStep = Connection::ExecStep::Open;
  // Channel::setActivityHook's hook; due once anything woke the channel's waiters on the I/O
  // thread, which runs it when it holds no lock (runActivityHooks).
  std::shared_ptr<const std::function<void()>> hook;
  std::atomic<bool> hookDue{false};
};

namespace {
// Wakes the channel's waiters and makes its activity hook due. REQUIRES: st.mu held.
void wake(ChannelState& st) {
  st.cv.notify_all();
  st.hookDue.store(true, std::memory_order_relaxed);
}

// True iff the caller must post a turn for the channel (Channel::wakeIo); false when one is
// already on its way. REQUIRES: st.mu held.
bool askTurn(ChannelState& st) {
  if (st.turnAsked) return false;
  st.turnAsked = true;
  return true;
}
}  // namespace

struct PendingRequest {
  RequestKind kind;
  std::string arg;
  int a = 0, b = 0;
  std::string originHost;
  std::promise<Result<void>> done;
  bool execStep = false;  // part of execSession: the answer goes to the channel's state instead
};

struct ChanIo {
  ssh_channel channel = nullptr;
  std::shared_ptr<ChannelState> state;
  ssh_channel_callbacks_struct callbacks{};
  std::deque<PendingRequest> requests;
  bool eofSent = false;
  // Taken from the channel's queue, written up to sendingAt. Writers no longer count it, so a
  // channel holds at most twice kWriteQueueLimit.
  std::string sending;
  size_t sendingAt = 0;
  uint32_t receiveWindow = 0;  // 0: libssh's own
  uint64_t receivedAtGrowth = 0;
  std::unique_ptr<char[]> windowScratch;  // receiveWindow bytes, see growWindow
  bool starting = false;  // execSession's command has not started: its input waits
  bool spare = false;     // opened ahead for the next command, nobody's yet
  bool discard = false;   // the spare's open failed: freed by the loop
  bool listed = false;    // in Io::active
};

using ChannelTable = std::unordered_map<uint64_t, std::unique_ptr<ChanIo>>;

namespace {
// Runs the hooks that came due, on the I/O thread with no lock held: a hook may post to its own
// thread, which takes that thread's locks.
void runActivityHooks(ChannelTable& channels) {
  for (auto& [id, c] : channels) {
    ChannelState& st = *c->state;
    if (!st.hookDue.load(std::memory_order_relaxed) || !st.hookDue.exchange(false, std::memory_order_relaxed)) continue;
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lock(st.mu);
      hook = st.hook;
    }
    if (hook) (*hook)();
  }
}
}  // namespace

struct KeepaliveWait {
  uint64_t baseline;
  std::promise<Result<void>> done;
};

struct Connection::Io {
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  ssh_counter_struct counter{};
  bool dead = false;
  Error deathError;
  ChannelTable channels;
  std::vector<KeepaliveWait> keepalives;
  std::atomic<uint64_t> packetsIn{0};
  // One session channel opened ahead, so that a command usually skips the open's round trip. It
  // takes one of the server's MaxSessions: once the server refuses a channel, no spare is kept
  // any more, and an open refused while one is held takes the spare instead of failing.
  uint64_t spareId = 0;  // in `channels`; 0: none
  bool keepSpare = true;
  // The channels the loop looks at on its next turn: those with requests, output or end of input
  // to send, a wide receive window, or a lagging reader that the loop can feed. The others' locks
  // are left untaken until a turn is posted for them (ChannelState::turnAsked); their incoming
  // data needs no turn, the callbacks take it.
  std::vector<uint64_t> active;

  // Lists channel `id` for the next turn, once.
  void activate(uint64_t id);

  // Opens a spare under `id` unless one is kept or spares are given up.
  void openSpare(uint64_t id);
  // Moves the spare's open channel into `into` (freeing the one it had, whose callbacks must be
  // set) and forgets the spare. False when no spare is open yet; a spare the server closed is freed.
  bool takeSpare(ChanIo& into);
};

namespace {

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  int s = isStderr ? 1 : 0;
  std::lock_guard lock(st->mu);
  if (st->localClosed) return static_cast<int>(len);
  size_t room = kReadQueueLimit > st->in[s].size() ? kReadQueueLimit - st->in[s].size() : 0;
  size_t n = std::min<size_t>(len, room);
  st->in[s].append(static_cast<const char*>(data), n);
  st->received += n;
  if (n < len) st->stalled[s] = true;
  if (s == 1 || st->in[0].size() >= st->wakeAt) st->cv.notify_all();
  st->hookDue.store(true, std::memory_order_relaxed);
  return static_cast<int>(n);
}

void markRemoteEof(ChannelState* st) {
  st->remoteEof = true;
  for (int s = 0; s < 2; ++s) {
    if (!st->stalled[s]) st->inEnded[s] = true;
  }
  wake(*st);
}

void onEof(ssh_session, ssh_channel, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  std::lock_guard lock(st->mu);
  markRemoteEof(st);
}

void onClose(ssh_session, ssh_channel, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  std::lock_guard lock(st->mu);
  st->remoteClosed = true;
  markRemoteEof(st);
}

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  std::lock_guard lock(st->mu);
  st->exit.status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg, const char*,
                  void* user) {
  auto* st = static_cast<ChannelState*>(user);
  std::lock_guard lock(st->mu);
  st->exit.signal = signal ? signal : "";
  st->exit.coreDumped = core != 0;
  st->exit.message = errmsg ? errmsg : "";
}

int onWake(socket_t fd, int, void*) {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
  return 0;
}

Error closedError() { return Error("ssh: channel closed", ErrorKind::Closed); }

// Waits for a posted operation's answer until `deadline`. Past it the operation is abandoned: its
// promise may still be kept later by the I/O thread, into a future nobody reads.
Result<void> awaitPosted(std::future<Result<void>>& future, Clock::time_point deadline, std::string_view what) {
  if (future.wait_until(deadline) == std::future_status::timeout) {
    return fail(fmt::format("ssh: {} timed out: no answer from the server", what), ErrorKind::Timeout);
  }
  return future.get();
}

// libssh has no call to set a channel's window, but a read grows the window to what it asks for,
// less what libssh holds. The callbacks took every byte so far; packets handled during this read
// may still leave some (a queue that fills up), and those come back in the scratch buffer, which
// therefore holds a whole window. Its pages cost nothing until touched. True iff bytes came.
bool growWindow(ChanIo& c) {
  if (!c.windowScratch) c.windowScratch.reset(new char[c.receiveWindow]);
  int n = ssh_channel_read_timeout(c.channel, c.windowScratch.get(), c.receiveWindow, 0, 0 /* no waiting */);
  if (n <= 0) return false;
  ChannelState& st = *c.state;
  std::lock_guard lock(st.mu);
  st.in[0].append(c.windowScratch.get(), static_cast<size_t>(n));
  st.received += static_cast<uint64_t>(n);
  wake(st);
  return true;
}

// A channel's I/O side with the callbacks into `state`, without a libssh channel yet.
std::unique_ptr<ChanIo> newChanIo(std::shared_ptr<ChannelState> state) {
  auto c = std::make_unique<ChanIo>();
  c->state = std::move(state);
  ssh_callbacks_init(&c->callbacks);
  c->callbacks.userdata = c->state.get();
  c->callbacks.channel_data_function = onData;
  c->callbacks.channel_eof_function = onEof;
  c->callbacks.channel_close_function = onClose;
  c->callbacks.channel_exit_status_function = onExitStatus;
  c->callbacks.channel_exit_signal_function = onExitSignal;
  return c;
}

void attachChannel(ChanIo& c, ssh_channel channel) {
  c.channel = channel;
  ssh_set_channel_callbacks(channel, &c.callbacks);
}

// Gives a request its answer: the waiter's promise, or for execSession's steps the channel's state.
void answer(ChanIo& c, PendingRequest& r, Result<void> result) {
  if (!r.execStep) return r.done.set_value(std::move(result));
  ChannelState& st = *c.state;
  std::lock_guard lock(st.mu);
  if (st.started) return;
  if (result && r.kind == kOpenSession) {
    st.opened = true;
    st.openedAt = Clock::now();
    return;
  }
  if (result) {
    c.starting = false;
  } else {
    st.failedStep = r.kind == kOpenSession ? Connection::ExecStep::Open : Connection::ExecStep::Exec;
  }
  st.started = std::move(result);
  wake(st);
}

}  // namespace

void Connection::Io::activate(uint64_t id) {
  if (dead) return;
  auto it = channels.find(id);
  if (it == channels.end() || it->second->listed) return;
  it->second->listed = true;
  active.push_back(id);
}

void Connection::Io::openSpare(uint64_t id) {
  if (!keepSpare || spareId != 0 || dead) return;
  auto state = std::make_shared<ChannelState>();
  state->id = id;
  auto c = newChanIo(std::move(state));
  ssh_channel channel = ssh_channel_new(session);
  if (!channel) return;
  attachChannel(*c, channel);
  c->spare = true;
  c->requests.push_back(PendingRequest{.kind = kOpenSession});
  channels.emplace(id, std::move(c));
  spareId = id;
  activate(id);
}

bool Connection::Io::takeSpare(ChanIo& into) {
  if (spareId == 0) return false;
  auto it = channels.find(spareId);
  if (it == channels.end()) {
    spareId = 0;
    return false;
  }
  ChanIo& s = *it->second;
  if (!s.requests.empty()) {
    // Answered already when libssh has it open, though the loop has not yet come round to it.
    if (!ssh_channel_is_open(s.channel)) return false;
    s.requests.clear();
  }
  bool usable;
  {
    std::lock_guard lock(s.state->mu);
    usable = !s.state->remoteEof && !s.state->remoteClosed && !s.state->error;
  }
  usable = usable && ssh_channel_is_open(s.channel);
  ssh_remove_channel_callbacks(s.channel, &s.callbacks);
  if (usable) {
    if (into.channel) {
      ssh_remove_channel_callbacks(into.channel, &into.callbacks);
      ssh_channel_free(into.channel);
    }
    attachChannel(into, s.channel);
  } else {
    if (ssh_channel_is_open(s.channel)) ssh_channel_close(s.channel);
    ssh_channel_free(s.channel);
  }
  channels.erase(it);
  spareId = 0;
  return usable;
}

// --- Connection -------------------------------------------------------------------------------

Connection::Connection() : io_(std::make_unique<Io>()) {}

Result<std::shared_ptr<Connection>> Connection::dial(const DialOptions& options) {
  initLibssh();
  auto fd = dialTcp(options.host, options.port, options.dialTimeout);
  if (!fd) return fail(std::move(fd.error()));

  std::shared_ptr<Connection> conn(new Connection());
  conn->socketFd_ = *fd;  // from here the destructor closes it, whatever fails below
  conn->opTimeout_ = std::max(options.operationTimeout, std::chrono::milliseconds(1));
  Io& io = *conn->io_;
  io.session = ssh_new();
  if (!io.session) return fail("ssh: cannot create a session");
  ssh_session s = io.session;
  auto failWith = [&](std::string message, ErrorKind kind = ErrorKind::Failed) -> std::unexpected<Error> {
    return fail(std::move(message), kind);  // the destructor frees the session and the socket
  };
  conn->libsshFd_ = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  if (conn->libsshFd_ < 0) return failWith(fmt::format("ssh: cannot set up the socket: {}", std::strerror(errno)));
  socket_t sock = conn->libsshFd_;
  int verbosity = SSH_LOG_NOLOG;
  int off = 0, on = 1;
  long handshakeSeconds = options.handshakeTimeout.count() > 0 ? options.handshakeTimeout.count() : 30;
  std::string known = options.knownHostsFile.string();
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_HOST, options.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &options.port);
  ssh_options_set(s, SSH_OPTIONS_USER, options.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &handshakeSeconds);
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  for (auto [option, names] : {std::pair{SSH_OPTIONS_CIPHERS_C_S, std::span<const char* const>(kCiphers)},
                               std::pair{SSH_OPTIONS_CIPHERS_S_C, std::span<const char* const>(kCiphers)},
                               std::pair{SSH_OPTIONS_KEY_EXCHANGE, std::span<const char* const>(kKex)},
                               std::pair{SSH_OPTIONS_HMAC_C_S, std::span<const char* const>(kMacs)},
                               std::pair{SSH_OPTIONS_HMAC_S_C, std::span<const char* const>(kMacs)},
                               std::pair{SSH_OPTIONS_HOSTKEYS, std::span<const char* const>(kHostKeys)}}) {
    if (auto r = offerAlgorithms(s, option, names); !r) return failWith(r.error().message());
  }

  conn->libsshAdopted_ = true;  // ssh_connect takes the descriptor first thing
  if (ssh_connect(s) != SSH_OK) {
    return failWith("ssh: handshake failed: " + sessionError(s), ErrorKind::ConnectionGone);
  }
  auto fingerprint = checkHostKey(s, options);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  conn->fingerprint_ = *fingerprint;
  auto named = [](const char* name) { return std::string(name ? name : ""); };
  conn->negotiated_ = {.kex = named(ssh_get_kex_algo(s)), .cipherOut = named(ssh_get_cipher_out(s)),
                       .cipherIn = named(ssh_get_cipher_in(s)), .macOut = named(ssh_get_hmac_out(s)),
                       .macIn = named(ssh_get_hmac_in(s))};
  if (auto r = authenticate(s, options); !r) return fail(std::move(r.error()));

  ssh_set_counters(s, nullptr, &io.counter);
  ssh_set_blocking(s, 0);
  conn->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  io.event = ssh_event_new();
  if (conn->wakeFd_ < 0 || !io.event || ssh_event_add_session(io.event, s) != SSH_OK ||
      ssh_event_add_fd(io.event, conn->wakeFd_, POLLIN, onWake, nullptr) != SSH_OK) {
    return failWith("ssh: cannot set up the connection's event loop");
  }
  auto thread = utils::startThread("ssh-io", [c = conn.get()] { c->loop(); });
  if (!thread) return failWith("ssh: " + thread.error().message(), ErrorKind::ConnectionGone);
  conn->thread_ = std::move(*thread);
  return conn;
}

Connection::~Connection() {
  {
    std::lock_guard lock(mu_);
    closeRequested_ = true;
  }
  if (thread_.joinable()) {
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The loop would run on into freed memory; nothing posted may own the connection.
      spdlog::critical("[SSH] a connection was destroyed on its own I/O thread");
      std::abort();
    }
    thread_.join();
  } else if (io_->session) {
    // Never started: the handshake failed on the dialling thread.
    if (io_->event) ssh_event_free(io_->event);
    freeSession(io_->session, libsshFd_, socketFd_, libsshAdopted_);
  } else if (libsshFd_ >= 0) {
    ::close(libsshFd_);  // the session was never made
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (socketFd_ >= 0) ::close(socketFd_);
}

void Connection::post(std::move_only_function<void()> op) {
  {
    std::unique_lock lock(mu_);
    if (ended_) {
      // Nobody will run it: it sees the connection dead and fails its waiter here.
      lock.unlock();
      op();
      return;
    }
    posted_.push_back(std::move(op));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void Connection::close(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (closeRequested_ || ended_) return;
    closeRequested_ = true;
    endReason_ = std::move(reason);
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool Connection::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::string Connection::waitEnded() {
  std::unique_lock lock(mu_);
  endedCv_.wait(lock, [&] { return ended_; });
  return endReason_;
}

uint64_t Connection::packetsReceived() const { return io_->packetsIn.load(); }

void Connection::loop() {
  Ops leftover;
  std::string reason;
  try {
    reason = serve(leftover);
  } catch (const std::exception& e) {
    spdlog::error("[SSH] connection I/O failed: {}", e.what());
    reason = fmt::format("internal error: {}", e.what());
  } catch (...) {
    spdlog::error("[SSH] connection I/O failed");
    reason = "internal error";
  }
  try {
    teardown(reason, leftover);
  } catch (...) {
    // Waiters must still learn that the connection is over, or they wait for ever.
    utils::logEscaped("ssh-io teardown", std::current_exception());
    std::lock_guard lock(mu_);
    ended_ = true;
    endedCv_.notify_all();
  }
}

std::string Connection::serve(Ops& leftover) {
  Io& io = *io_;
  bool again = true;  // poll without waiting after progress: libssh buffers input poll cannot see
  std::string reason;
  auto serviceChannels = [&]() {
    bool progress = false;
    std::vector<uint64_t> due;
    due.swap(io.active);
    for (uint64_t id : due) {
      auto it = io.channels.find(id);
      if (it == io.channels.end()) continue;  // closed or taken since
      ChanIo& c = *it->second;
      ChannelState& st = *c.state;
      c.listed = false;
      {
        std::lock_guard lock(st.mu);
        st.turnAsked = false;  // before anything is looked at: see turnAsked
      }
      bool eofDue = false;
      bool wrote = false;   // more output or the end of input may wait behind what went
      bool feedable = false;  // a lagging reader has room the loop could fill now
      // Requests, one at a time, in order.
      while (!c.requests.empty()) {
        PendingRequest& r = c.requests.front();
        int rc = SSH_ERROR;
        switch (r.kind) {
          case kOpenSession: rc = ssh_channel_open_session(c.channel); break;
          case kOpenForward:
            rc = ssh_channel_open_forward(c.channel, r.arg.c_str(), r.a, r.originHost.c_str(), r.b);
            break;
          case kPty: rc = ssh_channel_request_pty_size(c.channel, r.arg.c_str(), r.a, r.b); break;
          case kShell: rc = ssh_channel_request_shell(c.channel); break;
          case kExec: rc = ssh_channel_request_exec(c.channel, r.arg.c_str()); break;
          case kWindowChange: rc = ssh_channel_change_pty_size(c.channel, r.a, r.b); break;
          case kSubsystem: rc = ssh_channel_request_subsystem(c.channel, r.arg.c_str()); break;
        }
        if (rc == SSH_AGAIN) break;
        progress = true;
        st.hookDue.store(true, std::memory_order_relaxed);  // answered
        bool ok = rc == SSH_OK;
        if (ok) {
          answer(c, r, {});
        } else if (!ssh_is_connected(io.session)) {
          answer(c, r, fail("ssh: connection lost: " + sessionError(io.session), ErrorKind::ConnectionGone));
        } else if (c.spare) {
          io.keepSpare = false;  // the server is full: the spare would only take a caller's place
          c.discard = true;
          io.spareId = 0;
        } else if (r.kind == kOpenSession && io.takeSpare(c)) {
          // Refused maybe only because the spare holds a session: the caller gets the spare.
          io.keepSpare = false;
          ok = true;
          answer(c, r, {});
        } else if (r.kind == kOpenSession || r.kind == kOpenForward) {
          answer(c, r, fail(describeOpenFailure(sessionError(io.session)), ErrorKind::ChannelRefused));
        } else {
          static constexpr const char* kNames[] = {"", "", "pty-req", "shell", "exec", "window-change", "subsystem"};
          answer(c, r, fail(fmt::format("ssh: {} request refused: {}", kNames[r.kind], sessionError(io.session))));
        }
        bool chainBroken = !ok && r.execStep;
        c.requests.pop_front();
        // The rest of a failed execSession never goes out.
        while (chainBroken && !c.requests.empty() && c.requests.front().execStep) c.requests.pop_front();
      }
      if (c.discard) {
        ssh_remove_channel_callbacks(c.channel, &c.callbacks);
        ssh_channel_free(c.channel);
        io.channels.erase(it);
        continue;
      }
      // Outgoing data, as far as the remote window allows. The I/O thread takes the whole queue
      // at once and writes it from an offset: cutting pieces off the front of the queue copied
      // and moved every byte several times, at a cost that came close to the encryption's.
      if (!c.starting && ssh_channel_is_open(c.channel)) {
        bool sendEof = false;
        if (c.sendingAt == c.sending.size()) {
          std::lock_guard lock(st.mu);
          if (!st.out.empty()) {
            c.sending.clear();
            c.sending.swap(st.out);  // the writers keep the old buffer's capacity
            c.sendingAt = 0;
            ++st.taken;
            wake(st);
          } else if (st.eofQueued && !c.eofSent) {
            sendEof = true;
          }
          eofDue = st.eofQueued && !c.eofSent;
        }
        size_t n = std::min({c.sending.size() - c.sendingAt, static_cast<size_t>(ssh_channel_window_size(c.channel)),
                             kWriteChunk});
        if (n > 0) {
          int written = ssh_channel_write(c.channel, c.sending.data() + c.sendingAt, static_cast<uint32_t>(n));
          if (written > 0) {
            c.sendingAt += static_cast<size_t>(written);
            progress = true;
            wrote = true;
            std::lock_guard lock(st.mu);
            ++st.taken;  // a writer waiting for room sees the peer take bytes
          } else if (written == SSH_ERROR) {
            c.sending.clear();
            c.sendingAt = 0;
            std::lock_guard lock(st.mu);
            st.out.clear();
            if (!st.error) st.error = Error("ssh: write failed: " + sessionError(io.session), ErrorKind::ConnectionGone);
            wake(st);
          }
        } else if (sendEof) {
          ssh_channel_send_eof(c.channel);
          c.eofSent = true;
          progress = true;
        }
      }
      // A larger window, topped up once half of it has come in; not while a reader lags.
      if (c.receiveWindow > 0 && ssh_channel_is_open(c.channel)) {
        bool due;
        {
          std::lock_guard lock(st.mu);
          due = !st.stalled[0] && !st.stalled[1] && !st.remoteEof &&
                st.received - c.receivedAtGrowth >= c.receiveWindow / 2;
          if (due) c.receivedAtGrowth = st.received;
        }
        if (due) progress |= growWindow(c);
      }
      // Bytes libssh held back while the reader lagged.
      for (int s = 0; s < 2; ++s) {
        size_t room;
        {
          std::lock_guard lock(st.mu);
          if (!st.stalled[s]) continue;
          room = kReadQueueLimit > st.in[s].size() ? kReadQueueLimit - st.in[s].size() : 0;
          if (room < kReadQueueLimit / 2) continue;  // the reader asks for a turn once it made room
        }
        char buf[64 * 1024];
        bool drained = false;
        while (room > 0) {
          int n = ssh_channel_read_nonblocking(c.channel, buf, static_cast<uint32_t>(std::min(room, sizeof buf)), s);
          if (n <= 0) {
            drained = true;
            break;
          }
          std::lock_guard lock(st.mu);
          st.in[s].append(buf, static_cast<size_t>(n));
          st.received += static_cast<uint64_t>(n);
          room -= std::min(room, static_cast<size_t>(n));
          wake(st);
          progress = true;
        }
        // Polling may run callbacks, which take the state's lock: never under it.
        bool empty = drained && ssh_channel_poll(c.channel, s) <= 0;
        std::lock_guard lock(st.mu);
        if (empty) {
          st.stalled[s] = false;
          if (st.remoteEof) st.inEnded[s] = true;
          wake(st);
        }
        feedable |= st.stalled[s] && st.in[s].size() <= kReadQueueLimit / 2;
      }
      const bool open = ssh_channel_is_open(c.channel);
      if (!c.requests.empty() || feedable ||
          (open && (wrote || c.sendingAt < c.sending.size() || eofDue || c.receiveWindow > 0))) {
        io.activate(id);
      }
    }
    return progress;
  };

  while (true) {
    std::vector<std::move_only_function<void()>> ops;
    bool closing;
    {
      std::lock_guard lock(mu_);
      ops.swap(posted_);
      closing = closeRequested_;
    }
    if (closing) {
      // Work posted around the close fails in the teardown instead of running on a closing socket.
      leftover = std::move(ops);
      std::lock_guard lock(mu_);
      reason = endReason_.empty() ? "connection closed" : endReason_;
      break;
    }
    bool progress = !ops.empty();
    for (auto& op : ops) op();
    if (!ssh_is_connected(io.session) || (ssh_get_status(io.session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      reason = sessionError(io.session);
      break;
    }
    progress |= serviceChannels();
    runActivityHooks(io.channels);
    io.packetsIn.store(io.counter.in_packets);
    for (auto it = io.keepalives.begin(); it != io.keepalives.end();) {
      if (io.counter.in_packets > it->baseline) {
        it->done.set_value({});
        it = io.keepalives.erase(it);
      } else {
        ++it;
      }
    }
    int rc = ssh_event_dopoll(io.event, progress || again ? 0 : kIdlePollMs);
    runActivityHooks(io.channels);  // output that the poll's callbacks took in
    if (rc == SSH_ERROR) {
      reason = sessionError(io.session);
      break;
    }
    again = rc == SSH_OK;
  }
  return reason;
}

void Connection::teardown(const std::string& reason, Ops& leftover) {
  Io& io = *io_;
  // Every waiter learns why.
  io.dead = true;
  io.deathError = Error("ssh: connection lost: " + reason, ErrorKind::ConnectionGone);
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    endReason_ = reason;
  }
  Ops late;
  {
    std::lock_guard lock(mu_);
    late.swap(posted_);
  }
  for (auto& op : leftover) op();  // they see io.dead and fail
  for (auto& op : late) op();
  for (auto& [id, c] : io.channels) {
    for (auto& r : c->requests) answer(*c, r, fail(io.deathError));
    std::lock_guard lock(c->state->mu);
    if (!c->state->error) c->state->error = io.deathError;
    wake(*c->state);
  }
  runActivityHooks(io.channels);
  for (auto& k : io.keepalives) k.done.set_value(fail(io.deathError));
  io.keepalives.clear();
  for (auto& [id, c] : io.channels) ssh_remove_channel_callbacks(c->channel, &c->callbacks);
  ssh_event_remove_session(io.event, io.session);
  ssh_event_remove_fd(io.event, wakeFd_);
  ssh_event_free(io.event);
  io.event = nullptr;
  freeSession(io.session, libsshFd_, socketFd_, libsshAdopted_);  // frees the channels too
  io.session = nullptr;
  // The peer learns now; the descriptor itself is closed by the destructor.
  ::shutdown(socketFd_, SHUT_RDWR);
  io.channels.clear();
  endedCv_.notify_all();
}

Clock::time_point Connection::defaultDeadline() const { return Clock::now() + opTimeout_; }

Result<std::shared_ptr<Channel>> Connection::openSession() { return openSession(defaultDeadline()); }

Result<std::shared_ptr<Channel>> Connection::openSession(Clock::time_point deadline) {
  return openChannel(kOpenSession, "", 0, "", 0, deadline);
}

Result<std::shared_ptr<Channel>> Connection::openDirectTcpip(const std::string& host, int port,
                                                             const std::string& originHost, int originPort) {
  return openChannel(kOpenForward, host, port, originHost, originPort, defaultDeadline());
}

Result<std::shared_ptr<Channel>> Connection::openChannel(int kind, std::string host, int port, std::string originHost,
                                                         int originPort, Clock::time_point deadline) {
  auto state = std::make_shared<ChannelState>();
  // Numbered here, so that a close posted after a timed-out open finds the channel.
  state->id = nextChannel_.fetch_add(1);
  std::promise<Result<void>> opened;
  auto future = opened.get_future();
  post([this, state, kind, host = std::move(host), port, originHost = std::move(originHost), originPort,
        opened = std::move(opened)]() mutable {
    Io& io = *io_;
    if (io.dead) return opened.set_value(fail(io.deathError));
    ssh_channel channel = ssh_channel_new(io.session);
    if (!channel) return opened.set_value(fail("ssh: cannot create a channel: " + sessionError(io.session)));
    auto c = newChanIo(state);
    attachChannel(*c, channel);
    PendingRequest r{static_cast<RequestKind>(kind), host, port, originPort, originHost, std::move(opened)};
    c->requests.push_back(std::move(r));
    io.channels.emplace(state->id, std::move(c));
    io.activate(state->id);
  });
  Result<void> r = awaitPosted(future, deadline, "channel open");
  std::shared_ptr<Channel> channel(new Channel(shared_from_this(), state));
  if (!r) return fail(std::move(r.error()));  // `channel` going out of scope releases the libssh side
  return channel;
}

Result<std::shared_ptr<Channel>> Connection::execSession(const std::string& command,
                                                         std::optional<std::string_view> input,
                                                         Clock::time_point openDeadline, ExecStep* failedAt) {
  auto state = std::make_shared<ChannelState>();
  state->id = nextChannel_.fetch_add(1);
  if (input) {
    // Sent once the command has started, as a write() and sendEof() would be.
    state->out.assign(*input);
    state->eofQueued = true;
  }
  post([this, state, command, spareId = nextChannel_.fetch_add(1)]() mutable {
    Io& io = *io_;
    auto c = newChanIo(state);
    PendingRequest open{.kind = kOpenSession, .execStep = true};
    if (io.dead) return answer(*c, open, fail(io.deathError));
    c->starting = true;
    if (io.takeSpare(*c)) {
      answer(*c, open, {});
    } else {
      ssh_channel channel = ssh_channel_new(io.session);
      if (!channel) return answer(*c, open, fail("ssh: cannot create a channel: " + sessionError(io.session)));
      attachChannel(*c, channel);
      c->requests.push_back(std::move(open));
    }
    c->requests.push_back(PendingRequest{.kind = kExec, .arg = std::move(command), .execStep = true});
    io.channels.emplace(state->id, std::move(c));
    io.activate(state->id);
    io.openSpare(spareId);  // behind this command's own open, which it never delays
  });
  std::shared_ptr<Channel> channel(new Channel(shared_from_this(), state));
  auto step = [&](ExecStep s) {
    if (failedAt) *failedAt = s;
  };
  std::optional<Result<void>> started;
  {
    std::unique_lock lock(state->mu);
    auto done = [&] { return state->started.has_value(); };
    if (!state->cv.wait_until(lock, openDeadline, done)) {
      if (!state->opened) {
        step(ExecStep::Open);
        return fail("ssh: channel open timed out: no answer from the server", ErrorKind::Timeout);
      }
      if (!state->cv.wait_until(lock, state->openedAt + opTimeout_, done)) {
        step(ExecStep::Exec);
        return fail("ssh: exec request timed out: no answer from the server", ErrorKind::Timeout);
      }
    }
    started = std::move(state->started);
    step(state->failedStep);
  }
  // `channel` going out of scope on a failure releases the libssh side.
  if (!*started) return fail(std::move(started->error()));
  return channel;
}

Result<void> Connection::keepalive() { return keepalive(defaultDeadline()); }

Result<void> Connection::keepalive(Clock::time_point deadline) {
  std::promise<Result<void>> done;
  auto future = done.get_future();
  post([this, done = std::move(done)]() mutable {
    Io& io = *io_;
    if (io.dead) return done.set_value(fail(io.deathError));
    uint64_t baseline = io.counter.in_packets;
    uint64_t sent = io.counter.out_packets;
    // A non-blocking call only collects the previous answer when one is pending; then call again.
    ssh_send_keepalive(io.session);
    if (io.counter.out_packets == sent) ssh_send_keepalive(io.session);
    if (!ssh_is_connected(io.session)) {
      return done.set_value(fail("ssh: connection lost: " + sessionError(io.session), ErrorKind::ConnectionGone));
    }
    io.keepalives.push_back(KeepaliveWait{baseline, std::move(done)});
  });
  return awaitPosted(future, deadline, "keepalive");
}

// --- Channel ----------------------------------------------------------------------------------

Channel::Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ChannelState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

Channel::~Channel() { close(); }

void Channel::close() { closeChannel(false); }
void Channel::closeAfterWrites() { closeChannel(true); }

void Channel::closeChannel(bool flushFirst) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->localClosed) return;
    state_->localClosed = true;
    state_->cv.notify_all();
  }
  connection_->post([conn = connection_.get(), id = state_->id, flushFirst] {
    Connection::Io& io = *conn->io_;
    if (io.dead) return;
    auto it = io.channels.find(id);
    if (it == io.channels.end()) return;
    ChanIo& c = *it->second;
    for (auto& r : c.requests) answer(c, r, fail(closedError()));
    ssh_remove_channel_callbacks(c.channel, &c.callbacks);
    if (ssh_channel_is_open(c.channel)) {
      if (flushFirst) {
        std::string out = c.sending.substr(c.sendingAt);
        {
          std::lock_guard lock(c.state->mu);
          out += c.state->out;
          c.state->out.clear();
        }
        size_t n = std::min<size_t>(out.size(), ssh_channel_window_size(c.channel));
        if (n > 0) ssh_channel_write(c.channel, out.data(), static_cast<uint32_t>(n));
      }
      ssh_channel_close(c.channel);
    }
    ssh_channel_free(c.channel);  // libssh keeps it until the peer's close arrives
    io.channels.erase(it);
  });
}

Result<void> Channel::request(int kind, std::string arg, int a, int b) {
  auto future = postRequest(kind, std::move(arg), a, b);
  static constexpr const char* kWhat[] = {"", "", "pty request", "shell request", "exec request", "window change",
                                          "subsystem request"};
  return awaitPosted(future, connection_->defaultDeadline(), kWhat[kind]);
}

std::future<Result<void>> Channel::postRequest(int kind, std::string arg, int a, int b) {
  std::promise<Result<void>> done;
  auto future = done.get_future();
  {
    std::lock_guard lock(state_->mu);
    std::optional<Error> refused;
    if (state_->localClosed) {
      refused = closedError();
    } else if (state_->error) {
      refused = *state_->error;
    }
    if (refused) {
      done.set_value(fail(std::move(*refused)));
      return future;
    }
  }
  connection_->post([conn = connection_.get(), id = state_->id, kind, arg = std::move(arg), a, b,
                     done = std::move(done)]() mutable {
    Connection::Io& io = *conn->io_;
    if (io.dead) return done.set_value(fail(io.deathError));
    auto it = io.channels.find(id);
    if (it == io.channels.end()) return done.set_value(fail(closedError()));
    it->second->requests.push_back(PendingRequest{static_cast<RequestKind>(kind), std::move(arg), a, b, "", std::move(done)});
    io.activate(id);
  });
  return future;
}

void Channel::wakeIo() {
  connection_->post([conn = connection_.get(), id = state_->id] { conn->io_->activate(id); });
}

Result<void> Channel::requestPty(const std::string& term, int cols, int rows) { return request(kPty, term, cols, rows); }
Result<void> Channel::requestShell() { return request(kShell, ""); }
Result<void> Channel::exec(const std::string& command) { return request(kExec, command); }
Result<void> Channel::changeWindowSize(int cols, int rows) { return request(kWindowChange, "", cols, rows); }
std::future<Result<void>> Channel::changeWindowSizeLater(int cols, int rows) {
  return postRequest(kWindowChange, "", cols, rows);
}
Result<void> Channel::requestSubsystem(const std::string& name) { return request(kSubsystem, name); }

Result<void> Channel::waitWhileFull(std::unique_lock<std::mutex>& lock, size_t adding) {
  const auto limit = connection_->operationTimeout();
  uint64_t seen = state_->taken;
  auto deadline = Clock::now() + limit;
  while (true) {
    if (state_->localClosed) return fail(closedError());
    if (state_->error) return fail(*state_->error);
    if (state_->remoteClosed) return fail("ssh: channel closed by the remote side", ErrorKind::Closed);
    if (state_->out.empty() || state_->out.size() + adding <= kWriteQueueLimit) return {};
    if (state_->taken != seen) {  // the queue moved: the peer is reading, however slowly
      seen = state_->taken;
      deadline = Clock::now() + limit;
    }
    if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout && state_->taken == seen) {
      return fail("ssh: write timed out: the remote side took nothing", ErrorKind::Timeout);
    }
  }
}

Result<void> Channel::write(std::string_view data) {
  if (data.empty()) return {};
  bool post;
  {
    std::unique_lock lock(state_->mu);
    if (state_->eofQueued) return fail("ssh: write after end of input", ErrorKind::Closed);
    if (auto room = waitWhileFull(lock, data.size()); !room) return room;
    if (state_->eofQueued) return fail("ssh: write after end of input", ErrorKind::Closed);
    state_->out.append(data);
    post = askTurn(*state_);
  }
  if (post) wakeIo();
  return {};
}

Result<void> Channel::enqueue(std::string_view data) {
  if (data.empty()) return {};
  bool post;
  {
    std::lock_guard lock(state_->mu);
    if (state_->localClosed) return fail(closedError());
    if (state_->error) return fail(*state_->error);
    if (state_->remoteClosed) return fail("ssh: channel closed by the remote side", ErrorKind::Closed);
    if (state_->eofQueued) return fail("ssh: write after end of input", ErrorKind::Closed);
    state_->out.append(data);
    post = askTurn(*state_);
  }
  if (post) wakeIo();
  return {};
}

Result<void> Channel::waitForRoom() {
  std::unique_lock lock(state_->mu);
  if (state_->out.size() <= kWriteQueueLimit) return {};
  return waitWhileFull(lock, 0);
}

void Channel::setActivityHook(std::function<void()> onActivity) {
  std::shared_ptr<const std::function<void()>> hook;
  if (onActivity) hook = std::make_shared<const std::function<void()>>(std::move(onActivity));
  {
    std::lock_guard lock(state_->mu);
    hook.swap(state_->hook);  // the old one goes after the lock: it may own what its owner owns
    state_->hookDue.store(true, std::memory_order_relaxed);  // news from before the hook count too
  }
}

bool Channel::hasRoom() const {
  std::lock_guard lock(state_->mu);
  return state_->out.size() < kWriteQueueLimit;
}

void Channel::setReceiveWindow(uint32_t bytes) {
  connection_->post([conn = connection_.get(), id = state_->id, bytes] {
    Connection::Io& io = *conn->io_;
    if (io.dead) return;
    auto it = io.channels.find(id);
    if (it == io.channels.end() || bytes <= it->second->receiveWindow) return;
    ChanIo& c = *it->second;
    c.receiveWindow = bytes;
    c.windowScratch.reset();
    std::lock_guard lock(c.state->mu);
    c.receivedAtGrowth = c.state->received - bytes;  // grows at the next turn of the loop
    io.activate(id);
  });
}

Result<void> Channel::sendEof() {
  bool post;
  {
    std::lock_guard lock(state_->mu);
    if (state_->localClosed) return fail(closedError());
    if (state_->error) return fail(*state_->error);
    state_->eofQueued = true;
    post = askTurn(*state_);
  }
  if (post) wakeIo();
  return {};
}

namespace {
// After a read: ask the I/O thread for bytes libssh held back once the queue has room again. A
// stalled channel may be off the loop's list, so this turn is all that brings it back.
bool needsResume(ChannelState& st, int s) {
  return st.stalled[s] && st.in[s].size() <= kReadQueueLimit / 2 && askTurn(st);
}
}  // namespace

Result<size_t> Channel::read(Stream stream, std::span<char> buf) {
  int s = static_cast<int>(stream);
  bool resume = false;
  size_t n = 0;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] {
      return !state_->in[s].empty() || state_->inEnded[s] || state_->error || state_->localClosed;
    });
    if (state_->in[s].empty()) {
      if (state_->localClosed) return fail(closedError());
      if (state_->inEnded[s]) return size_t{0};
      return fail(*state_->error);
    }
    n = std::min(buf.size(), state_->in[s].size());
    std::memcpy(buf.data(), state_->in[s].data(), n);
    state_->in[s].erase(0, n);
    resume = needsResume(*state_, s);
  }
  if (resume) wakeIo();
  return n;
}

Result<Channel::Chunk> Channel::readAny(Clock::time_point deadline) { return readAny(deadline, 1); }

Result<Channel::Chunk> Channel::readAny(Clock::time_point deadline, size_t atLeast) {
  Chunk chunk;
  bool resume = false;
  {
    std::unique_lock lock(state_->mu);
    const size_t want = std::clamp<size_t>(atLeast, 1, kReadQueueLimit);
    auto ready = [&] {
      return state_->in[0].size() >= want || (state_->inEnded[0] && !state_->in[0].empty()) ||
             !state_->in[1].empty() || (state_->inEnded[0] && state_->inEnded[1]) || state_->error ||
             state_->localClosed;
    };
    state_->wakeAt = want;
    bool woke = state_->cv.wait_until(lock, deadline, ready);
    state_->wakeAt = 1;
    if (!woke && state_->in[0].empty() && state_->in[1].empty()) return fail("ssh: read timed out", ErrorKind::Timeout);
    for (int s = 0; s < 2; ++s) {
      if (state_->in[s].empty()) continue;
      chunk.data.swap(state_->in[s]);
      chunk.stream = static_cast<Stream>(s);
      resume = needsResume(*state_, s);
      break;
    }
    if (chunk.data.empty()) {
      if (state_->localClosed) return fail(closedError());
      if (state_->inEnded[0] && state_->inEnded[1]) {
        chunk.ended = true;
      } else {
        return fail(*state_->error);
      }
    }
  }
  if (resume) wakeIo();
  return chunk;
}

Result<ExitInfo> Channel::wait(Clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  auto done = [&] { return state_->remoteClosed || state_->error || state_->localClosed; };
  if (!state_->cv.wait_until(lock, deadline, done)) return fail("ssh: wait timed out", ErrorKind::Timeout);
  if (state_->remoteClosed) return state_->exit;
  if (state_->localClosed) return fail(closedError());
  return fail(*state_->error);
}

}  // namespace keldaro::ssh
