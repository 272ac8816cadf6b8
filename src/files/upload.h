#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "ssh/manager.h"
#include "utils/result.h"
#include "utils/unique_fd.h"

// Writing a stream of bytes into a remote file, and copying a file from one session's host to
// another's through the workstation.

namespace keldaro::files {

// Any reader that hands over data in pieces and finally reports the end of input (a local file,
// a request body). Used by one thread at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buf.size() bytes into `buf`; 0 means the end of input (given a non-empty `buf`).
  [[nodiscard]] virtual Result<size_t> read(std::span<char> buf) = 0;
};

// The bytes of a string, in pieces as large as the reader asks for.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  [[nodiscard]] Result<size_t> read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t at_ = 0;
};

// A local file descriptor read to its end; the source owns and closes it.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // The file at `path`, opened read-only.
  [[nodiscard]] static Result<std::unique_ptr<FdSource>> open(const std::filesystem::path& path);
  [[nodiscard]] Result<size_t> read(std::span<char> buf) override;

 private:
  utils::UniqueFd fd_;
};

// Progress of UploadStreamWithProgress: (bytes written so far, the total the caller gave).
using UploadProgress = std::function<void(int64_t written, int64_t total)>;
// Progress of UploadStreamTracked: bytes written so far. Called on the upload's writer thread.
using TrackedProgress = std::function<void(int64_t written)>;
// Progress of a host-to-host copy: (bytes done, total); a total of 0 leaves the last one standing.
using TransferProgress = std::function<void(int64_t done, int64_t total)>;

// The failure of a tracked upload stopped through its cancel token: "上传已取消",
// ErrorKind::Canceled.
Error errUploadCancelled();
// True iff `error` is errUploadCancelled().
bool isUploadCancelled(const Error& error);

// The piece sizes: UploadStreamWithProgress reads 32 KiB at a time, UploadStreamTracked 1 MiB on
// each side of its writer thread; a host-to-host copy reports at most once per 256 KiB read.
inline constexpr size_t kProgressPiece = 32 * 1024;
inline constexpr size_t kTrackedPiece = 1024 * 1024;
inline constexpr int64_t kTransferReportEvery = 256 * 1024;

// The uploads. Each may be called from any thread; `manager` and `source` must outlive the call,
// which reads `source` on the calling thread only. The target goes through resolvePath.
//
// Unless `overwrite` is set, an existing target (any successful stat) fails with
// ErrorKind::TargetExists, "远程文件已存在: <expanded path>（如需覆盖请设置 overwrite=true）", and
// nothing is written. With it, an existing plain file (regular, one link, owned as a new file of
// the account would be, on a server with the overwriting rename) is written to a hidden sibling
// that replaces it only once every byte is confirmed, so a failed or cancelled upload leaves the
// old content as it was; any other existing target (a link, a hard-linked or foreign-owned file,
// a device) is written in place. Data moves with the SFTP client's write-behind: one call never
// waits a round trip per piece.

// Copies `source` whole. A read or write failure gives "传输失败: <cause>", a count that differs
// from `expectedSize` (when > 0) "传输不完整: 期望 N 字节，实际写入 M 字节"; either way the new
// file is removed.
[[nodiscard]] Result<void> UploadStream(ssh::SSHManager& manager, const std::string& id, const std::string& remotePath,
                                        ByteSource& source, int64_t expectedSize, bool overwrite);

// Copies `source` in 32 KiB pieces, calling `progress` (may be empty) on the calling thread after
// each with (written, total). A write failure gives "写入失败: <cause>", a read failure the read's
// own error; a partly written new file stays on the host (a replacement leaves the old file).
// `taskId` is accepted for the callers' bookkeeping and not used.
[[nodiscard]] Result<void> UploadStreamWithProgress(ssh::SSHManager& manager, const std::string& taskId,
                                                    const std::string& id, const std::string& remotePath,
                                                    ByteSource& source, int64_t total, bool overwrite,
                                                    const UploadProgress& progress);

// Reads `source` in 1 MiB pieces on the calling thread while a writer thread sends the previous
// piece, holding at most one piece between them; `progress` (may be empty) runs on the writer
// thread, so what it touches needs its own lock. `cancel` is looked at before each piece and
// stops the remote writes at once; a cancelled upload fails with errUploadCancelled(), also when
// the cancel came while the last piece was being written. A writer failure ("写入失败: <cause>")
// ends the upload without reading the rest of the source. Every failure removes the new file.
[[nodiscard]] Result<void> UploadStreamTracked(ssh::SSHManager& manager, const std::string& id,
                                               const std::string& remotePath, ByteSource& source,
                                               int64_t expectedSize, bool overwrite, const TrackedProgress& progress,
                                               std::stop_token cancel = {});

// Copies the file `sourcePath` of session `sourceId` to `destPath` of session `destId`, each path
// expanded against its own session's home; the bytes pass through memory only. Reports (0, size),
// then (done, 0) each time another 256 KiB or more was read, then (size, size) on success, all on
// the calling thread. A directory fails with "暂不支持跨服务器目录传输", and a destination that is
// the source itself (one host, one canonical path) with ErrorKind::InvalidArgument, both before
// the destination is touched. An existing destination is replaced by the upload rules above. A
// stop request on `cancel` stops the copy between pieces and cuts the transfers in flight; it
// fails like any copy failure, "传输数据失败: <cause>".
[[nodiscard]] Result<void> TransferWithProgress(ssh::SSHManager& manager, std::stop_token cancel,
                                                const std::string& sourceId, const std::string& sourcePath,
                                                const std::string& destId, const std::string& destPath,
                                                const TransferProgress& progress);

// TransferWithProgress that cannot be cancelled and reports nothing.
[[nodiscard]] Result<void> Transfer(ssh::SSHManager& manager, const std::string& sourceId,
                                    const std::string& sourcePath, const std::string& destId,
                                    const std::string& destPath);

}  // namespace keldaro::files
