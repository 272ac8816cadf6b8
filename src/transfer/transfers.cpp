#include "transfer/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "files/file_ops.h"
#include "files/upload.h"
#include "transfer/tracking_reader.h"
#include "utils/file_io.h"
#include "utils/thread.h"
#include "utils/unique_fd.h"

namespace keldaro::transfer {
namespace {

namespace fs = std::filesystem;

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

Result<size_t> readFd(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(std::string("read: ") + std::strerror(errno));
  }
}

Result<void> writeFd(int fd, std::string_view data) {
  if (int err = utils::writeAll(fd, data); err != 0) return fail(std::string("write: ") + std::strerror(err));
  return {};
}

// Opens a local path read-only; a path holding a NUL would name another file, so it fails EINVAL.
int openLocalForReading(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// A local descriptor the caller owns, as a ByteSource.
class FdReader final : public files::ByteSource {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> read(std::span<char> buf) override { return readFd(fd_, buf); }

 private:
  int fd_;
};

// An open remote file as a ByteSource.
class SftpReader final : public files::ByteSource {
 public:
  explicit SftpReader(ssh::SftpFile& file) : file_(file) {}
  Result<size_t> read(std::span<char> buf) override { return file_.read(buf); }

 private:
  ssh::SftpFile& file_;
};

// A local file read for an upload stream that cannot be cancelled itself: a stop request ends
// the stream at its next piece.
class StoppableFdReader final : public files::ByteSource {
 public:
  StoppableFdReader(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (stop_.stop_requested()) return fail("用户取消", ErrorKind::Canceled);
    return readFd(fd_, buf);
  }

 private:
  int fd_;
  std::stop_token stop_;
};

using ReadFn = std::function<Result<size_t>(std::span<char>)>;

// SHA-256 of the first `n` bytes `read` gives; nullopt when it ends sooner or fails. `alsoWrite`
// (may be empty) receives each piece, so a prefix can be checked and copied in one pass.
std::optional<std::string> prefixDigest(const ReadFn& read, int64_t n, const std::function<bool(std::string_view)>& alsoWrite = {}) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(TransferJobs::kPiece);
  while (n > 0) {
    auto got = read(std::span(buf.data(), static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())))));
    if (!got || *got == 0) return std::nullopt;
    if (EVP_DigestUpdate(md.get(), buf.data(), *got) != 1) return std::nullopt;
    if (alsoWrite && !alsoWrite(std::string_view(buf.data(), *got))) return std::nullopt;
    n -= static_cast<int64_t>(*got);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

// The hidden sibling a download fills before it takes the target's name. Removed unless
// committed; the worker that made it is its one owner.
class PartFile {
 public:
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    fd_.close();
    if (!committed_) ::unlink(path_.c_str());
  }

  // Creates it beside `target`; never opens an existing file.
  [[nodiscard]] static Result<std::unique_ptr<PartFile>> create(const std::string& target, const std::string& taskId) {
    if (target.empty() || target.find('\0') != std::string::npos) return fail("无效的本地路径", ErrorKind::InvalidArgument);
    fs::path final(target);
    fs::path part = final.parent_path() / ("." + final.filename().string() + ".part-" + taskId);
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(sysError("open", part.string(), errno));
    return std::unique_ptr<PartFile>(new PartFile(fd, part.string(), target));
  }

  int fd() const { return fd_.get(); }
  // Empties it again, for a resume that turned out not to match.
  [[nodiscard]] Result<void> restart() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      return fail(sysError("truncate", path_, errno));
    }
    return {};
  }
  // Makes it durable and moves it over the target, keeping an existing target's permissions.
  [[nodiscard]] Result<void> commit() {
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) (void)::fchmod(fd_.get(), st.st_mode & 07777);
    if (::fsync(fd_.get()) != 0) return fail(sysError("fsync", path_, errno));
    if (int err = fd_.close(); err != 0) return fail(sysError("close", path_, err));
    if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(sysError("rename", target_, errno));
    committed_ = true;
    return {};
  }

 private:
  PartFile(int fd, std::string path, std::string target) : fd_(fd), path_(std::move(path)), target_(std::move(target)) {}

  utils::UniqueFd fd_;
  std::string path_;
  std::string target_;
  bool committed_ = false;
};

// What one worker reports into.
struct Task {
  TransferRegistry& registry;
  const std::string& id;
  const std::stop_token& stop;

  void failed(const std::string& message) const {
    // A failure that a cancel caused stays "cancelled" (the registry keeps ended tasks frozen).
    if (!stop.stop_requested()) spdlog::warn("[Transfer] {}: {}", id, message);
    registry.failTransfer(id, message);
  }
};

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The copy loop of the workstation forms: `source` into `write` in pieces of `piece`, checking
// the stop flag between pieces; `afterPiece` (may be empty) gets the running count.
Result<void> copyPieces(files::ByteSource& source, const std::function<Result<void>(std::string_view)>& write,
                        size_t piece, const std::stop_token& stop, int64_t start,
                        const std::function<void(int64_t)>& afterPiece) {
  std::vector<char> buf(piece);
  int64_t count = start;
  for (;;) {
    if (stop.stop_requested()) return fail("用户取消", ErrorKind::Canceled);
    auto n = source.read(buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return {};
    if (auto w = write(std::string_view(buf.data(), *n)); !w) return w;
    count += static_cast<int64_t>(*n);
    if (afterPiece) afterPiece(count);
  }
}

void uploadLocal(const Task& t, const LocalTransfer& req, ssh::SftpClient& sftp) {
  utils::UniqueFd local(openLocalForReading(req.localPath));
  if (local.get() < 0) return t.failed("无法打开本地文件: " + sysError("open", req.localPath, errno).message());
  struct stat st {};
  if (::fstat(local.get(), &st) != 0) return t.failed("无法打开本地文件: " + sysError("stat", req.localPath, errno).message());
  const int64_t size = st.st_size;
  t.registry.setTotalSize(t.id, size);

  int64_t offset = 0;
  std::unique_ptr<ssh::SftpFile> target;
  if (req.resume) {
    auto remote = sftp.stat(req.remotePath);
    if (remote && remote->isRegular() && remote->size > 0 && static_cast<int64_t>(remote->size) < size) {
      const auto have = static_cast<int64_t>(remote->size);
      std::optional<std::string> remoteDigest;
      if (auto reader = sftp.open(req.remotePath, O_RDONLY)) {
        remoteDigest = prefixDigest([&](std::span<char> b) { return (*reader)->read(b); }, have);
        (void)(*reader)->close();
      }
      FdReader localReader(local.get());
      auto localDigest = prefixDigest([&](std::span<char> b) { return localReader.read(b); }, have);
      if (remoteDigest && localDigest && *remoteDigest == *localDigest) {
        if (auto writer = sftp.open(req.remotePath, O_WRONLY); writer && (*writer)->seek(remote->size)) {
          target = std::move(*writer);
          offset = have;
        }
      }
      if (::lseek(local.get(), offset, SEEK_SET) != offset) {
        return t.failed("传输失败: " + sysError("seek", req.localPath, errno).message());
      }
    }
  }
  if (!target) {
    auto created = sftp.open(req.remotePath, O_WRONLY | O_CREAT | O_TRUNC);
    if (!created) return t.failed("无法创建远程文件: " + created.error().message());
    target = std::move(*created);
  }
  // A cancel cuts a write that waits for the window at once instead of after its time-out.
  std::stop_callback cut(t.stop, [file = target.get()] { file->cancel(); });

  FdReader reader(local.get());
  TrackingReader tracked(reader, t.registry, t.id, offset);
  auto copied = copyPieces(tracked, [&](std::string_view d) { return target->write(d); }, TransferJobs::kPiece,
                           t.stop, offset, {});
  auto closed = target->close();
  if (t.stop.stop_requested()) return;  // "cancelled"; the partial remote file stays for a resume
  if (!copied) return t.failed("传输失败: " + copied.error().message());
  if (!closed) return t.failed("传输失败: " + closed.error().message());
  t.registry.completeUploadTask(t.id, size);
}

// How a download reports and names its failures: the transfer-local form or the session route's.
struct DownloadForm {
  bool resume = false;
  bool tracked = true;  // TrackingReader reports; else a report per piece by updateTransferProgress
  size_t piece = TransferJobs::kPiece;
  const char* openRemoteFailed;
  const char* createLocalFailed;
};

void downloadLocal(const Task& t, const std::string& localPath, const std::string& remotePath, ssh::SftpClient& sftp,
                   const DownloadForm& form) {
  auto opened = sftp.open(remotePath, O_RDONLY);
  if (!opened) return t.failed(form.openRemoteFailed + opened.error().message());
  std::unique_ptr<ssh::SftpFile> remote = std::move(*opened);
  std::stop_callback cut(t.stop, [file = remote.get()] { file->cancel(); });
  auto attrs = remote->fstat();
  if (!attrs) return t.failed(form.openRemoteFailed + attrs.error().message());
  const auto size = static_cast<int64_t>(attrs->size);
  if (form.tracked) t.registry.setTotalSize(t.id, size);

  auto part = PartFile::create(localPath, t.id);
  if (!part) return t.failed(form.createLocalFailed + part.error().message());
  int partFd = (*part)->fd();
  auto writePart = [partFd](std::string_view d) { return writeFd(partFd, d); };

  int64_t offset = 0;
  if (form.resume) {
    utils::UniqueFd existing(openLocalForReading(localPath));
    struct stat st {};
    if (existing.get() >= 0 && ::fstat(existing.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        st.st_size < size) {
      // The kept part is copied into the sibling while it is checked, so the file at the final
      // name stays untouched until the whole download is there.
      FdReader localReader(existing.get());
      auto localDigest = prefixDigest([&](std::span<char> b) { return localReader.read(b); }, st.st_size,
                                      [&](std::string_view d) { return bool(writePart(d)); });
      SftpReader remoteReader(*remote);
      auto remoteDigest = prefixDigest([&](std::span<char> b) { return remoteReader.read(b); }, st.st_size);
      if (t.stop.stop_requested()) return;
      if (localDigest && remoteDigest && *localDigest == *remoteDigest) {
        offset = st.st_size;  // the remote file's offset is there already
      } else {
        if (auto r = (*part)->restart(); !r) return t.failed("传输失败: " + r.error().message());
        if (auto r = remote->seek(0); !r) return t.failed("传输失败: " + r.error().message());
      }
    }
  }

  SftpReader reader(*remote);
  TrackingReader tracking(reader, t.registry, t.id, offset);
  std::function<void(int64_t)> report;
  if (!form.tracked) {
    report = [&t, size](int64_t count) {
      double percent = size > 0 ? static_cast<double>(count) / static_cast<double>(size) * 100 : 0;
      t.registry.updateTransferProgress(t.id, count, percent);
    };
  }
  files::ByteSource& source = form.tracked ? static_cast<files::ByteSource&>(tracking) : reader;
  auto copied = copyPieces(source, writePart, form.piece, t.stop, offset, report);
  if (t.stop.stop_requested()) {
    // "cancelled": the sibling goes now, not after the remote handle's close has drained.
    part->reset();
    return;
  }
  (void)remote->close();  // a read-only handle: nothing of ours is lost when its close fails
  if (!copied) return t.failed("传输失败: " + copied.error().message());
  if (auto r = (*part)->commit(); !r) return t.failed("传输失败: " + r.error().message());
  if (form.tracked) {
    t.registry.completeUploadTask(t.id, size);
  } else {
    t.registry.completeKeepingProgress(t.id);
  }
}

// Runs a worker's body; what escapes it fails the task instead of passing unseen.
template <class F>
void guarded(TransferRegistry& registry, const std::string& id, const char* what, F body) {
  try {
    body();
  } catch (const std::exception& e) {
    spdlog::error("[Transfer] {} panic: {}", what, e.what());
    registry.failTransfer(id, std::string("Panic: ") + e.what());
  } catch (...) {
    spdlog::error("[Transfer] {} panic: unknown exception", what);
    registry.failTransfer(id, "Panic: unknown exception");
  }
}

}  // namespace

std::string lastPathElement(std::string_view path) {
  size_t end = path.find_last_not_of("/\\");
  if (end == std::string_view::npos) return "";
  size_t start = path.find_last_of("/\\", end);
  std::string_view name = path.substr(start == std::string_view::npos ? 0 : start + 1,
                                      end - (start == std::string_view::npos ? 0 : start + 1) + 1);
  return name == "." ? "" : std::string(name);
}

TransferJobs::TransferJobs(ssh::SSHManager& manager, TransferRegistry& registry)
    : manager_(manager), registry_(registry) {}

TransferJobs::~TransferJobs() { shutdown(); }

Result<std::string> TransferJobs::registerFresh(const std::string& prefix, NewTask task, std::stop_source stop) {
  // Ids are stamps: two requests in one nanosecond (or a client's id that happens to match) take
  // the next free one.
  task.cancel = [stop]() mutable { stop.request_stop(); };
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int64_t stamp = nowNanos();
    int64_t last = lastStamp_.load();
    do {
      if (stamp <= last) stamp = last + 1;
    } while (!lastStamp_.compare_exchange_weak(last, stamp));
    task.id = prefix + std::to_string(stamp);
    auto added = registry_.registerTask(task);
    if (added) return task.id;
    if (!added.error().is(ErrorKind::TargetExists)) return fail(std::move(added.error()));
  }
  return fail("无法分配传输任务编号");
}

template <class F>
Result<std::string> TransferJobs::launch(const std::string& taskId, F work) {
  reapFinished();
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    registry_.failTransfer(taskId, "服务正在关闭");
    return fail("服务正在关闭", ErrorKind::Closed);
  }
  auto it = workers_.emplace(workers_.end());
  it->taskId = taskId;
  // Started under the lock so that `it->thread` is set before anyone can reap the worker; the
  // thread's last step waits for the lock, nothing more.
  auto thread = utils::startJoiningThread("transfer", [this, it, work = std::move(work)]() mutable {
    work();
    std::lock_guard done(mu_);
    it->done = true;
  });
  if (!thread) {
    workers_.erase(it);
    lock.unlock();
    registry_.failTransfer(taskId, thread.error().message());
    return fail(std::move(thread.error()));
  }
  it->thread = std::move(*thread);
  return taskId;
}

void TransferJobs::reapFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : finished) w.thread.join();  // each has finished its work already
}

void TransferJobs::shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(workers_);
  }
  // Cancelled through the registry, so each task ends "cancelled" and its stop flag is raised.
  for (auto& w : all) (void)registry_.cancel(w.taskId);
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

size_t TransferJobs::workerCount() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

Result<std::string> TransferJobs::startLocal(LocalTransfer request, std::shared_ptr<ssh::SftpClient> sftp) {
  std::stop_source stop;
  std::string name = lastPathElement(request.direction == "upload" ? request.localPath : request.remotePath);
  auto id = registerFresh("", {.name = std::move(name), .direction = request.direction}, stop);
  if (!id) return id;
  return launch(*id, [this, id = *id, request = std::move(request), sftp = std::move(sftp), stop = stop.get_token()] {
    guarded(registry_, id, "Transfer", [&] {
      Task t{registry_, id, stop};
      if (stop.stop_requested()) return;
      if (request.direction == "upload") return uploadLocal(t, request, *sftp);
      if (request.direction == "download") {
        return downloadLocal(t, request.localPath, request.remotePath, *sftp,
                             {.resume = request.resume,
                              .openRemoteFailed = "无法打开远程文件: ",
                              .createLocalFailed = "无法创建本地文件: "});
      }
      t.failed("无效的传输方向");
    });
  });
}

Result<std::string> TransferJobs::startRemote(RemoteTransfer request) {
  int64_t size = 0;
  if (auto client = manager_.GetClient(request.srcSessionId)) {
    if (auto sftp = client->GetSftpClient()) {
      auto st = (*sftp)->stat(files::resolvePath(request.srcPath, client->HomeDir()));
      if (st && !st->isDir()) size = static_cast<int64_t>(st->size);
    }
  }
  std::string name = lastPathElement(request.srcPath);
  if (name.empty()) name = lastPathElement(request.dstPath);
  std::stop_source stop;
  auto id = registerFresh("xfer-", {.name = std::move(name), .direction = "cross-server", .totalSize = size}, stop);
  if (!id) return id;
  return launch(*id, [this, id = *id, request = std::move(request), size, stop = stop.get_token()] {
    guarded(registry_, id, "TransferRemote", [&] {
      Task t{registry_, id, stop};
      int64_t total = size;
      auto copied = files::TransferWithProgress(manager_, stop, request.srcSessionId, request.srcPath,
                                                request.dstSessionId, request.dstPath,
                                                [&](int64_t done, int64_t all) {
                                                  if (all > 0) {
                                                    total = all;
                                                    registry_.setTotalSize(id, all);
                                                  }
                                                  registry_.updateProgress(id, done);
                                                });
      if (!copied) return t.failed(copied.error().message());
      registry_.completeUploadTask(id, total);
    });
  });
}

Result<std::string> TransferJobs::startSessionTransfer(std::string sessionId, std::string direction,
                                                       std::string localPath, std::string remotePath) {
  std::stop_source stop;
  std::string name = lastPathElement(direction == "upload" ? localPath : remotePath);
  auto id = registerFresh("", {.name = std::move(name), .direction = direction}, stop);
  if (!id) return id;
  return launch(*id, [this, id = *id, sessionId = std::move(sessionId), direction = std::move(direction),
                      localPath = std::move(localPath), remotePath = std::move(remotePath), stop = stop.get_token()] {
    guarded(registry_, id, "Transfer", [&] {
      Task t{registry_, id, stop};
      auto client = manager_.GetClient(sessionId);
      if (!client) return t.failed("session not found");
      auto sftp = client->GetSftpClient();
      if (!sftp) return t.failed("SFTP unavailable: " + sftp.error().message());
      if (direction == "upload") {
        utils::UniqueFd local(openLocalForReading(localPath));
        struct stat st {};
        if (local.get() < 0 || ::fstat(local.get(), &st) != 0) {
          return t.failed("open local failed: " + sysError("open", localPath, errno).message());
        }
        StoppableFdReader source(local.get(), stop);
        auto sent = files::UploadStreamWithProgress(
            manager_, id, sessionId, remotePath, source, st.st_size, true, [&](int64_t written, int64_t total) {
              double percent = total > 0 ? static_cast<double>(written) / static_cast<double>(total) * 100 : 0;
              registry_.updateTransferProgress(id, written, percent);
            });
        if (stop.stop_requested()) return;
        if (!sent) return t.failed("upload failed: " + sent.error().message());
        registry_.completeKeepingProgress(id);
        return;
      }
      downloadLocal(t, localPath, remotePath, **sftp,
                    {.tracked = false,
                     .piece = kSessionPiece,
                     .openRemoteFailed = "open remote failed: ",
                     .createLocalFailed = "create local failed: "});
    });
  });
}

}  // namespace keldaro::transfer
