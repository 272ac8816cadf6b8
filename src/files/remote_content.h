#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ssh/manager.h"
#include "ssh/sftp_client.h"
#include "utils/result.h"

namespace keldaro::files {

// A remote file open for reading at any offset, for serving it in ranges. Reads that follow each
// other move the file's offset forward only, so the SFTP client's read-ahead keeps the pipe full;
// a jump seeks once and read-ahead starts again from there. The file's first 4 KiB stay at hand
// once read, so a look at its start (a content sniff) and the read from 0 after it cost no seek.
// Nothing else is held beyond the client's read-ahead window.
//
// Used by one thread at a time. Closes the file when destroyed (close() reports how that went).
class RemoteFileContent {
 public:
  // Opens `path` of session `id` read-only through OpenFile (so "~/" means the login folder) and
  // reads its attributes. An open failure comes back as OpenFile gives it; attributes that cannot
  // be read fail with "获取文件信息失败: <cause>", anything but a regular file with
  // ErrorKind::InvalidArgument "不是普通文件"; the file is closed in both cases.
  [[nodiscard]] static Result<RemoteFileContent> open(ssh::SSHManager& manager, const std::string& id,
                                                      const std::string& path);

  RemoteFileContent(RemoteFileContent&&) noexcept = default;
  RemoteFileContent& operator=(RemoteFileContent&&) noexcept = default;
  ~RemoteFileContent();

  // The last element of the opened path.
  const std::string& name() const { return name_; }
  uint64_t size() const { return attributes_.size; }
  int64_t modTime() const { return attributes_.mtime; }  // seconds since 1970

  // Up to buf.size() bytes at `offset`; 0 only at or past the end. A file that ends early (cut
  // short on the host meanwhile) fails rather than reading as shorter than size().
  [[nodiscard]] Result<std::size_t> readAt(uint64_t offset, std::span<char> buf);
  // Closes the file and reports how that went; later reads fail, later calls succeed.
  [[nodiscard]] Result<void> close();

 private:
  RemoteFileContent(std::unique_ptr<ssh::SftpFile> file, std::string name, ssh::SftpAttributes attributes)
      : file_(std::move(file)), name_(std::move(name)), attributes_(attributes) {}

  std::unique_ptr<ssh::SftpFile> file_;
  std::string name_;
  ssh::SftpAttributes attributes_;
  uint64_t offset_ = 0;  // the file's own offset
  std::string head_;     // the file's first bytes as read, at most kHeadBytes
  static constexpr std::size_t kHeadBytes = 4096;
};

}  // namespace keldaro::files
