#include "files/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/file_ops.h"
#include "ssh/shell_quote.h"
#include "utils/ascii_space.h"
#include "utils/random_id.h"
#include "utils/thread.h"

namespace keldaro::files {
namespace {

using ssh::SftpAttributes;
using ssh::SftpClient;
using ssh::SftpFile;
using ssh::shellQuoteSingle;
using ssh::SSHClient;
using ssh::SSHManager;

constexpr std::string_view kCancelledText = "上传已取消";
// Piece of the plain upload and of the host-to-host copy; the SFTP client pipelines below it.
constexpr size_t kCopyPiece = 256 * 1024;
// How long the reading side of a tracked upload waits for a writer that takes no piece before it
// cuts the remote writes, which ends the writer at once. The SFTP client's own time-out for a
// silent server is far shorter; this guards against a writer stuck anywhere else.
constexpr auto kWriterStall = std::chrono::minutes(5);

Error prefixed(std::string_view prefix, const Error& cause) {
  return Error::around(std::string(prefix) + cause.message(), cause);
}

std::string incompleteText(int64_t expected, int64_t written) {
  return fmt::format("传输不完整: 期望 {} 字节，实际写入 {} 字节", expected, written);
}

// A NUL ends the SFTP session on the server and cuts a command line short.
Result<void> checkPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail("路径不能包含 NUL 字符", ErrorKind::InvalidArgument);
  return {};
}

struct SftpSession {
  std::shared_ptr<SSHClient> client;
  std::shared_ptr<SftpClient> sftp;
};

Result<SftpSession> sftpSessionOf(const SSHManager& manager, const std::string& id, std::string_view missingText,
                                  std::string_view initPrefix) {
  auto client = manager.GetClient(id);
  if (!client) return fail(std::string(missingText), ErrorKind::NotFound);
  auto sftp = client->GetSftpClient();
  if (!sftp) return fail(prefixed(initPrefix, sftp.error()));
  return SftpSession{std::move(client), std::move(*sftp)};
}

// True iff the host says `path` has exactly one link. SFTP does not carry the link count; a host
// that runs no commands answers nothing, and then the file counts as linked elsewhere.
bool singleLink(SSHManager& manager, const std::string& id, const std::string& path) {
  auto out = manager.ExecuteCommand(id, "LC_ALL=C stat -c %h -- " + shellQuoteSingle(path));
  return out && utils::trimAsciiSpace(*out) == "1";
}

// The remote file an upload or copy writes, and what the call made on the host, so that a failure
// removes exactly that.
class RemoteTarget {
 public:
  enum class Mode {
    Fresh,    // the target did not exist: this call made it
    Sibling,  // the new content goes to a hidden sibling that replaces the target at the end
    InPlace,  // an existing target that must keep its inode: truncated and rewritten
  };

  // `existenceRule`: an existing target fails with TargetExists instead of being replaced.
  // `createPrefix` heads the failure to open the file.
  static Result<RemoteTarget> open(SSHManager& manager, const std::string& id, std::shared_ptr<SftpClient> sftp,
                                   std::string target, bool existenceRule, std::string_view createPrefix) {
    RemoteTarget t(sftp, target);
    if (existenceRule) {
      if (sftp->stat(target)) {
        return fail(Error(fmt::format("远程文件已存在: {}（如需覆盖请设置 overwrite=true）", target),
                          ErrorKind::TargetExists));
      }
      // Exclusive, so that a file that appeared since the look is not overwritten after all.
      return t.create(target, O_WRONLY | O_CREAT | O_EXCL, 0666, Mode::Fresh, createPrefix);
    }
    auto existing = sftp->lstat(target);
    if (!existing && existing.error().is(ErrorKind::NotFound)) {
      return t.create(target, O_WRONLY | O_CREAT | O_TRUNC, 0666, Mode::Fresh, createPrefix);
    }
    if (existing && existing->isRegular() && sftp->hasExtension("posix-rename@openssh.com") &&
        singleLink(manager, id, target)) {
      std::string sibling = hiddenSiblingName(target, ".part");
      // Unreadable to others until it takes the target's place with the target's mode.
      auto file = sibling.empty() ? Result<std::unique_ptr<SftpFile>>(fail("no sibling"))
                                  : sftp->open(sibling, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (file) {
        // A rename would hand the file to its writer: one owned by someone else is written in place.
        auto made = (*file)->fstat();
        if (made && made->uid == existing->uid && made->gid == existing->gid) {
          t.file_ = std::move(*file);
          t.written_ = std::move(sibling);
          t.mode_ = Mode::Sibling;
          t.permissions_ = existing->permissions & 07777;
          return t;
        }
        (void)(*file)->close();
        if (auto removed = sftp->remove(sibling); !removed) spdlog::warn("[SFTP] unused sibling {} is left", sibling);
      }
    }
    // A link, a hard-linked or foreign file, a device, a folder the account may not write in.
    return t.create(target, O_WRONLY | O_CREAT | O_TRUNC, 0666, Mode::InPlace, createPrefix);
  }

  RemoteTarget(RemoteTarget&&) = default;
  // Closes the file if the caller did not settle it; what the call made stays.
  ~RemoteTarget() {
    if (file_ && !closed_) (void)file_->close();
  }

  // Valid until the target is destroyed, also after finish() or abandon().
  SftpFile& file() { return *file_; }
  Mode mode() const { return mode_; }

  // Sends what is queued, waits for every answer and closes the file: the first failure of its
  // writes or of the close.
  [[nodiscard]] Result<void> finish() {
    auto flushed = file_->flush();
    auto closed = file_->close();
    closed_ = true;
    if (!flushed) return flushed;
    return closed;
  }

  // After finish(): puts a sibling in the target's place with the target's mode.
  [[nodiscard]] Result<void> place() {
    if (mode_ != Mode::Sibling) return {};
    // Set now, after the writes: a write by anyone but root clears the set-ID bits.
    if (auto r = sftp_->chmod(written_, permissions_); !r) return fail(prefixed("替换目标文件失败: ", r.error()));
    if (auto r = sftp_->posixRename(written_, target_); !r) return fail(prefixed("替换目标文件失败: ", r.error()));
    placed_ = true;
    return {};
  }

  // Stops the writes, closes the file and removes the sibling; with `removeFresh` also a target
  // this call created. An existing target written in place is never removed: it is not ours.
  void abandon(bool removeFresh) {
    if (!closed_) {
      file_->cancel();
      (void)file_->close();
      closed_ = true;
    }
    if (placed_) return;
    const bool remove = mode_ == Mode::Sibling || (mode_ == Mode::Fresh && removeFresh);
    if (!remove) return;
    auto removed = sftp_->remove(written_);
    if (!removed && !removed.error().is(ErrorKind::NotFound)) {
      spdlog::warn("[SFTP] unfinished upload {} is left: {}", written_, removed.error().message());
    }
  }

 private:
  RemoteTarget(std::shared_ptr<SftpClient> sftp, const std::string& target)
      : sftp_(std::move(sftp)), target_(target), written_(target) {}

  Result<RemoteTarget> create(const std::string& path, int flags, uint32_t mode, Mode as, std::string_view prefix) {
    // 0666 leaves a new file's mode to the server's umask.
    auto file = sftp_->open(path, flags, mode);
    if (!file) return fail(prefixed(prefix, file.error()));
    file_ = std::move(*file);
    mode_ = as;
    return std::move(*this);
  }

  std::shared_ptr<SftpClient> sftp_;
  std::string target_;   // the expanded path the user named
  std::string written_;  // the path the bytes go to: target_ or its sibling
  Mode mode_ = Mode::Fresh;
  uint32_t permissions_ = 0;  // the replaced target's, for the sibling
  std::unique_ptr<SftpFile> file_;
  bool closed_ = false;
  bool placed_ = false;
};

struct Upload {
  SftpSession session;
  RemoteTarget target;
};

Result<Upload> startUpload(SSHManager& manager, const std::string& id, const std::string& remotePath, bool overwrite) {
  if (auto usable = checkPath(remotePath); !usable) return fail(std::move(usable.error()));
  auto s = sftpSessionOf(manager, id, "会话不存在", "SFTP初始化失败: ");
  if (!s) return fail(std::move(s.error()));
  auto target = RemoteTarget::open(manager, id, s->sftp, resolvePath(remotePath, s->client->HomeDir()), !overwrite,
                                   "创建文件失败: ");
  if (!target) return fail(std::move(target.error()));
  return Upload{std::move(*s), std::move(*target)};
}

// One piece between the reading loop and the writer thread of a tracked upload, handed over
// without a buffer of its own: put() returns once the writer has taken the piece, trading its
// previous buffer back, so two pieces exist at most.
//
// Thread safety: put() and close() belong to the reading thread, take() and writerStopped() to the
// writer. mu_ guards every member and is never held across I/O or a callback.
class HandOver {
 public:
  // Hands `piece` (its first `size` bytes) to the writer and returns with the writer's previous
  // buffer in `piece`; false at once when the writer has stopped. A writer that takes nothing for
  // kWriterStall gets `file` cut, which ends its write.
  bool put(std::vector<char>& piece, size_t size, SftpFile& file) {
    std::unique_lock lock(mu_);
    if (writerStopped_) return false;
    slot_ = &piece;
    size_ = size;
    cv_.notify_all();
    while (slot_ && !writerStopped_) {
      if (cv_.wait_for(lock, kWriterStall, [&] { return !slot_ || writerStopped_; })) break;
      lock.unlock();
      spdlog::warn("[SFTP] upload writer took no data for {} s; cutting it",
                   std::chrono::duration_cast<std::chrono::seconds>(kWriterStall).count());
      file.cancel();
      lock.lock();
    }
    const bool taken = !slot_;
    slot_ = nullptr;  // a stopped writer never touches it again
    return taken;
  }

  // No more pieces.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Swaps the next piece into `buffer` and sets `size`; false once closed with nothing left. The
  // wait ends when the reading thread puts or closes, which its caller owns.
  bool take(std::vector<char>& buffer, size_t& size) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ != nullptr || closed_; });
    if (!slot_) return false;
    buffer.swap(*slot_);
    size = size_;
    slot_ = nullptr;
    cv_.notify_all();
    return true;
  }

  void writerStopped() {
    std::lock_guard lock(mu_);
    writerStopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char>* slot_ = nullptr;  // the reader's buffer while a piece waits
  size_t size_ = 0;
  bool closed_ = false;
  bool writerStopped_ = false;
};

// The source of a host-to-host copy as a ByteSource.
class SftpFileSource final : public ByteSource {
 public:
  explicit SftpFileSource(SftpFile& file) : file_(file) {}
  Result<size_t> read(std::span<char> buf) override { return file_.read(buf); }

 private:
  SftpFile& file_;
};

// Counts what passes through it and reports (loaded, 0) each time at least reportEvery more bytes
// were read since the last report.
class CountingReader final : public ByteSource {
 public:
  CountingReader(ByteSource& inner, const TransferProgress& cb, int64_t reportEvery)
      : inner_(inner), cb_(cb), reportEvery_(reportEvery) {}
  Result<size_t> read(std::span<char> buf) override {
    auto n = inner_.read(buf);
    if (n && *n > 0) {
      loaded_ += static_cast<int64_t>(*n);
      if (cb_ && loaded_ - lastReport_ >= reportEvery_) {
        cb_(loaded_, 0);
        lastReport_ = loaded_;
      }
    }
    return n;
  }
  int64_t loaded() const { return loaded_; }

 private:
  ByteSource& inner_;
  int64_t loaded_ = 0;
  const TransferProgress& cb_;
  int64_t lastReport_ = 0;
  int64_t reportEvery_;
};

bool sameHost(const SSHClient& a, const SSHClient& b) {
  return a.ID == b.ID || (a.Host == b.Host && a.Port == b.Port);
}

// True iff the host says `a` and `b` are one file under two names (hard links), which a
// replacement in place would empty. A host that runs no commands says nothing.
bool sameInode(SSHManager& manager, const std::string& id, const std::string& a, const std::string& b) {
  auto out = manager.ExecuteCommand(
      id, fmt::format("LC_ALL=C stat -L -c %d:%i -- {} {}", shellQuoteSingle(a), shellQuoteSingle(b)));
  if (!out) return false;
  std::string_view text = utils::trimAsciiSpace(*out);
  size_t nl = text.find('\n');
  return nl != std::string_view::npos && text.substr(0, nl) == utils::trimAsciiSpace(text.substr(nl + 1));
}

}  // namespace

Result<size_t> StringSource::read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - at_);
  std::memcpy(buf.data(), data_.data() + at_, n);
  at_ += n;
  return n;
}

Result<std::unique_ptr<FdSource>> FdSource::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return fail(fmt::format("打开本地文件失败: {}: {}", path.string(), std::strerror(e)),
                e == ENOENT ? ErrorKind::NotFound : ErrorKind::Failed);
  }
  return std::make_unique<FdSource>(fd);
}

Result<size_t> FdSource::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(fmt::format("读取本地文件失败: {}", std::strerror(errno)));
  }
}

Error errUploadCancelled() { return Error(std::string(kCancelledText), ErrorKind::Canceled); }

bool isUploadCancelled(const Error& error) {
  return error.is(ErrorKind::Canceled) && error.message() == kCancelledText;
}

Result<void> UploadStream(SSHManager& manager, const std::string& id, const std::string& remotePath,
                          ByteSource& source, int64_t expectedSize, bool overwrite) {
  auto up = startUpload(manager, id, remotePath, overwrite);
  if (!up) return fail(std::move(up.error()));
  RemoteTarget& target = up->target;
  std::vector<char> piece(kCopyPiece);
  int64_t written = 0;
  for (;;) {
    auto n = source.read(piece);
    if (!n) {
      target.abandon(true);
      return fail(prefixed("传输失败: ", n.error()));
    }
    if (*n == 0) break;
    if (auto w = target.file().write(std::string_view(piece.data(), *n)); !w) {
      target.abandon(true);
      return fail(prefixed("传输失败: ", w.error()));
    }
    written += static_cast<int64_t>(*n);
  }
  if (expectedSize > 0 && written != expectedSize) {
    target.abandon(true);
    return fail(incompleteText(expectedSize, written));
  }
  // With write-behind a refused write surfaces here, so the close counts.
  if (auto done = target.finish(); !done) {
    target.abandon(true);
    return fail(prefixed("传输失败: ", done.error()));
  }
  if (auto placed = target.place(); !placed) {
    target.abandon(true);
    return placed;
  }
  return {};
}

Result<void> UploadStreamWithProgress(SSHManager& manager, const std::string& /*taskId*/, const std::string& id,
                                      const std::string& remotePath, ByteSource& source, int64_t total,
                                      bool overwrite, const UploadProgress& progress) {
  auto up = startUpload(manager, id, remotePath, overwrite);
  if (!up) return fail(std::move(up.error()));
  RemoteTarget& target = up->target;
  std::vector<char> piece(kProgressPiece);
  int64_t written = 0;
  for (;;) {
    auto n = source.read(piece);
    if (!n) {
      target.abandon(false);
      return fail(std::move(n.error()));
    }
    if (*n == 0) break;
    if (auto w = target.file().write(std::string_view(piece.data(), *n)); !w) {
      target.abandon(false);
      return fail(prefixed("写入失败: ", w.error()));
    }
    written += static_cast<int64_t>(*n);
    if (progress) progress(written, total);
  }
  if (auto done = target.finish(); !done) {
    target.abandon(false);
    return fail(prefixed("写入失败: ", done.error()));
  }
  if (auto placed = target.place(); !placed) {
    target.abandon(false);
    return placed;
  }
  return {};
}

Result<void> UploadStreamTracked(SSHManager& manager, const std::string& id, const std::string& remotePath,
                                 ByteSource& source, int64_t expectedSize, bool overwrite,
                                 const TrackedProgress& progress, std::stop_token cancel) {
  auto up = startUpload(manager, id, remotePath, overwrite);
  if (!up) return fail(std::move(up.error()));
  RemoteTarget& target = up->target;
  SftpFile& file = target.file();
  // Cuts the remote writes as soon as the cancel comes; the reading loop notices it before its
  // next piece. Declared after the target, so it is gone before the file is.
  std::stop_callback cutOnCancel(cancel, [&file] { file.cancel(); });

  HandOver handOver;
  // Written by the writer thread only, read here only after it was joined.
  int64_t written = 0;
  std::optional<Error> writerError;
  bool writerEnded = false;
  auto writer = utils::startJoiningThread("upload-writer", [&] {
    struct Stopped {
      HandOver& h;
      ~Stopped() { h.writerStopped(); }  // also when the callback throws: the reader must not wait
    } stopped{handOver};
    std::vector<char> buffer(kTrackedPiece);
    size_t size = 0;
    while (handOver.take(buffer, size)) {
      if (auto w = file.write(std::string_view(buffer.data(), size)); !w) {
        writerError = prefixed("写入失败: ", w.error());
        break;
      }
      written += static_cast<int64_t>(size);
      if (progress) progress(written);
    }
    writerEnded = true;
  });
  if (!writer) {
    target.abandon(true);
    return fail(prefixed("写入失败: ", writer.error()));
  }

  std::vector<char> piece(kTrackedPiece);
  std::optional<Error> loopError;
  bool cancelled = false;
  for (;;) {
    if (cancel.stop_requested()) {
      cancelled = true;
      break;
    }
    auto n = source.read(piece);
    if (!n) {
      loopError = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    if (!handOver.put(piece, *n, file)) break;  // the writer stopped; its outcome says why
  }
  handOver.close();
  writer->join();
  if (!writerEnded && !writerError) writerError = Error("写入失败: 写入线程意外结束");

  if (cancelled || cancel.stop_requested()) {
    target.abandon(true);
    return fail(errUploadCancelled());
  }
  if (loopError) {
    target.abandon(true);
    return fail(std::move(*loopError));
  }
  if (writerError) {
    target.abandon(true);
    return fail(std::move(*writerError));
  }
  if (expectedSize > 0 && written != expectedSize) {
    target.abandon(true);
    return fail(incompleteText(expectedSize, written));
  }
  auto done = target.finish();
  // A cancel while the last writes were answered counts as a cancel, not as their failure.
  if (cancel.stop_requested()) {
    target.abandon(true);
    return fail(errUploadCancelled());
  }
  if (!done) {
    target.abandon(true);
    return fail(prefixed("写入失败: ", done.error()));
  }
  if (auto placed = target.place(); !placed) {
    target.abandon(true);
    return placed;
  }
  return {};
}

Result<void> TransferWithProgress(SSHManager& manager, std::stop_token cancel, const std::string& sourceId,
                                  const std::string& sourcePath, const std::string& destId,
                                  const std::string& destPath, const TransferProgress& progress) {
  if (auto usable = checkPath(sourcePath); !usable) return usable;
  if (auto usable = checkPath(destPath); !usable) return usable;
  auto src = manager.GetClient(sourceId);
  if (!src) return fail("源会话不存在", ErrorKind::NotFound);
  auto dst = manager.GetClient(destId);
  if (!dst) return fail("目标会话不存在", ErrorKind::NotFound);
  auto srcSftp = src->GetSftpClient();
  if (!srcSftp) return fail(prefixed("源SFTP初始化失败: ", srcSftp.error()));
  auto dstSftp = dst->GetSftpClient();
  if (!dstSftp) return fail(prefixed("目标SFTP初始化失败: ", dstSftp.error()));
  const std::string from = resolvePath(sourcePath, src->HomeDir());
  const std::string to = resolvePath(destPath, dst->HomeDir());

  auto in = (*srcSftp)->open(from, O_RDONLY);
  if (!in) return fail(prefixed("打开源文件失败: ", in.error()));
  auto attributes = (*in)->fstat();
  if (!attributes) return fail(prefixed("获取源文件信息失败: ", attributes.error()));
  if (attributes->isDir()) return fail("暂不支持跨服务器目录传输");
  // Writing a file onto itself would empty it before a byte is read.
  if (sameHost(*src, *dst)) {
    auto a = (*srcSftp)->realpath(from);
    auto b = (*dstSftp)->realpath(to);
    if (a && b && (*a == *b || sameInode(manager, sourceId, *a, *b))) {
      return fail(fmt::format("源文件与目标文件相同: {}", *a), ErrorKind::InvalidArgument);
    }
  }
  const auto size = static_cast<int64_t>(attributes->size);

  auto target = RemoteTarget::open(manager, destId, *dstSftp, to, false, "创建目标文件失败: ");
  if (!target) return fail(std::move(target.error()));
  SftpFile& out = target->file();
  SftpFile& input = **in;
  // Cuts both transfers at once; declared after both files, so it is gone before either.
  std::stop_callback cutOnCancel(cancel, [&] {
    input.cancel();
    out.cancel();
  });

  SftpFileSource inner(input);
  CountingReader reader(inner, progress, kTransferReportEvery);
  if (progress) progress(0, size);

  auto failCopy = [&](const Error& cause) -> Result<void> {
    target->abandon(false);
    return fail(prefixed("传输数据失败: ", cause));
  };
  std::vector<char> piece(kCopyPiece);
  for (;;) {
    if (cancel.stop_requested()) return failCopy(Error("传输已取消", ErrorKind::Canceled));
    auto n = reader.read(piece);
    if (!n) return failCopy(n.error());
    if (*n == 0) break;
    if (auto w = out.write(std::string_view(piece.data(), *n)); !w) return failCopy(w.error());
  }
  if (auto done = target->finish(); !done) return failCopy(done.error());
  if (cancel.stop_requested()) return failCopy(Error("传输已取消", ErrorKind::Canceled));
  if (auto placed = target->place(); !placed) {
    target->abandon(false);
    return placed;
  }
  if (progress) progress(size, size);
  return {};
}

Result<void> Transfer(SSHManager& manager, const std::string& sourceId, const std::string& sourcePath,
                      const std::string& destId, const std::string& destPath) {
  return TransferWithProgress(manager, std::stop_token(), sourceId, sourcePath, destId, destPath, {});
}

}  // namespace keldaro::files
