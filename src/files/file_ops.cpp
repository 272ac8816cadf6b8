#include "files/file_ops.h"

#include <fcntl.h>

#include <chrono>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ssh/run_command.h"
#include "ssh/shell_quote.h"
#include "utils/ascii_space.h"
#include "utils/posix_path.h"
#include "utils/random_id.h"
#include "utils/time_text.h"

namespace keldaro::files {

std::string hiddenSiblingName(std::string_view path, std::string_view suffix) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return "";
  // Room for the suffix within the usual 255-byte name limit.
  return fmt::format("{}.{}.kd-{}{}", dir, base.substr(0, 200), utils::randomHex(6), suffix);
}

namespace {

using ssh::CommandResult;
using ssh::SftpAttributes;
using ssh::SftpClient;
using ssh::SftpFile;
using ssh::shellQuoteSingle;
using ssh::SSHClient;
using ssh::SSHManager;

constexpr size_t kReadPiece = 256 * 1024;
// The largest file a save copies aside before it rewrites it: for a bigger one the copy's time and
// disk space would outweigh what it guards against.
constexpr uint64_t kMaxBackupSize = 64 * 1024 * 1024;

// `prefix` + the cause's text, the cause kept behind it.
Error prefixed(std::string_view prefix, const Error& cause) {
  return Error::around(std::string(prefix) + cause.message(), cause);
}

Result<std::shared_ptr<SSHClient>> sessionOf(const SSHManager& manager, const std::string& id) {
  auto client = manager.GetClient(id);
  if (!client) return fail("会话不存在", ErrorKind::NotFound);
  return client;
}

struct SftpSession {
  std::shared_ptr<SSHClient> client;
  std::shared_ptr<SftpClient> sftp;
};

Result<SftpSession> sftpSessionOf(const SSHManager& manager, const std::string& id) {
  auto client = sessionOf(manager, id);
  if (!client) return fail(std::move(client.error()));
  auto sftp = (*client)->GetSftpClient();
  if (!sftp) return fail(prefixed("SFTP初始化失败: ", sftp.error()));
  return SftpSession{std::move(*client), std::move(*sftp)};
}

FileInfo fromAttributes(std::string name, const SftpAttributes& a) {
  return FileInfo{.Name = std::move(name),
                  .Size = static_cast<int64_t>(a.size),
                  .Mode = fileModeText(a.permissions),
                  .ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(a.mtime)),
                  .IsDir = a.isDir()};
}

// Refuses a path holding a NUL byte before anything is sent: the SFTP server ends its session
// on one, and a command line would stop short at it.
Result<void> checkPaths(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    if (path.find('\0') != std::string_view::npos) return fail("路径不能包含 NUL 字符", ErrorKind::InvalidArgument);
  }
  return {};
}

// `path` as seen from the login directory `home`, so that a message can name it whole; relative
// paths resolve there for SFTP and for commands alike.
std::string fromHome(const std::string& path, const std::string& home) {
  if (path.starts_with('/') || !home.starts_with('/')) return path;
  return home + (home.ends_with('/') ? "" : "/") + path;
}

// Copies the bytes of `from` into `to`, opened with `flags`, one piece at a time.
Result<void> copyOverSftp(SftpClient& sftp, const std::string& from, const std::string& to, int flags, uint32_t mode) {
  auto in = sftp.open(from, O_RDONLY);
  if (!in) return fail(std::move(in.error()));
  auto out = sftp.open(to, flags, mode);
  if (!out) return fail(std::move(out.error()));
  std::string piece(kReadPiece, '\0');
  for (;;) {
    auto n = (*in)->read(std::span<char>(piece.data(), piece.size()));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto written = (*out)->write(std::string_view(piece.data(), *n)); !written) return written;
  }
  return (*out)->close();  // reports the first refused write
}

bool ranCleanly(const Result<CommandResult>& r) { return r && r->exitCode == 0; }

// Runs `command`; after a failure, waits out a reconnect of the session and runs it once more.
// A save cleans up after the very cut that failed its write, and that cut also set the session's
// watcher reconnecting, which turns a first attempt away. A reconnect ends within its dial and
// handshake limits.
Result<CommandResult> runAcrossReconnect(SSHManager& manager, const SSHClient& client, const std::string& command) {
  auto first = manager.ExecuteWithInput(client.ID, command, "");
  if (first) return first;
  (void)client.waitReconnectEnded(std::chrono::minutes(2));  // still running: the second try says so
  return manager.ExecuteWithInput(client.ID, command, "");
}

// A copy of a file's old content beside it while the file is rewritten in place: made by `cp -p`
// on the host, so no byte travels, or over SFTP where no command runs.
class Backup {
 public:
  // Nullopt when no copy can be made (a folder the account may not write, a full disk); nothing
  // of it is left then. REQUIRES: `original` holds the attributes of `target`, a regular file.
  static std::optional<Backup> make(SSHManager& manager, std::shared_ptr<SSHClient> client, SftpClient& sftp,
                                    const std::string& target, const SftpAttributes& original) {
    std::string path = hiddenSiblingName(fromHome(target, client->HomeDir()), ".bak");
    if (path.empty()) return std::nullopt;
    Backup backup(manager, std::move(client), target, std::move(path));
    auto copied = manager.ExecuteWithInput(
        backup.client_->ID, fmt::format("cp -p -- {} {}", shellQuoteSingle(target), shellQuoteSingle(backup.path_)), "");
    if (copied && copied->exitCode == 0) {
      // A login that runs no shell (a forced SFTP server) may exit 0 having copied nothing: the
      // copy counts once it is there, whole.
      auto made = sftp.lstat(backup.path_);
      if (made && made->isRegular() && made->size == original.size) return backup;
    }
    // Over SFTP only where cp did not run: where it ran and failed, this would fail the same way.
    bool ranAndFailed = copied && copied->exitCode != 0;
    if (!ranAndFailed) {
      (void)sftp.remove(backup.path_);  // what the command may have made of it
      if (copyOverSftp(sftp, target, backup.path_, O_WRONLY | O_CREAT | O_EXCL, 0600)) return backup;
    }
    // Also when the connection broke while cp ran: the copy may be there, whole or not.
    if (!backup.discard()) spdlog::warn("[SFTP] unfinished backup {} is left", backup.path_);
    return std::nullopt;
  }

  const std::string& path() const { return path_; }

  // Writes the old content back into the target, whose inode stays, and removes the copy; true
  // iff both happened. A command goes first: unlike the SFTP session it reconnects.
  bool restore() {
    auto restored = runAcrossReconnect(manager_, *client_,
                                       fmt::format("cp -- {0} {1} && rm -f -- {0}", shellQuoteSingle(path_),
                                                   shellQuoteSingle(target_)));
    auto sftp = client_->GetSftpClient();
    // A copy still there shows the command did nothing (see make); with no way to look, its exit
    // status stands.
    if (ranCleanly(restored) && (!sftp || !(*sftp)->lstat(path_))) return true;
    if (!sftp) return false;
    if (!copyOverSftp(**sftp, path_, target_, O_WRONLY | O_TRUNC, 0)) return false;
    return bool((*sftp)->remove(path_));
  }

  // Removes the copy; true iff it is gone.
  bool discard() {
    if (auto sftp = client_->GetSftpClient()) {
      auto removed = (*sftp)->remove(path_);
      if (removed || removed.error().is(ErrorKind::NotFound)) return true;
    }
    return ranCleanly(runAcrossReconnect(manager_, *client_, "rm -f -- " + shellQuoteSingle(path_)));
  }

 private:
  Backup(SSHManager& manager, std::shared_ptr<SSHClient> client, std::string target, std::string path)
      : manager_(manager), client_(std::move(client)), target_(std::move(target)), path_(std::move(path)) {}

  SSHManager& manager_;
  std::shared_ptr<SSHClient> client_;
  std::string target_;
  std::string path_;
};

// A write by anyone but root clears the set-ID bits; they are the file's, so they go back.
Result<void> keepSetIdBits(SftpClient& sftp, const std::string& target, const std::optional<SftpAttributes>& original) {
  if (!original || !original->isRegular() || !(original->permissions & 06000)) return {};
  return sftp.chmod(target, original->permissions & 07777);
}

}  // namespace

nlohmann::ordered_json toJson(const FileInfo& info) {
  nlohmann::ordered_json j{{"name", info.Name},
                           {"size", info.Size},
                           {"mode", info.Mode},
                           {"modTime", utils::rfc3339(info.ModTime, utils::localUtcOffset(info.ModTime))},
                           {"isDir", info.IsDir},
                           {"isSymlink", info.IsSymlink}};
  if (!info.LinkTarget.empty()) j["linkTarget"] = info.LinkTarget;
  return j;
}

nlohmann::ordered_json toJson(const SearchFileResult& hit) {
  return nlohmann::ordered_json{{"path", hit.Path}, {"isDir", hit.IsDir}};
}

std::string fileModeText(uint32_t stMode) {
  const uint32_t type = stMode & 0170000;
  std::string out;
  if (type == 0040000) out += 'd';
  if (type == 0120000) out += 'L';
  if (type == 0060000 || type == 0020000) out += 'D';
  if (type == 0010000) out += 'p';
  if (type == 0140000) out += 'S';
  if (stMode & 04000) out += 'u';
  if (stMode & 02000) out += 'g';
  if (type == 0020000) out += 'c';
  if (stMode & 01000) out += 't';
  if (out.empty()) out += '-';
  constexpr std::string_view kLetters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (stMode & (0400u >> i)) ? kLetters[i] : '-';
  return out;
}

std::string resolvePath(std::string_view path, std::string_view homeDir) {
  std::string home(homeDir.empty() ? "." : homeDir);
  if (path == "~") return home;
  if (!path.starts_with("~/")) return std::string(path);
  if (home.ends_with('/')) return home + std::string(path.substr(2));
  return home + std::string(path.substr(1));
}

std::string searchCommand(std::string_view root, std::string_view pattern, bool regex) {
  std::string start(root);
  while (!start.empty() && start.back() == '/') start.pop_back();
  if (start.empty()) start = "/";
  // find reads "-name" as a test and a bare "!" or "(" as an operator wherever they stand.
  if (start.front() == '-' || start == "!" || start == "(") start = "./" + start;
  return fmt::format("find {} {} {} -printf '%y\\t%p\\n' 2>/dev/null", shellQuoteSingle(start),
                     regex ? "-regex" : "-iname", shellQuoteSingle(pattern));
}

Result<std::vector<FileInfo>> ListFiles(SSHManager& manager, const std::string& id, const std::string& path) {
  if (auto usable = checkPaths({path}); !usable) return fail(std::move(usable.error()));
  auto s = sftpSessionOf(manager, id);
  if (!s) return fail(std::move(s.error()));
  const std::string dir = resolvePath(path.empty() ? "." : path, s->client->HomeDir());
  auto entries = s->sftp->readDir(dir);
  if (!entries) return fail(prefixed("读取目录失败: ", entries.error()));
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    FileInfo info = fromAttributes(std::move(e.name), e);
    if (e.isSymlink()) {
      info.IsSymlink = true;
      const std::string full = utils::cleanPath(dir + "/" + info.Name);
      auto text = s->sftp->readlink(full);
      auto canonical = s->sftp->realpath(full);
      if (canonical) {
        info.LinkTarget = std::move(*canonical);
      } else if (text) {
        info.LinkTarget = std::move(*text);
      }
      if (auto target = s->sftp->stat(full)) {
        info.IsDir = target->isDir();
        info.Size = static_cast<int64_t>(target->size);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::string> ReadFile(SSHManager& manager, const std::string& id, const std::string& path) {
  if (auto usable = checkPaths({path}); !usable) return fail(std::move(usable.error()));
  auto s = sftpSessionOf(manager, id);
  if (!s) return fail(std::move(s.error()));
  // Closed by its destructor on every way out.
  auto file = s->sftp->open(resolvePath(path, s->client->HomeDir()), O_RDONLY);
  if (!file) return fail(prefixed("打开文件失败: ", file.error()));
  auto attributes = (*file)->fstat();
  if (!attributes) return fail(prefixed("获取文件信息失败: ", attributes.error()));
  if (attributes->size > kMaxEditableFileSize) return fail("文件过大，无法在线编辑");
  std::string content;
  // Room for the whole file and for the read that finds its end, so the string never grows: the
  // copy a growth makes would hold the file twice over.
  content.reserve(attributes->size + kReadPiece);
  for (;;) {
    size_t have = content.size();
    content.resize(have + kReadPiece);
    auto n = (*file)->read(std::span<char>(content.data() + have, kReadPiece));
    if (!n) return fail(prefixed("读取文件内容失败: ", n.error()));
    content.resize(have + *n);
    if (*n == 0) break;
    // A file that grew after the stat is held to the same limit.
    if (content.size() > kMaxEditableFileSize) return fail("文件过大，无法在线编辑");
  }
  return content;
}

Result<void> SaveFile(SSHManager& manager, const std::string& id, const std::string& path, std::string_view content) {
  if (auto usable = checkPaths({path}); !usable) return usable;
  auto s = sftpSessionOf(manager, id);
  if (!s) return fail(std::move(s.error()));
  const std::string target = resolvePath(path, s->client->HomeDir());
  // Through a link, the file it names: that is what the write changes. A missing file is new.
  std::optional<SftpAttributes> original;
  if (auto attributes = s->sftp->stat(target)) original = *attributes;
  // Not a pipe or a device: copying one could block or never end.
  const bool copyable = original && original->isRegular() && original->size <= kMaxBackupSize;
  std::optional<Backup> backup = copyable ? Backup::make(manager, s->client, *s->sftp, target, *original) : std::nullopt;

  // In place, so that the inode stays: owner, mode, ACLs, extended attributes, hard links, and
  // the descriptors others hold, all go with it. 0666 leaves a new file's mode to the umask.
  auto file = s->sftp->open(target, O_RDWR | O_CREAT | O_TRUNC, 0666);
  Result<void> written = file ? Result<void>() : Result<void>(fail(file.error()));
  if (file) {
    written = (*file)->write(content);
    if (written) written = (*file)->flush();
    (void)(*file)->close();  // once flushed the data is confirmed; a failing close is not the user's concern
  }
  if (written) {
    if (backup && !backup->discard()) spdlog::warn("[SFTP] saved {}, but its backup {} is left", target, backup->path());
    if (auto kept = keepSetIdBits(*s->sftp, target, original); !kept) {
      return fail(prefixed("文件已保存，但未能恢复权限: ", kept.error()));
    }
    return {};
  }
  const std::string what = file ? "写入文件失败" : "创建文件失败";
  if (!backup) return fail(prefixed(what + ": ", written.error()));
  // A refused open left the file as it was; one whose answer was lost may have truncated it.
  const bool touched = file || written.error().is(ErrorKind::ConnectionGone) || written.error().is(ErrorKind::Closed);
  if (!touched) {
    if (!backup->discard()) spdlog::warn("[SFTP] backup {} of {} is left", backup->path(), target);
    return fail(prefixed(what + ": ", written.error()));
  }
  if (!backup->restore()) {
    return fail(prefixed(fmt::format("{}，原内容保存在 {}: ", what, backup->path()), written.error()));
  }
  // The write's failure is what the user hears of; bits lost on top of it cannot be helped.
  if (auto sftp = s->client->GetSftpClient()) (void)keepSetIdBits(**sftp, target, original);
  return fail(prefixed(what + ": ", written.error()));
}

Result<void> CreateFile(SSHManager& manager, const std::string& id, const std::string& path) {
  if (auto usable = checkPaths({path}); !usable) return usable;
  auto client = sessionOf(manager, id);
  if (!client) return fail(std::move(client.error()));
  auto r = manager.ExecuteCommand(id, "touch -- " + shellQuoteSingle(resolvePath(path, (*client)->HomeDir())));
  if (!r) return fail(prefixed("创建文件失败: ", r.error()));
  return {};
}

Result<void> CreateDir(SSHManager& manager, const std::string& id, const std::string& path) {
  if (auto usable = checkPaths({path}); !usable) return usable;
  auto client = sessionOf(manager, id);
  if (!client) return fail(std::move(client.error()));
  auto r = manager.ExecuteCommand(id, "mkdir -p -- " + shellQuoteSingle(resolvePath(path, (*client)->HomeDir())));
  if (!r) return fail(prefixed("创建目录失败: ", r.error()));
  return {};
}

Result<void> Remove(SSHManager& manager, const std::string& id, const std::string& path) {
  if (auto usable = checkPaths({path}); !usable) return usable;
  auto r = manager.ExecuteCommand(id, "rm -rf -- " + shellQuoteSingle(path));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> Rename(SSHManager& manager, const std::string& id, const std::string& oldPath,
                    const std::string& newPath) {
  if (auto usable = checkPaths({oldPath, newPath}); !usable) return usable;
  auto client = sessionOf(manager, id);
  if (!client) return fail(std::move(client.error()));
  const std::string home = (*client)->HomeDir();
  auto r = manager.ExecuteCommand(id, fmt::format("mv -- {} {}", shellQuoteSingle(resolvePath(oldPath, home)),
                                          shellQuoteSingle(resolvePath(newPath, home))));
  if (!r) return fail(prefixed("重命名失败: ", r.error()));
  return {};
}

Result<void> Copy(SSHManager& manager, const std::string& id, const std::string& source, const std::string& dest) {
  if (auto usable = checkPaths({source, dest}); !usable) return usable;
  auto r = manager.ExecuteCommand(id, fmt::format("cp -r -- {} {}", shellQuoteSingle(source), shellQuoteSingle(dest)));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<FileInfo> Stat(SSHManager& manager, const std::string& id, const std::string& path) {
  if (auto usable = checkPaths({path}); !usable) return fail(std::move(usable.error()));
  auto s = sftpSessionOf(manager, id);
  if (!s) return fail(std::move(s.error()));
  const std::string target = resolvePath(path, s->client->HomeDir());
  auto attributes = s->sftp->stat(target);
  if (!attributes) return fail(prefixed("获取信息失败: ", attributes.error()));
  return fromAttributes(utils::baseName(target), *attributes);
}

Result<void> Chmod(SSHManager& manager, const std::string& id, const std::string& path, uint32_t mode, bool recursive) {
  if (auto usable = checkPaths({path}); !usable) return usable;
  auto client = sessionOf(manager, id);
  if (!client) return fail(std::move(client.error()));
  const std::string target = resolvePath(path, (*client)->HomeDir());
  mode &= 07777;
  if (recursive) {
    auto r = manager.ExecuteCommand(id, fmt::format("chmod -R -- {:o} {}", mode, shellQuoteSingle(target)));
    if (!r) return fail(prefixed("chmod -R 失败: ", r.error()));
    return {};
  }
  auto sftp = (*client)->GetSftpClient();
  if (!sftp) return fail(prefixed("SFTP初始化失败: ", sftp.error()));
  if (auto r = (*sftp)->chmod(target, mode); !r) return fail(prefixed("修改权限失败: ", r.error()));
  return {};
}

Result<std::unique_ptr<SftpFile>> OpenFile(SSHManager& manager, const std::string& id, const std::string& path) {
  if (auto usable = checkPaths({path}); !usable) return fail(std::move(usable.error()));
  auto s = sftpSessionOf(manager, id);
  if (!s) return fail(std::move(s.error()));
  return s->sftp->open(resolvePath(path, s->client->HomeDir()), O_RDONLY);
}

Result<std::vector<SearchFileResult>> SearchFiles(SSHManager& manager, const std::string& id, const std::string& root,
                                                              const std::string& pattern, bool regex) {
  // The pattern is cut short at a NUL on the command line just like a path.
  if (auto usable = checkPaths({root, pattern}); !usable) return fail(std::move(usable.error()));
  auto out = manager.ExecuteCommand(id, searchCommand(root, pattern, regex));
  if (!out) return fail(std::move(out.error()));
  std::vector<SearchFileResult> hits;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string line(utils::trimAsciiSpace(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab + 1 == line.size()) continue;
    hits.push_back(SearchFileResult{.Path = line.substr(tab + 1), .IsDir = line.substr(0, tab) == "d"});
  }
  return hits;
}

}  // namespace keldaro::files
