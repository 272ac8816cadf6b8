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

// An open remote file.
//
// Data moves pipelined: write() queues its data and returns while a bounded window of requests is
// in flight, and sequential reads keep a window of requests ahead of the offset, so one caller
// moves data at the speed of the path whether it hands over 32 KiB or 1 MiB at a time. Memory
// stays bounded by those windows, whatever the file's size.
//
// Thread safety: read, write, flush, seek and fstat belong to one thread at a time. close(),
// cancel() and acknowledged() may be called from any thread, also while another call waits: a
// waiting read or write then fails promptly with ErrorKind::Closed or ErrorKind::Canceled. (One
// that waits for room in the channel itself, because the peer stopped taking data, returns once
// the channel moves again or ends.)
class SftpFile {
 public:
  // Closes the file as close() does, dropping its result.
  virtual ~SftpFile() = default;
  // Up to buf.size() bytes at the current offset; 0 at the end of the file. Waits only until some
  // bytes are there, so it may return fewer than are left.
  [[nodiscard]] virtual Result<size_t> read(std::span<char> buf) = 0;
  // Queues all of `data` at the current offset and returns once it is on its way; waits only while
  // the window of unanswered writes is full. A write the server refuses fails the next write, flush
  // or close (and every one after it) with that error.
  [[nodiscard]] virtual Result<void> write(std::string_view data) = 0;
  // Sends what is queued and waits until every write is answered; the first failure if any.
  [[nodiscard]] virtual Result<void> flush() = 0;
  // Moves the offset; queued writes go out first.
  [[nodiscard]] virtual Result<void> seek(uint64_t offset) = 0;
  // The file's attributes, once queued writes are answered.
  [[nodiscard]] virtual Result<SftpAttributes> fstat() = 0;
  // Bytes of this file's writes that the server has confirmed. A write() whose data went out in
  // several requests counts the ones confirmed, also when others failed.
  virtual uint64_t acknowledged() const = 0;
  // Stops the transfer without waiting: nothing more is sent, not even queued writes, and calls
  // waiting now or made later fail with ErrorKind::Canceled. close() still drains what is in flight
  // and closes the handle, so the client stays usable.
  virtual void cancel() = 0;
  // Sends queued writes (unless cancelled), waits for every request in flight, closes the handle
  // and reports the first failure of the file's writes or of the close. Succeeds when the client
  // was closed before (the session's end closed the handle); later calls return the same result.
  [[nodiscard]] virtual Result<void> close() = 0;
};

// An SFTP session over one SSH connection. Thread-safe: any number of operations from any threads
// are in flight at once.
//
// Errors read "sftp: <operation> <path>: <reason>" and carry the SFTP status in Error::code():
// a missing file has ErrorKind::NotFound, a refused one ErrorKind::PermissionDenied, an operation or
// extension the server lacks ErrorKind::Unsupported. When the connection ends, everything in flight
// and every later call fails with ErrorKind::ConnectionGone (code kSftpConnectionLost); when the
// server ends the SFTP session alone, with ErrorKind::Closed and the same code; when requests wait
// and the server sends nothing for the connection's operation timeout (a path that stopped
// carrying bytes), the session ends and they fail with ErrorKind::Timeout and the same code; after
// close(), with ErrorKind::Closed and code kSftpNoConnection.
class SftpClient {
 public:
  virtual ~SftpClient() = default;
  [[nodiscard]] virtual Result<SftpAttributes> stat(const std::string& path) = 0;   // follows links
  [[nodiscard]] virtual Result<SftpAttributes> lstat(const std::string& path) = 0;  // does not
  // `flags` as for open(2) (O_RDONLY, O_WRONLY|O_CREAT|O_TRUNC, ...).
  [[nodiscard]] virtual Result<std::unique_ptr<SftpFile>> open(const std::string& path, int flags,
                                                               uint32_t mode = 0644) = 0;
  // Entries in the server's order, without "." and "..".
  [[nodiscard]] virtual Result<std::vector<SftpAttributes>> readDir(const std::string& path) = 0;
  [[nodiscard]] virtual Result<void> mkdir(const std::string& path, uint32_t mode = 0755) = 0;
  [[nodiscard]] virtual Result<void> remove(const std::string& path) = 0;
  [[nodiscard]] virtual Result<void> rmdir(const std::string& path) = 0;
  // Never replaces an existing target: that fails (OpenSSH says only kSftpFailure).
  [[nodiscard]] virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Replaces an existing target, by "posix-rename@openssh.com"; a server without it gives
  // ErrorKind::Unsupported (code kSftpOpUnsupported), so that a caller can fall back.
  [[nodiscard]] virtual Result<void> posixRename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Result<std::string> readlink(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> realpath(const std::string& path) = 0;
  [[nodiscard]] virtual Result<void> chmod(const std::string& path, uint32_t mode) = 0;
  [[nodiscard]] virtual Result<void> setstat(const std::string& path, const SftpSetAttributes& attributes) = 0;
  // By "statvfs@openssh.com"; ErrorKind::Unsupported without it.
  [[nodiscard]] virtual Result<SftpStatvfs> statvfs(const std::string& path) = 0;
  // The extensions the server announced, as (name, data).
  virtual std::vector<std::pair<std::string, std::string>> extensions() const = 0;
  bool hasExtension(std::string_view name) const {
    for (const auto& [n, d] : extensions()) {
      if (n == name) return true;
    }
    return false;
  }
  // Ends the SFTP session (closes its channel): calls in flight and later ones fail with
  // ErrorKind::Closed. The connection itself stays.
  [[nodiscard]] virtual Result<void> close() = 0;
  // True iff the session is over (the server ended it, the connection went, or close() was
  // called), so that every call fails from now on. Never waits on the network.
  virtual bool ended() const = 0;
};

// Tuning for newSftpClient; the defaults suit both loopback and long round trips.
struct SftpOptions {
  // The SSH subsystem that runs the server ("Subsystem sftp-root sudo ..." setups name others).
  std::string subsystem = "sftp";
  // Bytes asked for by one READ. 0: the server's limit ("limits@openssh.com"), else 32 KiB. A
  // larger value (up to 16 MiB) is sent as it is; the server answers short and the client asks
  // for the rest.
  size_t readRequestSize = 0;
  // Bytes carried by one WRITE. 0: as for reads; never more than the server's limit.
  size_t writeRequestSize = 0;
  // Bytes a sequential reader keeps requested ahead of its offset, per file.
  size_t readAhead = 8 << 20;
  // Bytes of writes left unanswered before write() waits, per file.
  size_t writeBehind = 8 << 20;
};

class Connection;
// Opens a session channel on `connection`, starts the SFTP subsystem and speaks SFTP version 3
// on it. Requests carry ids and a reader thread of the client's own completes them, so nothing
// waits on the connection's I/O thread. The client keeps `connection` alive.
[[nodiscard]] Result<std::shared_ptr<SftpClient>> newSftpClient(std::shared_ptr<Connection> connection,
                                                                SftpOptions options = {});

}  // namespace keldaro::ssh
