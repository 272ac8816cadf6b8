#include "ssh/sftp_client.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ssh/connection.h"
#include "ssh/sftp_wire.h"
#include "utils/thread.h"

// How requests travel: a caller numbers a request, keeps its completion under that id and writes
// the packet to the channel; the client's reader thread reads the channel, cuts it into packets and
// runs the completion whose id a reply carries. So any number of requests from any threads are in
// flight at once, and the connection's I/O thread only moves bytes.
//
// Completions run on the reader thread. They must be short, take only leaf locks and never send:
// a send may wait for room in the channel, and only the reader's progress makes that room (the
// server stops reading requests while its replies are not taken).

namespace keldaro::ssh {
namespace {

constexpr uint32_t kProtocolVersion = 3;
constexpr size_t kFallbackRequestSize = 32 * 1024;  // what every server takes, limits or not
constexpr size_t kMaxAutoRequestSize = 1 << 20;     // whatever a server's limits say
constexpr size_t kMaxRequestSize = 16 << 20;        // whatever the options say
constexpr size_t kMaxReplyLength = 4 << 20;         // longer: the stream is not SFTP
constexpr size_t kReceiveWindowMargin = 1 << 20;    // for replies beside the read-ahead
constexpr size_t kMaxReceiveWindow = 64 << 20;
constexpr std::string_view kLimits = "limits@openssh.com";
constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr std::string_view kStatvfs = "statvfs@openssh.com";

using Extensions = std::vector<std::pair<std::string, std::string>>;

// A reply as the reader thread hands it over: `body` is what follows the id, valid only while the
// completion runs.
struct Reply {
  SftpType type;
  std::string_view body;
};
using Completion = std::move_only_function<void(Result<Reply>)>;

// A reply kept beyond its completion.
struct OwnedReply {
  SftpType type;
  std::string body;
};

Error sessionClosedError() { return Error("session closed", ErrorKind::Closed).withCode(kSftpNoConnection); }
Error serverEndedError() {
  return Error("the server ended the session", ErrorKind::Closed).withCode(kSftpConnectionLost);
}

// True iff `e` says the client's own close() ended the session.
bool endedByClient(const Error& e) { return e.code() == kSftpNoConnection && e.is(ErrorKind::Closed); }

Error withContext(const Error& cause, std::string_view what) {
  return Error(cause).wrap(fmt::format("sftp: {}: ", what));
}

Error malformedReply(std::string_view what) {
  return Error(fmt::format("sftp: {}: malformed reply", what)).withCode(kSftpBadMessage);
}

Error unexpectedReply(std::string_view what, SftpType type) {
  return Error(fmt::format("sftp: {}: unexpected reply (type {})", what, static_cast<int>(type)))
      .withCode(kSftpBadMessage);
}

Error unsupportedError(std::string_view what, std::string_view extension) {
  return Error(fmt::format("sftp: {}: the server does not offer {}", what, extension), ErrorKind::Unsupported)
      .withCode(kSftpOpUnsupported);
}

// A STATUS reply as a result: OK is success, anything else its error.
Result<void> statusResult(SftpType type, std::string_view body, std::string_view what) {
  if (type != SftpType::Status) return fail(unexpectedReply(what, type));
  auto status = parseSftpStatus(body);
  if (!status) return fail(malformedReply(what));
  if (status->code == kSftpOk) return {};
  return fail(sftpStatusError(what, status->code, status->message));
}

// The body of a reply of `type`; a STATUS instead is the server's refusal.
Result<std::string> expectReply(OwnedReply reply, SftpType type, std::string_view what) {
  if (reply.type == type) return std::move(reply.body);
  auto status = statusResult(reply.type, reply.body, what);
  if (!status) return fail(std::move(status.error()));
  return fail(unexpectedReply(what, reply.type));
}

class SftpV3Client final : public SftpClient, public std::enable_shared_from_this<SftpV3Client> {
 public:
  // `buffered`: bytes the handshake read past the VERSION packet.
  SftpV3Client(std::shared_ptr<Connection> connection, std::shared_ptr<Channel> channel, Extensions extensions,
               std::string buffered, size_t maxReply)
      : connection_(std::move(connection)),
        channel_(std::move(channel)),
        extensions_(std::move(extensions)),
        maxReply_(maxReply) {
    auto reader = utils::startThread("sftp-reader", [this, buffered = std::move(buffered)]() mutable {
      readLoop(std::move(buffered));
    });
    if (reader) {
      reader_ = std::move(*reader);
    } else {
      // Born ended: every call fails at once and the session makes a new client next time.
      channel_->close();
      finish(Error("sftp: " + reader.error().message()).withCode(kSftpConnectionLost));
    }
  }

  // Files keep the client alive, so none is left by now.
  ~SftpV3Client() override {
    closeRequested_.store(true);
    channel_->close();
    if (reader_.joinable()) reader_.join();
  }

  // Settles the request sizes from the options and the server's limits. REQUIRES: before the
  // client is handed out (nothing reads them concurrently then).
  void settleSizes(const SftpOptions& options, uint64_t maxRead, uint64_t maxWrite) {
    auto automatic = [](uint64_t limit) -> size_t {
      return limit == 0 ? kFallbackRequestSize : static_cast<size_t>(std::min<uint64_t>(limit, kMaxAutoRequestSize));
    };
    readSize_ = options.readRequestSize ? std::min(options.readRequestSize, kMaxRequestSize) : automatic(maxRead);
    writeSize_ = options.writeRequestSize ? std::min(options.writeRequestSize, kMaxRequestSize) : automatic(maxWrite);
    if (maxWrite) writeSize_ = std::min<size_t>(writeSize_, maxWrite);
    readAhead_ = std::max(options.readAhead, readSize_);
    writeBehind_ = std::max(options.writeBehind, writeSize_);
  }

  size_t readSize() const { return readSize_; }
  size_t writeSize() const { return writeSize_; }
  size_t readAhead() const { return readAhead_; }
  size_t writeBehind() const { return writeBehind_; }

  // Numbers `packet`, writes it and then `trailing` to the channel, and arranges for `done` to run
  // exactly once: on the reader thread with the reply, or on this one with the error that keeps
  // the reply from coming. REQUIRES: the caller holds no lock that `done` takes (this may wait for
  // room in the channel, and a failure runs `done` right here).
  void send(SftpPacket packet, Completion done, std::string_view trailing = {}) {
    uint32_t id;
    {
      std::unique_lock lock(mu_);
      if (end_) {
        Error why = *end_;
        lock.unlock();
        done(fail(std::move(why)));
        return;
      }
      do {
        id = nextId_++;
      } while (pending_.contains(id));
      if (pending_.empty()) waitingSince_ = Clock::now();
      pending_.emplace(id, std::move(done));
    }
    std::string bytes = std::move(packet).take(id, trailing.size());
    Result<void> written;
    {
      std::lock_guard lock(sendMu_);
      written = channel_->enqueue(bytes);
      if (written && !trailing.empty()) written = channel_->enqueue(trailing);
    }
    if (written) written = channel_->waitForRoom();  // a lagging peer slows its senders down here
    if (!written) {
      // The reader may have failed every pending request meanwhile; whoever takes it runs it.
      Completion mine;
      {
        std::lock_guard lock(mu_);
        if (auto it = pending_.find(id); it != pending_.end()) {
          mine = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (mine) mine(fail(endOf(written.error())));
    }
  }

  // Sends `packet` and waits for its reply.
  Result<OwnedReply> call(SftpPacket packet, std::string_view what) {
    std::promise<Result<OwnedReply>> promise;
    auto future = promise.get_future();
    // The completion owns the promise: this thread may return the moment the value is set.
    send(std::move(packet), [promise = std::move(promise)](Result<Reply> reply) mutable {
      if (!reply) return promise.set_value(fail(std::move(reply.error())));
      promise.set_value(OwnedReply{reply->type, std::string(reply->body)});
    });
    auto reply = future.get();
    if (!reply) return fail(withContext(reply.error(), what));
    return reply;
  }

  Result<void> callStatus(SftpPacket packet, std::string_view what) {
    auto reply = call(std::move(packet), what);
    if (!reply) return fail(std::move(reply.error()));
    return statusResult(reply->type, reply->body, what);
  }

  // Closes a file or directory handle. A session the client closed took its handles with it.
  Result<void> closeHandle(const std::string& handle, std::string_view what) {
    auto closed = callStatus(std::move(SftpPacket(SftpType::Close).string(handle)), what);
    if (!closed && endedByClient(closed.error())) return {};
    return closed;
  }

  Result<SftpAttributes> stat(const std::string& path) override {
    return attributesOf(SftpType::Stat, path, "stat " + path);
  }

  Result<SftpAttributes> lstat(const std::string& path) override {
    return attributesOf(SftpType::Lstat, path, "lstat " + path);
  }

  // Also FSTAT, with a handle for `arg`.
  Result<SftpAttributes> attributesOf(SftpType type, const std::string& arg, const std::string& what) {
    auto reply = call(std::move(SftpPacket(type).string(arg)), what);
    if (!reply) return fail(std::move(reply.error()));
    auto body = expectReply(std::move(*reply), SftpType::Attrs, what);
    if (!body) return fail(std::move(body.error()));
    SftpReader r(*body);
    SftpAttributes a = r.attributes();
    if (!r.ok()) return fail(malformedReply(what));
    return a;
  }

  Result<std::unique_ptr<SftpFile>> open(const std::string& path, int flags, uint32_t mode) override;

  Result<std::vector<SftpAttributes>> readDir(const std::string& path) override {
    const std::string what = "list " + path;
    auto reply = call(std::move(SftpPacket(SftpType::Opendir).string(path)), what);
    if (!reply) return fail(std::move(reply.error()));
    auto handleBody = expectReply(std::move(*reply), SftpType::Handle, what);
    if (!handleBody) return fail(std::move(handleBody.error()));
    SftpReader hr(*handleBody);
    const std::string handle(hr.string());
    if (!hr.ok()) return fail(malformedReply(what));

    std::vector<SftpAttributes> entries;
    std::optional<Error> error;
    while (!error) {
      auto batch = call(std::move(SftpPacket(SftpType::Readdir).string(handle)), what);
      if (!batch) {
        error = std::move(batch.error());
        break;
      }
      if (batch->type == SftpType::Status) {
        auto status = parseSftpStatus(batch->body);
        if (status && status->code == kSftpEof) break;
        auto r = statusResult(batch->type, batch->body, what);
        error = r ? unexpectedReply(what, batch->type) : std::move(r.error());
        break;
      }
      if (batch->type != SftpType::Name) {
        error = unexpectedReply(what, batch->type);
        break;
      }
      auto names = parseSftpNames(batch->body);
      if (!names) {
        error = malformedReply(what);
        break;
      }
      for (auto& e : *names) {
        if (e.name != "." && e.name != "..") entries.push_back(std::move(e));
      }
    }
    auto closed = closeHandle(handle, what);
    if (error) return fail(std::move(*error));
    if (!closed) return fail(std::move(closed.error()));
    return entries;
  }

  Result<void> mkdir(const std::string& path, uint32_t mode) override {
    const std::string what = "mkdir " + path;
    auto made = callStatus(std::move(SftpPacket(SftpType::Mkdir).string(path).attributes({.permissions = mode})), what);
    // OpenSSH says only "failure" for a path that exists; callers want to know that one.
    if (!made && made.error().code() == kSftpFailure && lstat(path)) {
      return fail(sftpStatusError(what, kSftpFileAlreadyExists, ""));
    }
    return made;
  }

  Result<void> remove(const std::string& path) override {
    return callStatus(std::move(SftpPacket(SftpType::Remove).string(path)), "remove " + path);
  }

  Result<void> rmdir(const std::string& path) override {
    return callStatus(std::move(SftpPacket(SftpType::Rmdir).string(path)), "rmdir " + path);
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    return callStatus(std::move(SftpPacket(SftpType::Rename).string(from).string(to)),
                      fmt::format("rename {} to {}", from, to));
  }

  Result<void> posixRename(const std::string& from, const std::string& to) override {
    const std::string what = fmt::format("rename {} over {}", from, to);
    if (!hasExtension(kPosixRename)) return fail(unsupportedError(what, kPosixRename));
    return callStatus(std::move(SftpPacket(SftpType::Extended).string(kPosixRename).string(from).string(to)), what);
  }

  Result<std::string> readlink(const std::string& path) override {
    return oneName(SftpType::Readlink, path, "readlink " + path);
  }

  Result<std::string> realpath(const std::string& path) override {
    return oneName(SftpType::Realpath, path, "realpath " + path);
  }

  Result<void> chmod(const std::string& path, uint32_t mode) override {
    return callStatus(std::move(SftpPacket(SftpType::Setstat).string(path).attributes({.permissions = mode})),
                      fmt::format("chmod {:o} {}", mode, path));
  }

  Result<void> setstat(const std::string& path, const SftpSetAttributes& attributes) override {
    return callStatus(std::move(SftpPacket(SftpType::Setstat).string(path).attributes(attributes)),
                      "setstat " + path);
  }

  Result<SftpStatvfs> statvfs(const std::string& path) override {
    const std::string what = "statvfs " + path;
    if (!hasExtension(kStatvfs)) return fail(unsupportedError(what, kStatvfs));
    auto reply = call(std::move(SftpPacket(SftpType::Extended).string(kStatvfs).string(path)), what);
    if (!reply) return fail(std::move(reply.error()));
    auto body = expectReply(std::move(*reply), SftpType::ExtendedReply, what);
    if (!body) return fail(std::move(body.error()));
    SftpReader r(*body);
    SftpStatvfs v;
    for (uint64_t* field : {&v.bsize, &v.frsize, &v.blocks, &v.bfree, &v.bavail, &v.files, &v.ffree, &v.favail,
                            &v.fsid, &v.flag, &v.namemax}) {
      *field = r.u64();
    }
    if (!r.ok()) return fail(malformedReply(what));
    return v;
  }

  // The server's maximum read and write lengths, 0 where it names none.
  Result<std::pair<uint64_t, uint64_t>> limits() {
    const std::string what = "ask for the limits";
    auto reply = call(std::move(SftpPacket(SftpType::Extended).string(kLimits)), what);
    if (!reply) return fail(std::move(reply.error()));
    auto body = expectReply(std::move(*reply), SftpType::ExtendedReply, what);
    if (!body) return fail(std::move(body.error()));
    SftpReader r(*body);
    r.u64();  // packet length
    uint64_t maxRead = r.u64();
    uint64_t maxWrite = r.u64();
    if (!r.ok()) return fail(malformedReply(what));
    return std::pair{maxRead, maxWrite};
  }

  Extensions extensions() const override { return extensions_; }

  Result<void> close() override {
    closeRequested_.store(true);
    channel_->close();  // the reader wakes with ErrorKind::Closed and fails what is pending
    std::unique_lock lock(mu_);
    endedCv_.wait(lock, [&] { return end_.has_value(); });
    return {};
  }

  bool ended() const override {
    std::lock_guard lock(mu_);
    return end_.has_value();
  }

 private:
  Result<std::string> oneName(SftpType type, const std::string& path, const std::string& what) {
    auto reply = call(std::move(SftpPacket(type).string(path)), what);
    if (!reply) return fail(std::move(reply.error()));
    auto body = expectReply(std::move(*reply), SftpType::Name, what);
    if (!body) return fail(std::move(body.error()));
    auto names = parseSftpNames(*body);
    if (!names || names->size() != 1) return fail(malformedReply(what));
    return std::move(names->front().name);
  }

  // Why the session is over, given the channel's error.
  Error endOf(const Error& channelError) const {
    if (closeRequested_.load()) return sessionClosedError();
    if (channelError.is(ErrorKind::ConnectionGone)) return Error(channelError).withCode(kSftpConnectionLost);
    return serverEndedError();
  }

  void readLoop(std::string in) {
    Error why;
    try {
      why = readPackets(std::move(in));
    } catch (const std::exception& e) {
      spdlog::error("[SFTP] reader stopped: {}", e.what());
      why = Error(fmt::format("reader stopped: {}", e.what())).withCode(kSftpConnectionLost);
    }
    channel_->close();
    finish(std::move(why));
  }

  // Cuts the channel's bytes into packets and completes their requests, until the channel ends.
  Error readPackets(std::string in) {
    size_t pos = 0;  // where in `in` the next packet starts
    while (true) {
      while (true) {
        auto length = sftpFrameLength(std::string_view(in).substr(pos));
        if (!length) break;
        if (*length < 5 || *length > maxReply_) {
          return Error(fmt::format("malformed reply of {} bytes", *length)).withCode(kSftpBadMessage);
        }
        if (in.size() - pos - kSftpLengthSize < *length) {
          in.reserve(pos + kSftpLengthSize + *length);
          break;
        }
        if (!dispatch(std::string_view(in).substr(pos + kSftpLengthSize, *length))) {
          return Error("malformed reply").withCode(kSftpBadMessage);
        }
        pos += kSftpLengthSize + *length;
      }
      if (pos == in.size()) {
        in.clear();
      } else if (pos > 0) {
        in.erase(0, pos);
      }
      pos = 0;

      // Wakes once the packet begun is whole, not for every SSH packet of it.
      size_t need = kSftpLengthSize;
      if (auto length = sftpFrameLength(in)) need += *length;
      auto chunk = channel_->readAny(stallDeadline(), need - in.size());
      if (!chunk && chunk.error().is(ErrorKind::Timeout)) {
        if (stalled()) return stallError();
        continue;
      }
      if (!chunk) return endOf(chunk.error());
      if (!chunk->data.empty()) {
        std::lock_guard lock(mu_);
        waitingSince_ = Clock::now();  // the server is answering, however slowly
      }
      if (chunk->ended) return closeRequested_.load() ? sessionClosedError() : serverEndedError();
      if (chunk->stream == Stream::Stderr) continue;  // the server's diagnostics: not ours to show
      if (in.empty()) {
        in.swap(chunk->data);
      } else {
        in += chunk->data;
      }
    }
  }

  // True iff requests wait and the server has sent nothing for the operation timeout: a path that
  // stopped carrying bytes. Ending the session then fails every waiting call, file reads and
  // writes included, instead of leaving them blocked for ever.
  bool stalled() const {
    std::lock_guard lock(mu_);
    return !pending_.empty() && Clock::now() - waitingSince_ >= connection_->operationTimeout();
  }
  // When the reader next looks for a stall: the moment the oldest wait would become one.
  Clock::time_point stallDeadline() const {
    std::lock_guard lock(mu_);
    return (pending_.empty() ? Clock::now() : waitingSince_) + connection_->operationTimeout();
  }
  Error stallError() const {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(connection_->operationTimeout()).count();
    return Error(fmt::format("no answer from the server for {}s", seconds), ErrorKind::Timeout)
        .withCode(kSftpConnectionLost);
  }

  // False iff the packet is too short to carry a type and an id.
  bool dispatch(std::string_view packet) {
    SftpReader r(packet);
    auto type = static_cast<SftpType>(r.u8());
    uint32_t id = r.u32();
    if (!r.ok()) return false;
    Completion done;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) {
        spdlog::debug("[SFTP] reply {} for no request", id);
        return true;
      }
      done = std::move(it->second);
      pending_.erase(it);
    }
    done(Reply{type, r.rest()});
    return true;
  }

  // Marks the session over and fails every request still waiting.
  void finish(Error why) {
    std::unordered_map<uint32_t, Completion> orphans;
    Error end;
    {
      std::lock_guard lock(mu_);
      if (!end_) end_ = std::move(why);
      end = *end_;
      orphans.swap(pending_);
      endedCv_.notify_all();
    }
    for (auto& [id, done] : orphans) done(fail(end));
  }

  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<Channel> channel_;
  const Extensions extensions_;  // as announced, never changed
  const size_t maxReply_;
  // Keeps the pieces of one packet together on the channel. Held only around Channel::enqueue,
  // which never waits.
  std::mutex sendMu_;
  // Set by settleSizes before the client is handed out; constant after.
  size_t readSize_ = kFallbackRequestSize, writeSize_ = kFallbackRequestSize;
  size_t readAhead_ = 0, writeBehind_ = 0;
  std::atomic<bool> closeRequested_{false};

  // Guards pending_, nextId_ and end_. A leaf: nothing else is taken under it, no I/O, no
  // completion runs.
  mutable std::mutex mu_;
  std::condition_variable endedCv_;  // end_ was set
  std::unordered_map<uint32_t, Completion> pending_;
  uint32_t nextId_ = 1;
  std::optional<Error> end_;  // why the session ended; set once, by the reader's finish()
  // Since when the requests in pending_ have had no byte from the server.
  Clock::time_point waitingSince_ = Clock::now();

  std::thread reader_;  // last: joined before the members it uses go
};

// One READ of a file's read-ahead.
struct ReadSlot {
  ReadSlot(uint64_t offset, uint32_t length) : offset(offset), length(length) {}
  const uint64_t offset;
  const uint32_t length;
  // Under the file's lock:
  bool sent = false;
  bool done = false;
  bool eof = false;
  bool dropped = false;  // nobody wants it any more (a seek, a write, an error, close)
  std::string data;
  size_t taken = 0;  // bytes of `data` handed to the caller
  std::optional<Error> error;
};

// What a file shares with its completions on the reader thread.
struct FileState {
  explicit FileState(std::string path) : path(std::move(path)) {}
  const std::string path;
  // Guards the fields below and the file's own state. A leaf, taken by completions: nothing is
  // sent while it is held.
  std::mutex mu;
  std::condition_variable cv;  // a reply arrived, or cancel() or close() was called
  size_t outstanding = 0;      // requests being sent or sent, not answered
  size_t writesInFlight = 0;
  size_t writeBytesInFlight = 0;
  std::optional<Error> writeError;  // the first refused write; sticks
  std::atomic<uint64_t> acknowledged{0};  // changed under mu, read anywhere
  bool canceled = false;
  bool closing = false;
};

class SftpV3File final : public SftpFile {
 public:
  SftpV3File(std::shared_ptr<SftpV3Client> client, std::string handle, std::string path)
      : client_(std::move(client)), handle_(std::move(handle)), st_(std::make_shared<FileState>(std::move(path))) {}
  ~SftpV3File() override { (void)close(); }  // nobody is left to be told of a failure

  Result<size_t> read(std::span<char> buf) override {
    std::unique_lock lock(st_->mu);
    if (auto usable = check("read"); !usable) return fail(std::move(usable.error()));
    if (buf.empty()) return size_t{0};
    // The server must have written what this handle wrote before it reads.
    if (queued_ || st_->writesInFlight > 0) {
      if (auto written = finishWrites(lock, "read"); !written) return fail(std::move(written.error()));
    }
    if (ahead_.empty() || ahead_.front()->offset + ahead_.front()->taken != pos_) {
      dropReadAhead();
      nextRead_ = pos_;
      aheadTarget_ = std::min(client_->readAhead(), std::max(client_->readSize(), buf.size()));
    }
    while (true) {
      if (auto sent = topUp(lock); !sent) return fail(std::move(sent.error()));
      st_->cv.wait(lock, [&] { return st_->closing || st_->canceled || ahead_.front()->done; });
      if (auto usable = check("read"); !usable) return fail(std::move(usable.error()));
      size_t copied = 0;
      while (copied < buf.size() && !ahead_.empty() && ahead_.front()->done) {
        ReadSlot& slot = *ahead_.front();
        if (slot.error) {
          if (copied > 0) break;  // the error waits for the next call
          Error error = *slot.error;
          dropReadAhead();
          return fail(std::move(error));
        }
        if (slot.eof) {
          if (copied > 0) break;
          dropReadAhead();
          return size_t{0};
        }
        size_t n = std::min(buf.size() - copied, slot.data.size() - slot.taken);
        std::memcpy(buf.data() + copied, slot.data.data() + slot.taken, n);
        copied += n;
        slot.taken += n;
        pos_ += n;
        if (slot.taken < slot.data.size()) break;
        std::shared_ptr<ReadSlot> used = std::move(ahead_.front());
        ahead_.pop_front();
        if (used->data.size() < used->length) {
          // A short answer (OpenSSH gives at most ~255 KiB at once): the rest of its range comes
          // before anything already asked for after it.
          ahead_.push_front(std::make_shared<ReadSlot>(used->offset + used->data.size(),
                                                       static_cast<uint32_t>(used->length - used->data.size())));
        } else {
          aheadTarget_ = std::min(client_->readAhead(), aheadTarget_ * 2);
        }
      }
      if (copied > 0) {
        if (auto sent = topUp(lock); !sent && !st_->closing && !st_->canceled) return fail(std::move(sent.error()));
        return copied;
      }
    }
  }

  Result<void> write(std::string_view data) override {
    std::unique_lock lock(st_->mu);
    if (auto usable = check("write"); !usable) return usable;
    if (st_->writeError) return fail(*st_->writeError);
    if (!ahead_.empty()) dropReadAhead();
    const size_t chunk = client_->writeSize();
    while (!data.empty()) {
      if (!queued_ && data.size() >= chunk) {
        // A whole request of the caller's bytes goes out as they are, without a copy of ours.
        if (auto room = waitForWriteRoom(lock, chunk, "write"); !room) return room;
        SftpPacket head(SftpType::Write, handle_.size() + 16);
        head.string(handle_).u64(pos_).openString();
        pos_ += chunk;
        sendWrite(lock, std::move(head), chunk, data.substr(0, chunk));
        data.remove_prefix(chunk);
        if (auto usable = check("write"); !usable) return usable;
        continue;
      }
      if (!queued_) {
        queued_.emplace(SftpType::Write, handle_.size() + 16 + chunk);
        queued_->string(handle_).u64(pos_).openString();
        queuedLength_ = 0;
      }
      size_t n = std::min(data.size(), chunk - queuedLength_);
      queued_->append(data.substr(0, n));
      queuedLength_ += n;
      pos_ += n;
      data.remove_prefix(n);
      if (queuedLength_ == chunk) {
        if (auto sent = sendQueued(lock, "write"); !sent) return sent;
      }
    }
    // With nothing in flight the path is idle: holding the bytes back would only add delay.
    if (queued_ && st_->writesInFlight == 0) {
      if (auto sent = sendQueued(lock, "write"); !sent) return sent;
    }
    if (st_->writeError) return fail(*st_->writeError);
    return {};
  }

  Result<void> flush() override {
    std::unique_lock lock(st_->mu);
    if (auto usable = check("flush"); !usable) return usable;
    return finishWrites(lock, "flush");
  }

  Result<void> seek(uint64_t offset) override {
    std::unique_lock lock(st_->mu);
    if (auto usable = check("seek"); !usable) return usable;
    if (offset == pos_) return {};
    if (queued_) {
      if (auto sent = sendQueued(lock, "seek"); !sent) return sent;
    }
    dropReadAhead();
    pos_ = offset;
    return {};
  }

  Result<SftpAttributes> fstat() override {
    {
      std::unique_lock lock(st_->mu);
      if (auto usable = check("fstat"); !usable) return fail(std::move(usable.error()));
      if (queued_ || st_->writesInFlight > 0) {
        if (auto written = finishWrites(lock, "fstat"); !written) return fail(std::move(written.error()));
      }
    }
    return client_->attributesOf(SftpType::Fstat, handle_, "fstat " + st_->path);
  }

  uint64_t acknowledged() const override { return st_->acknowledged.load(); }

  void cancel() override {
    std::lock_guard lock(st_->mu);
    st_->canceled = true;
    queued_.reset();
    st_->cv.notify_all();
  }

  Result<void> close() override {
    std::unique_lock lock(st_->mu);
    if (closeStarted_) {
      st_->cv.wait(lock, [&] { return closeDone_; });
      return closeResult_;
    }
    closeStarted_ = true;
    st_->closing = true;
    st_->cv.notify_all();  // waiting reads and writes fail now
    if (queued_ && !st_->canceled && !st_->writeError) sendQueuedNow(lock);
    queued_.reset();
    // Every request on the handle is answered before the handle goes.
    st_->cv.wait(lock, [&] { return st_->outstanding == 0; });
    dropReadAhead();
    std::optional<Error> writeError = st_->writeError;
    lock.unlock();
    Result<void> closed = client_->closeHandle(handle_, "close " + st_->path);
    lock.lock();
    if (writeError && !endedByClient(*writeError)) {
      closeResult_ = fail(std::move(*writeError));
    } else {
      closeResult_ = std::move(closed);
    }
    closeDone_ = true;
    st_->cv.notify_all();
    return closeResult_;
  }

 private:
  // Closed and cancelled files refuse work. REQUIRES: st_->mu held.
  Result<void> check(std::string_view op) const {
    if (st_->closing) return fail(Error(fmt::format("sftp: {} {}: file closed", op, st_->path), ErrorKind::Closed));
    if (st_->canceled) return fail(Error(fmt::format("sftp: {} {}: canceled", op, st_->path), ErrorKind::Canceled));
    return {};
  }

  // Forgets the read-ahead; replies still on their way are dropped when they come.
  // REQUIRES: st_->mu held.
  void dropReadAhead() {
    for (auto& slot : ahead_) {
      slot->dropped = true;
      slot->data = std::string();
    }
    ahead_.clear();
  }

  // Sends the slots not sent yet and new ones up to the window. Releases the lock while sending.
  Result<void> topUp(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<ReadSlot>> batch;
    size_t inWindow = 0;
    for (const auto& slot : ahead_) {
      inWindow += slot->done ? slot->data.size() - slot->taken : slot->length;
      if (!slot->sent) batch.push_back(slot);
    }
    const size_t size = client_->readSize();
    while (inWindow < aheadTarget_) {
      ahead_.push_back(std::make_shared<ReadSlot>(nextRead_, static_cast<uint32_t>(size)));
      batch.push_back(ahead_.back());
      nextRead_ += size;
      inWindow += size;
    }
    if (batch.empty()) return {};
    for (auto& slot : batch) slot->sent = true;
    st_->outstanding += batch.size();
    lock.unlock();
    for (auto& slot : batch) sendRead(std::move(slot));
    lock.lock();
    return check("read");
  }

  void sendRead(std::shared_ptr<ReadSlot> slot) {
    SftpPacket packet(SftpType::Read, handle_.size() + 16);
    packet.string(handle_).u64(slot->offset).u32(slot->length);
    client_->send(std::move(packet), [st = st_, slot = std::move(slot)](Result<Reply> reply) {
      // Parsed and copied before taking the lock, which the caller may hold while it copies out
      // the replies before this one.
      std::string data;
      bool eof = false;
      std::optional<Error> error;
      auto what = [&] { return "read " + st->path; };
      if (!reply) {
        error = withContext(reply.error(), what());
      } else if (reply->type == SftpType::Data) {
        SftpReader r(reply->body);
        std::string_view bytes = r.string();
        if (!r.ok() || bytes.size() > slot->length) {
          error = malformedReply(what());
        } else if (bytes.empty()) {
          eof = true;  // asking again would only get nothing again
        } else {
          data.assign(bytes);
        }
      } else if (reply->type == SftpType::Status) {
        auto status = parseSftpStatus(reply->body);
        if (status && status->code == kSftpEof) {
          eof = true;
        } else {
          auto r = statusResult(reply->type, reply->body, what());
          error = r ? unexpectedReply(what(), reply->type) : std::move(r.error());
        }
      } else {
        error = unexpectedReply(what(), reply->type);
      }
      std::lock_guard lock(st->mu);
      --st->outstanding;
      if (!slot->dropped) {
        slot->data = std::move(data);
        slot->eof = eof;
        slot->error = std::move(error);
      }
      slot->done = true;
      st->cv.notify_all();
    });
  }

  // Waits until `length` more bytes of writes fit the window. REQUIRES: st_->mu held by `lock`.
  Result<void> waitForWriteRoom(std::unique_lock<std::mutex>& lock, size_t length, std::string_view op) {
    st_->cv.wait(lock, [&] {
      return st_->writesInFlight == 0 || st_->writeBytesInFlight + length <= client_->writeBehind() ||
             st_->writeError || st_->closing || st_->canceled;
    });
    if (auto usable = check(op); !usable) return usable;
    if (st_->writeError) return fail(*st_->writeError);
    return {};
  }

  // Sends the gathered WRITE once the window has room. Releases the lock while sending.
  Result<void> sendQueued(std::unique_lock<std::mutex>& lock, std::string_view op) {
    if (auto room = waitForWriteRoom(lock, queuedLength_, op); !room) return room;
    sendQueuedNow(lock);
    return check(op);
  }

  // REQUIRES: queued_ holds a WRITE. Releases the lock while sending.
  void sendQueuedNow(std::unique_lock<std::mutex>& lock) {
    const size_t length = queuedLength_;
    SftpPacket packet = std::move(*queued_);
    queued_.reset();
    sendWrite(lock, std::move(packet), length, {});
  }

  // Sends a WRITE of `length` bytes: `packet` and `trailing` hold them. Releases the lock while
  // sending; `trailing` must stay valid until this returns.
  void sendWrite(std::unique_lock<std::mutex>& lock, SftpPacket packet, size_t length, std::string_view trailing) {
    ++st_->outstanding;
    ++st_->writesInFlight;
    st_->writeBytesInFlight += length;
    lock.unlock();
    client_->send(
        std::move(packet),
        [st = st_, length](Result<Reply> reply) {
          std::optional<Error> error;
          if (!reply) {
            error = withContext(reply.error(), "write " + st->path);
          } else if (auto status = statusResult(reply->type, reply->body, "write " + st->path); !status) {
            error = std::move(status.error());
          }
          std::lock_guard lock(st->mu);
          --st->outstanding;
          --st->writesInFlight;
          st->writeBytesInFlight -= length;
          if (!error) {
            st->acknowledged.fetch_add(length);
          } else if (!st->writeError) {
            st->writeError = std::move(error);
          }
          st->cv.notify_all();
        },
        trailing);
    lock.lock();
  }

  // Sends what is queued and waits for every write's answer.
  Result<void> finishWrites(std::unique_lock<std::mutex>& lock, std::string_view op) {
    if (queued_) {
      if (auto sent = sendQueued(lock, op); !sent) return sent;
    }
    st_->cv.wait(lock, [&] { return st_->writesInFlight == 0 || st_->closing || st_->canceled; });
    if (auto usable = check(op); !usable) return usable;
    if (st_->writeError) return fail(*st_->writeError);
    return {};
  }

  const std::shared_ptr<SftpV3Client> client_;
  const std::string handle_;
  const std::shared_ptr<FileState> st_;
  // Under st_->mu:
  uint64_t pos_ = 0;
  std::deque<std::shared_ptr<ReadSlot>> ahead_;  // READs from pos_ on, in file order
  uint64_t nextRead_ = 0;                        // where the next READ of the window starts
  size_t aheadTarget_ = 0;                       // bytes to keep asked for; grows while reading on
  std::optional<SftpPacket> queued_;             // a WRITE gathering data at its offset
  size_t queuedLength_ = 0;
  bool closeStarted_ = false;
  bool closeDone_ = false;
  Result<void> closeResult_;
};

Result<std::unique_ptr<SftpFile>> SftpV3Client::open(const std::string& path, int flags, uint32_t mode) {
  const std::string what = "open " + path;
  SftpSetAttributes attributes;
  if (flags & O_CREAT) attributes.permissions = mode;
  auto reply = call(std::move(SftpPacket(SftpType::Open).string(path).u32(sftpOpenFlags(flags)).attributes(attributes)),
                    what);
  if (!reply) return fail(std::move(reply.error()));
  auto body = expectReply(std::move(*reply), SftpType::Handle, what);
  if (!body) return fail(std::move(body.error()));
  SftpReader r(*body);
  std::string handle(r.string());
  if (!r.ok()) return fail(malformedReply(what));
  return std::make_unique<SftpV3File>(shared_from_this(), std::move(handle), path);
}

}  // namespace

Result<std::shared_ptr<SftpClient>> newSftpClient(std::shared_ptr<Connection> connection, SftpOptions options) {
  constexpr std::string_view kWhat = "start the session";
  auto failed = [&](const Error& cause) { return fail(withContext(cause, kWhat)); };
  auto channel = connection->openSession();
  if (!channel) return failed(channel.error());
  if (auto r = (*channel)->requestSubsystem(options.subsystem); !r) return failed(r.error());
  // Room for every read-ahead reply in flight, or the window, not the requests, would set the pace.
  (*channel)->setReceiveWindow(static_cast<uint32_t>(std::min(options.readAhead + kReceiveWindowMargin, kMaxReceiveWindow)));
  if (auto w = (*channel)->write(std::move(SftpPacket(SftpType::Init).u32(kProtocolVersion)).take(0)); !w) {
    return failed(w.error());
  }
  const size_t maxReply = std::max(kMaxReplyLength, std::min(options.readRequestSize, kMaxRequestSize) + 1024);
  std::string in;
  std::optional<uint32_t> length;
  while (!(length = sftpFrameLength(in)) || in.size() < kSftpLengthSize + *length) {
    if (length && (*length < 5 || *length > maxReply)) return fail(malformedReply(kWhat));
    auto chunk = (*channel)->readAny();
    if (!chunk) return failed(chunk.error());
    if (chunk->ended) return failed(serverEndedError());
    if (chunk->stream == Stream::Stdout) in += chunk->data;
  }
  std::string_view packet = std::string_view(in).substr(kSftpLengthSize, *length);
  if (static_cast<SftpType>(packet[0]) != SftpType::Version) {
    return fail(unexpectedReply(kWhat, static_cast<SftpType>(packet[0])));
  }
  auto version = parseSftpVersion(packet.substr(1));
  if (!version) return fail(malformedReply(kWhat));
  if (version->version < kProtocolVersion) {
    return fail(Error(fmt::format("sftp: {}: the server speaks version {}", kWhat, version->version),
                      ErrorKind::Unsupported)
                    .withCode(kSftpOpUnsupported));
  }
  auto client = std::make_shared<SftpV3Client>(std::move(connection), std::move(*channel),
                                               std::move(version->extensions), in.substr(kSftpLengthSize + *length),
                                               maxReply);
  uint64_t maxRead = 0, maxWrite = 0;
  if (client->hasExtension(kLimits)) {
    auto limits = client->limits();
    if (limits) {
      std::tie(maxRead, maxWrite) = *limits;
    } else if (limits.error().is(ErrorKind::ConnectionGone) || limits.error().is(ErrorKind::Closed)) {
      return fail(std::move(limits.error()));
    }  // else a refusal: the fallback sizes do
  }
  client->settleSizes(options, maxRead, maxWrite);
  return client;
}

}  // namespace keldaro::ssh
