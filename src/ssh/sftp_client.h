#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace keldaro::ssh {

// SFTP status codes carried by Error::code() of a failed operation.
enum SftpStatus : int {
  kSftpOk = 0,
  kSftpEof = 1,
  kSftpNoSuchFile = 2,
  kSftpPermissionDenied = 3,
  kSftpFailure = 4,
  kSftpBadMessage = 5,
  kSftpNoConnection = 6,
  kSftpConnectionLost = 7,
  kSftpOpUnsupported = 8,
};

// One remote entry's attributes. `permissions` holds the full st_mode (type bits included).
struct SftpAttributes {
  std::string name;  // the entry's name in a listing; empty from stat
  uint64_t size = 0;
  uint32_t permissions = 0;
  uint32_t uid = 0, gid = 0;
  int64_t atime = 0, mtime = 0;  // seconds since 1970
  bool isDir() const { return (permissions & 0170000) == 0040000; }
  bool isSymlink() const { return (permissions & 0170000) == 0120000; }
  bool isRegular() const { return (permissions & 0170000) == 0100000; }
};

struct SftpStatvfs {
  uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0, favail = 0;
  uint64_t fsid = 0, flag = 0, namemax = 0;
};

// What a setstat changes; unset fields stay.
struct SftpSetAttributes {
  std::optional<uint32_t> permissions;
  std::optional<std::pair<uint32_t, uint32_t>> owner;  // uid, gid
  std::optional<std::pair<int64_t, int64_t>> times;    // atime, mtime
  std::optional<uint64_t> size;
};

// An open remote file. Not for use by two threads at once.
class SftpFile {
 public:
  virtual ~SftpFile() = default;
  // Up to buf.size() bytes at the current offset; 0 at the end of the file.
  virtual Result<size_t> read(std::span<char> buf) = 0;
  // Writes all of `data` at the current offset.
  virtual Result<void> write(std::string_view data) = 0;
  virtual Result<void> seek(uint64_t offset) = 0;
  virtual Result<SftpAttributes> fstat() = 0;
  virtual Result<void> close() = 0;
};

// An SFTP session over one SSH connection. Thread-safe: operations from many threads interleave.
// Errors carry the SFTP status in Error::code(); a missing file has ErrorKind::NotFound; a dead
// connection ErrorKind::ConnectionGone.
class SftpClient {
 public:
  virtual ~SftpClient() = default;
  virtual Result<SftpAttributes> stat(const std::string& path) = 0;   // follows links
  virtual Result<SftpAttributes> lstat(const std::string& path) = 0;  // does not
  // `flags` as for open(2) (O_RDONLY, O_WRONLY|O_CREAT|O_TRUNC, ...).
  virtual Result<std::unique_ptr<SftpFile>> open(const std::string& path, int flags, uint32_t mode = 0644) = 0;
  // Entries in the server's order, without "." and "..".
  virtual Result<std::vector<SftpAttributes>> readDir(const std::string& path) = 0;
  virtual Result<void> mkdir(const std::string& path, uint32_t mode = 0755) = 0;
  virtual Result<void> remove(const std::string& path) = 0;
  virtual Result<void> rmdir(const std::string& path) = 0;
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Replaces an existing target, where the server offers "posix-rename@openssh.com".
  virtual Result<void> posixRename(const std::string& from, const std::string& to) = 0;
  virtual Result<std::string> readlink(const std::string& path) = 0;
  virtual Result<std::string> realpath(const std::string& path) = 0;
  virtual Result<void> chmod(const std::string& path, uint32_t mode) = 0;
  virtual Result<void> setstat(const std::string& path, const SftpSetAttributes& attributes) = 0;
  virtual Result<SftpStatvfs> statvfs(const std::string& path) = 0;
  // The extensions the server announced, as (name, data).
  virtual std::vector<std::pair<std::string, std::string>> extensions() const = 0;
  bool hasExtension(std::string_view name) const {
    for (const auto& [n, d] : extensions()) {
      if (n == name) return true;
    }
    return false;
  }
  // Ends the SFTP session; later operations fail.
  virtual Result<void> close() = 0;
};

class Connection;
// An SFTP session on `connection`, run on its I/O thread in pieces of at most 64 KiB.
Result<std::shared_ptr<SftpClient>> newLibsshSftpClient(std::shared_ptr<Connection> connection);

}  // namespace keldaro::ssh
