#include "ssh/sftp_client.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ssh/connection.h"

// Thread safety: every libssh pointer here (the sftp_session, open files and directories) is touched
// only inside Connection::runBlocking, that is on the connection's single I/O thread, which
// serialises all of them; no lock is needed. The one exception is releasing them once the
// connection has ended: by then the I/O thread is done with them for good.

namespace keldaro::ssh {
namespace {

constexpr size_t kMaxSftpChunk = 64 * 1024;   // bytes moved by one read or write on the I/O thread
constexpr size_t kDirEntriesPerPiece = 128;   // at most two READDIR round trips with OpenSSH
constexpr uint32_t kMaxStatusReply = 64 * 1024;
constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr std::string_view kStatvfs = "statvfs@openssh.com";

using Extensions = std::vector<std::pair<std::string, std::string>>;

std::string libsshText(ssh_session session) {
  const char* e = ssh_get_error(session);
  return e && *e ? e : "unknown error";
}

Error statusError(std::string_view what, int status, std::string_view text) {
  ErrorKind kind = ErrorKind::Failed;
  if (status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH) kind = ErrorKind::NotFound;
  if (status == SSH_FX_FILE_ALREADY_EXISTS) kind = ErrorKind::TargetExists;
  return Error(fmt::format("sftp: {}: {}", what, text), kind).withCode(status);
}

// The one place where a failed libssh SFTP call becomes an Error.
Error callError(sftp_session sftp, std::string_view what) {
  if (!ssh_is_connected(sftp->session)) {
    return Error(fmt::format("sftp: {}: connection lost: {}", what, libsshText(sftp->session)),
                 ErrorKind::ConnectionGone)
        .withCode(SSH_FX_CONNECTION_LOST);
  }
  return statusError(what, sftp_get_error(sftp), libsshText(sftp->session));
}

Error goneError(Error cause, std::string_view what) {
  return std::move(cause).wrap(fmt::format("sftp: {}: ", what)).withCode(SSH_FX_CONNECTION_LOST);
}

Error unsupportedError(std::string_view what, std::string_view extension) {
  return Error(fmt::format("sftp: {}: the server does not offer {}", what, extension)).withCode(SSH_FX_OP_UNSUPPORTED);
}

SftpAttributes toAttributes(sftp_attributes a) {
  SftpAttributes out;
  if (a->name) out.name = a->name;
  out.size = a->size;
  out.permissions = a->permissions;
  out.uid = a->uid;
  out.gid = a->gid;
  // Protocol version 3 carries 32-bit times; later versions fill the 64-bit fields.
  out.atime = a->atime64 ? static_cast<int64_t>(a->atime64) : a->atime;
  out.mtime = a->mtime64 ? static_cast<int64_t>(a->mtime64) : a->mtime;
  return out;
}

Result<SftpAttributes> takeAttributes(sftp_session sftp, sftp_attributes a, std::string_view what) {
  if (!a) return fail(callError(sftp, what));
  SftpAttributes out = toAttributes(a);
  sftp_attributes_free(a);
  return out;
}

Result<void> checkCall(sftp_session sftp, int rc, std::string_view what) {
  if (rc < 0) return fail(callError(sftp, what));
  return {};
}

Result<std::string> takeText(sftp_session sftp, char* text, std::string_view what) {
  if (!text) return fail(callError(sftp, what));
  std::string out = text;
  ssh_string_free_char(text);
  return out;
}

int closeOnServer(sftp_file file) { return sftp_close(file); }
int closeOnServer(sftp_dir dir) { return sftp_closedir(dir); }

// Frees a file or directory handle without a word to the server, for when its session is closed or
// its connection has ended: libssh's close functions only talk to the server while the handle string
// is there, and past it free nothing but the handle's own memory.
template <class Handle>
void releaseQuietly(Handle handle) {
  ssh_string_free(handle->handle);
  handle->handle = nullptr;
  closeOnServer(handle);
}

void putU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

uint32_t getU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// libssh 0.10 has no call for "posix-rename@openssh.com" (its sftp_rename sends the plain
// SSH_FXP_RENAME), so this request goes out by hand on the session's channel. That is safe here:
// every libssh call reads exactly its own reply packet and leaves nothing buffered, and none is
// outstanding, since each runs to completion on the I/O thread before the next starts.
Result<void> sendPosixRename(sftp_session sftp, const std::string& from, const std::string& to, std::string_view what) {
  uint32_t id = ++sftp->id_counter;  // as libssh numbers its own requests
  std::string packet;
  putU32(packet, 0);  // length, filled in below
  packet += static_cast<char>(SSH_FXP_EXTENDED);
  putU32(packet, id);
  putString(packet, kPosixRename);
  putString(packet, from);
  putString(packet, to);
  std::string length;
  putU32(length, static_cast<uint32_t>(packet.size() - 4));
  packet.replace(0, 4, length);
  if (ssh_channel_write(sftp->channel, packet.data(), static_cast<uint32_t>(packet.size())) !=
      static_cast<int>(packet.size())) {
    return fail(callError(sftp, what));
  }

  auto readExactly = [&](char* p, size_t n) {
    while (n > 0) {
      int got = ssh_channel_read(sftp->channel, p, static_cast<uint32_t>(n), 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  auto noReply = [&] {
    if (!ssh_is_connected(sftp->session)) return callError(sftp, what);
    return Error(fmt::format("sftp: {}: the server closed the session", what)).withCode(SSH_FX_CONNECTION_LOST);
  };
  char head[4];
  if (!readExactly(head, sizeof head)) return fail(noReply());
  uint32_t length32 = getU32(head);
  // A status reply: type, id, code, message, language. Anything far bigger is not one.
  if (length32 < 9 || length32 > kMaxStatusReply) {
    return fail(Error(fmt::format("sftp: {}: malformed reply", what)).withCode(SSH_FX_BAD_MESSAGE));
  }
  std::string body(length32, '\0');
  if (!readExactly(body.data(), body.size())) return fail(noReply());
  if (static_cast<uint8_t>(body[0]) != SSH_FXP_STATUS || getU32(&body[1]) != id) {
    return fail(Error(fmt::format("sftp: {}: unexpected reply", what)).withCode(SSH_FX_BAD_MESSAGE));
  }
  uint32_t status = getU32(&body[5]);
  if (status == SSH_FX_OK) return {};
  std::string text = "Failure";
  if (body.size() >= 13) text = body.substr(13, std::min<size_t>(getU32(&body[9]), body.size() - 13));
  return fail(statusError(what, static_cast<int>(status), "SFTP server: " + text));
}

class LibsshSftpClient final : public SftpClient, public std::enable_shared_from_this<LibsshSftpClient> {
 public:
  // REQUIRES: `sftp` is initialised on `connection`; the client owns it from now on.
  LibsshSftpClient(std::shared_ptr<Connection> connection, sftp_session sftp, Extensions extensions)
      : connection_(std::move(connection)), extensions_(std::move(extensions)), sftp_(sftp) {}

  // Files and directories keep the client alive, so by now none is left open.
  ~LibsshSftpClient() override {
    bool ran = false;
    (void)connection_->runBlocking([&](ssh_session) {
      ran = true;
      freeSession();
    });
    // The connection has ended: libssh freed the session's channels with it, so the channel pointer
    // is stale. Without it, sftp_free frees only the sftp struct's own memory.
    if (!ran && sftp_) {
      sftp_->channel = nullptr;
      sftp_free(sftp_);
    }
  }

  // Runs `op(sftp)` on the I/O thread; fails when the session is closed or the connection is gone.
  template <class T, class Op>
  Result<T> call(std::string_view what, Op&& op) {
    std::optional<Result<T>> out;
    auto ran = connection_->runBlocking([&](ssh_session) {
      if (!sftp_) {
        out.emplace(fail(Error(fmt::format("sftp: {}: session closed", what), ErrorKind::Closed)
                             .withCode(SSH_FX_NO_CONNECTION)));
        return;
      }
      sftp_->errnum = SSH_FX_OK;  // libssh changes it only on a status reply: no stale codes
      out.emplace(op(sftp_));
    });
    if (!ran) return fail(goneError(std::move(ran.error()), what));
    return std::move(*out);
  }

  // Closes a file or directory handle on the I/O thread; once the session is closed or the
  // connection has ended, only frees it (the server dropped it with the session).
  template <class Handle>
  Result<void> closeHandle(Handle handle, std::string_view what) {
    bool ran = false;
    std::optional<Error> error;
    auto r = connection_->runBlocking([&](ssh_session) {
      ran = true;
      if (!sftp_) return releaseQuietly(handle);
      sftp_->errnum = SSH_FX_OK;
      if (closeOnServer(handle) != SSH_NO_ERROR) error = callError(sftp_, what);
    });
    if (!ran) {
      releaseQuietly(handle);
      return fail(goneError(std::move(r.error()), what));
    }
    if (error) return fail(std::move(*error));
    return {};
  }

  Result<SftpAttributes> stat(const std::string& path) override {
    std::string what = "stat " + path;
    return call<SftpAttributes>(what,
                                [&](sftp_session s) { return takeAttributes(s, sftp_stat(s, path.c_str()), what); });
  }

  Result<SftpAttributes> lstat(const std::string& path) override {
    std::string what = "lstat " + path;
    return call<SftpAttributes>(what,
                                [&](sftp_session s) { return takeAttributes(s, sftp_lstat(s, path.c_str()), what); });
  }

  Result<std::unique_ptr<SftpFile>> open(const std::string& path, int flags, uint32_t mode) override;

  Result<std::vector<SftpAttributes>> readDir(const std::string& path) override {
    std::string what = "list " + path;
    auto dir = call<sftp_dir>(what, [&](sftp_session s) -> Result<sftp_dir> {
      sftp_dir d = sftp_opendir(s, path.c_str());
      if (!d) return fail(callError(s, what));
      return d;
    });
    if (!dir) return fail(std::move(dir.error()));
    std::vector<SftpAttributes> entries;
    bool atEnd = false;
    Result<void> listed;
    while (listed && !atEnd) {
      listed = call<void>(what, [&](sftp_session s) -> Result<void> {
        for (size_t i = 0; i < kDirEntriesPerPiece; ++i) {
          sftp_attributes a = sftp_readdir(s, *dir);
          if (!a) {
            if (!sftp_dir_eof(*dir)) return fail(callError(s, what));
            atEnd = true;
            return {};
          }
          std::string_view name = a->name ? a->name : "";
          if (name != "." && name != "..") entries.push_back(toAttributes(a));
          sftp_attributes_free(a);
        }
        return {};
      });
    }
    auto closed = closeHandle(*dir, what);
    if (!listed) return fail(std::move(listed.error()));
    if (!closed) return fail(std::move(closed.error()));
    return entries;
  }

  Result<void> mkdir(const std::string& path, uint32_t mode) override {
    std::string what = "mkdir " + path;
    return call<void>(what, [&](sftp_session s) { return checkCall(s, sftp_mkdir(s, path.c_str(), mode), what); });
  }

  Result<void> remove(const std::string& path) override {
    std::string what = "remove " + path;
    return call<void>(what, [&](sftp_session s) { return checkCall(s, sftp_unlink(s, path.c_str()), what); });
  }

  Result<void> rmdir(const std::string& path) override {
    std::string what = "rmdir " + path;
    return call<void>(what, [&](sftp_session s) { return checkCall(s, sftp_rmdir(s, path.c_str()), what); });
  }

  // Plain SSH_FXP_RENAME, which OpenSSH refuses onto an existing target (libssh adds the overwrite
  // flag only for protocol version 4 and later).
  Result<void> rename(const std::string& from, const std::string& to) override {
    std::string what = fmt::format("rename {} to {}", from, to);
    return call<void>(what,
                      [&](sftp_session s) { return checkCall(s, sftp_rename(s, from.c_str(), to.c_str()), what); });
  }

  Result<void> posixRename(const std::string& from, const std::string& to) override {
    std::string what = fmt::format("rename {} over {}", from, to);
    if (!hasExtension(kPosixRename)) return fail(unsupportedError(what, kPosixRename));
    return call<void>(what, [&](sftp_session s) { return sendPosixRename(s, from, to, what); });
  }

  Result<std::string> readlink(const std::string& path) override {
    std::string what = "readlink " + path;
    return call<std::string>(what, [&](sftp_session s) { return takeText(s, sftp_readlink(s, path.c_str()), what); });
  }

  Result<std::string> realpath(const std::string& path) override {
    std::string what = "realpath " + path;
    return call<std::string>(what, [&](sftp_session s) {
      return takeText(s, sftp_canonicalize_path(s, path.c_str()), what);
    });
  }

  Result<void> chmod(const std::string& path, uint32_t mode) override {
    std::string what = fmt::format("chmod {:o} {}", mode, path);
    return call<void>(what, [&](sftp_session s) { return checkCall(s, sftp_chmod(s, path.c_str(), mode), what); });
  }

  Result<void> setstat(const std::string& path, const SftpSetAttributes& attributes) override {
    std::string what = "setstat " + path;
    sftp_attributes_struct a{};
    if (attributes.permissions) {
      a.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
      a.permissions = *attributes.permissions;
    }
    if (attributes.owner) {
      a.flags |= SSH_FILEXFER_ATTR_UIDGID;
      a.uid = attributes.owner->first;
      a.gid = attributes.owner->second;
    }
    if (attributes.times) {
      a.flags |= SSH_FILEXFER_ATTR_ACMODTIME;
      a.atime = static_cast<uint32_t>(attributes.times->first);  // version 3 sends 32 bits
      a.mtime = static_cast<uint32_t>(attributes.times->second);
      a.atime64 = static_cast<uint64_t>(attributes.times->first);
      a.mtime64 = static_cast<uint64_t>(attributes.times->second);
    }
    if (attributes.size) {
      a.flags |= SSH_FILEXFER_ATTR_SIZE;
      a.size = *attributes.size;
    }
    return call<void>(what, [&](sftp_session s) { return checkCall(s, sftp_setstat(s, path.c_str(), &a), what); });
  }

  Result<SftpStatvfs> statvfs(const std::string& path) override {
    std::string what = "statvfs " + path;
    if (!hasExtension(kStatvfs)) return fail(unsupportedError(what, kStatvfs));
    return call<SftpStatvfs>(what, [&](sftp_session s) -> Result<SftpStatvfs> {
      sftp_statvfs_t v = sftp_statvfs(s, path.c_str());
      if (!v) return fail(callError(s, what));
      SftpStatvfs out{v->f_bsize, v->f_frsize, v->f_blocks, v->f_bfree, v->f_bavail, v->f_files,
                      v->f_ffree, v->f_favail, v->f_fsid,   v->f_flag,  v->f_namemax};
      sftp_statvfs_free(v);
      return out;
    });
  }

  Extensions extensions() const override { return extensions_; }

  // Closing a session whose connection has ended succeeds: nothing is left to close.
  Result<void> close() override {
    (void)connection_->runBlocking([this](ssh_session) { freeSession(); });
    return {};
  }

 private:
  // On the I/O thread. Open handles need no closing of their own: the server drops them with the
  // channel, and their objects free themselves quietly once they see the session gone.
  void freeSession() {
    if (!sftp_) return;
    sftp_free(sftp_);
    sftp_ = nullptr;
  }

  const std::shared_ptr<Connection> connection_;
  const Extensions extensions_;  // as announced at start, never changed
  sftp_session sftp_;  // on the I/O thread only (see the top of the file); null once closed
};

class LibsshSftpFile final : public SftpFile {
 public:
  LibsshSftpFile(std::shared_ptr<LibsshSftpClient> client, sftp_file file, std::string path)
      : client_(std::move(client)), file_(file), path_(std::move(path)) {}
  ~LibsshSftpFile() override { (void)close(); }

  Result<size_t> read(std::span<char> buf) override {
    std::string what = "read " + path_;
    if (!file_) return fail(closedError(what));
    if (buf.empty()) return size_t{0};
    size_t n = std::min(buf.size(), kMaxSftpChunk);
    return client_->call<size_t>(what, [&](sftp_session s) -> Result<size_t> {
      ssize_t got = sftp_read(file_, buf.data(), n);
      if (got < 0) return fail(callError(s, what));
      return static_cast<size_t>(got);
    });
  }

  Result<void> write(std::string_view data) override {
    std::string what = "write " + path_;
    if (!file_) return fail(closedError(what));
    while (!data.empty()) {
      size_t n = std::min(data.size(), kMaxSftpChunk);
      auto r = client_->call<void>(what, [&](sftp_session s) -> Result<void> {
        ssize_t put = sftp_write(file_, data.data(), n);
        if (put < 0 || static_cast<size_t>(put) != n) return fail(callError(s, what));
        return {};
      });
      if (!r) return r;
      data.remove_prefix(n);
    }
    return {};
  }

  Result<void> seek(uint64_t offset) override {
    std::string what = "seek " + path_;
    if (!file_) return fail(closedError(what));
    return client_->call<void>(what, [&](sftp_session s) { return checkCall(s, sftp_seek64(file_, offset), what); });
  }

  Result<SftpAttributes> fstat() override {
    std::string what = "fstat " + path_;
    if (!file_) return fail(closedError(what));
    return client_->call<SftpAttributes>(what,
                                         [&](sftp_session s) { return takeAttributes(s, sftp_fstat(file_), what); });
  }

  Result<void> close() override {
    if (!file_) return {};
    return client_->closeHandle(std::exchange(file_, nullptr), "close " + path_);
  }

 private:
  static Error closedError(std::string_view what) {
    return Error(fmt::format("sftp: {}: file closed", what), ErrorKind::Closed);
  }

  const std::shared_ptr<LibsshSftpClient> client_;
  sftp_file file_;  // its contents only on the I/O thread; null once closed
  const std::string path_;
};

Result<std::unique_ptr<SftpFile>> LibsshSftpClient::open(const std::string& path, int flags, uint32_t mode) {
  std::string what = "open " + path;
  // libssh takes open(2) flags as they are and maps them to SSH_FXF_* itself.
  auto file = call<sftp_file>(what, [&](sftp_session s) -> Result<sftp_file> {
    sftp_file f = sftp_open(s, path.c_str(), flags, static_cast<mode_t>(mode));
    if (!f) return fail(callError(s, what));
    return f;
  });
  if (!file) return fail(std::move(file.error()));
  return std::make_unique<LibsshSftpFile>(shared_from_this(), *file, path);
}

}  // namespace

Result<std::shared_ptr<SftpClient>> newLibsshSftpClient(std::shared_ptr<Connection> connection) {
  constexpr std::string_view kWhat = "start the session";
  sftp_session sftp = nullptr;
  Extensions extensions;
  std::optional<Error> error;
  auto ran = connection->runBlocking([&](ssh_session session) {
    sftp = sftp_new(session);  // opens the channel and requests the subsystem
    if (!sftp) {
      bool gone = !ssh_is_connected(session);
      error = Error(fmt::format("sftp: {}: {}", kWhat, libsshText(session)),
                    gone ? ErrorKind::ConnectionGone : ErrorKind::ChannelRefused);
      return;
    }
    if (sftp_init(sftp) != SSH_OK) {
      error = callError(sftp, kWhat);
      sftp_free(sftp);
      sftp = nullptr;
      return;
    }
    unsigned count = sftp_extensions_get_count(sftp);
    for (unsigned i = 0; i < count; ++i) {
      const char* name = sftp_extensions_get_name(sftp, i);
      const char* data = sftp_extensions_get_data(sftp, i);
      extensions.emplace_back(name ? name : "", data ? data : "");
    }
  });
  if (!ran) return fail(goneError(std::move(ran.error()), kWhat));
  if (error) return fail(std::move(*error));
  return std::make_shared<LibsshSftpClient>(std::move(connection), sftp, std::move(extensions));
}

}  // namespace keldaro::ssh
