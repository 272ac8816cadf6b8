/*
 * Serves one remote file by offset over a single SFTP handle. Opening takes size and time from one
 * fstat, and that size bounds all later reads. readAt tries the cached head first, then seeks if
 * the handle stands elsewhere, then reads. offset_ must match the handle's position, so it changes
 * only after a successful seek or read.
 */
#include "files/remote_content.h"

#include <algorithm>

#include "files/file_ops.h"
#include "utils/posix_path.h"

namespace keldaro::files {

Result<RemoteFileContent> RemoteFileContent::open(ssh::SSHManager& manager, const std::string& id,
                                                  const std::string& path) {
  auto file = OpenFile(manager, id, path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto attributes = (*file)->fstat();
  if (!attributes) {
    (void)(*file)->close();
    return std::unexpected(std::move(attributes.error()).wrap("获取文件信息失败: "));
  }
  if (!attributes->isRegular()) {
    (void)(*file)->close();
    return std::unexpected(Error("不是普通文件", ErrorKind::InvalidArgument));
  }
  return RemoteFileContent(std::move(*file), utils::baseName(path), *attributes);
}

RemoteFileContent::~RemoteFileContent() {
  if (file_) (void)file_->close();
}

Result<std::size_t> RemoteFileContent::readAt(uint64_t offset, std::span<char> buf) {
  if (!file_) return std::unexpected(Error("file closed", ErrorKind::Closed));
  if (buf.empty() || offset >= attributes_.size) return 0;
  // A 512-byte sniff at 0 leaves offset_ at 512; a read from 0 then copies those 512 bytes, and
  // the next, at 512, reads on without a seek.
  if (offset < head_.size() && offset != offset_) {
    std::size_t n = std::min(buf.size(), head_.size() - static_cast<std::size_t>(offset));
    head_.copy(buf.data(), n, static_cast<std::size_t>(offset));
    return n;
  }
  if (offset != offset_) {
    if (auto moved = file_->seek(offset); !moved) return std::unexpected(std::move(moved.error()));
    offset_ = offset;
  }
  auto n = file_->read(buf);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return fail("文件在读取时变短了");
  // Appending only where head_ ends keeps it an unbroken prefix.
  if (offset_ == head_.size() && offset_ < kHeadBytes) {
    head_.append(buf.data(), std::min<std::size_t>(*n, kHeadBytes - head_.size()));
  }
  offset_ += *n;
  return *n;
}

Result<void> RemoteFileContent::close() {
  if (!file_) return {};
  auto closed = file_->close();
  file_.reset();
  return closed;
}

}  // namespace keldaro::files
