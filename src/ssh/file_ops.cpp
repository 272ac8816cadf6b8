#include "ssh/file_ops.h"

#include <fcntl.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ssh/manager.h"
#include "ssh/run_command.h"
#include "ssh/shell_quote.h"
#include "utils/posix_path.h"
#include "utils/random_id.h"
#include "utils/time_text.h"

namespace keldaro::ssh {
namespace {

constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";
constexpr size_t kReadPiece = 256 * 1024;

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

// The file's hard-link count by the remote `stat`, which SFTP v3 attributes do not carry; none
// when the command fails or prints something else (a host without GNU-style stat).
std::optional<uint64_t> linkCount(SSHManager& manager, const std::string& id, const std::string& path) {
  auto out = manager.ExecuteCommand(id, "stat -c %h -- " + shellQuoteSingle(path));
  if (!out) return std::nullopt;
  std::string text = trimSpace(*out);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// A hidden name beside `path` in the same folder, so that a rename onto `path` stays within one
// file system; "" when `path` names no file.
std::string siblingName(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return "";
  // Room for the suffix within the usual 255-byte name limit.
  return dir + "." + base.substr(0, 200) + "." + utils::randomHex(6) + ".tmp";
}

// Writes `content` to a sibling and renames it over `path`, so that a failing write (a full disk,
// a dropped connection) leaves the old content whole. Applies only to a plain file with one link
// that we may write: renaming over a hard link would split it from its other names, over a
// symbolic link would replace the link, and the sibling must carry the original's mode and
// owner. nullopt: this way does not apply, or the rename was refused (a bind-mounted file gives
// EBUSY), and the caller writes in place; nothing of the sibling is left then. A value: the save's
// outcome; after a failed write the original is untouched.
std::optional<Result<void>> replaceBySibling(SSHManager& manager, const std::string& id, SftpClient& sftp,
                                             const std::string& path, std::string_view content) {
  if (!sftp.hasExtension(kPosixRenameExtension)) return std::nullopt;
  auto original = sftp.lstat(path);
  if (!original || !original->isRegular()) return std::nullopt;
  if (linkCount(manager, id, path) != 1u) return std::nullopt;
  // Only what an in-place write could do: a file we may not write stays refused.
  {
    auto probe = sftp.open(path, O_WRONLY);
    if (!probe) return std::nullopt;
    (void)(*probe)->close();
  }
  std::string temp = siblingName(path);
  if (temp.empty()) return std::nullopt;
  const uint32_t mode = original->permissions & 07777;
  auto file = sftp.open(temp, O_WRONLY | O_CREAT | O_EXCL, mode & 0777);
  if (!file) return std::nullopt;
  auto discard = [&] {
    (void)(*file)->close();
    (void)sftp.remove(temp);
  };
  // A file we cannot give back to its owner is written in place rather than handed to us; that
  // is settled before anything is written.
  auto made = (*file)->fstat();
  if (!made) {
    discard();
    return std::nullopt;
  }
  if (made->uid != original->uid || made->gid != original->gid) {
    SftpSetAttributes owner{.owner = std::pair(original->uid, original->gid)};
    if (!sftp.setstat(temp, owner)) {
      discard();
      return std::nullopt;
    }
  }
  auto written = (*file)->write(content);
  if (written) written = (*file)->flush();
  if (written) written = (*file)->close();  // an unclean close may have lost data: no rename then
  if (!written) {
    discard();
    return Result<void>(fail(prefixed("写入文件失败: ", written.error())));
  }
  // The mode last: a write by anyone but root clears the set-ID bits.
  if (!sftp.chmod(temp, mode)) {
    (void)sftp.remove(temp);
    return std::nullopt;
  }
  if (!sftp.posixRename(temp, path)) {
    (void)sftp.remove(temp);
    return std::nullopt;
  }
  return Result<void>{};
}

Result<void> writeInPlace(SftpClient& sftp, const std::string& path, std::string_view content) {
  // 0666 leaves a new file's mode to the server's umask, as an open without attributes would.
  auto file = sftp.open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file) return fail(prefixed("创建文件失败: ", file.error()));
  auto written = (*file)->write(content);
  if (written) written = (*file)->flush();
  if (!written) {
    (void)(*file)->close();
    return fail(prefixed("写入文件失败: ", written.error()));
  }
  (void)(*file)->close();  // the data is confirmed; a failing close is not the user's concern
  return {};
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

Result<std::vector<FileInfo>> SSHManager::ListFiles(const std::string& id, const std::string& path) {
  auto s = sftpSessionOf(*this, id);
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

Result<std::string> SSHManager::ReadFile(const std::string& id, const std::string& path) {
  auto s = sftpSessionOf(*this, id);
  if (!s) return fail(std::move(s.error()));
  // Closed by its destructor on every way out.
  auto file = s->sftp->open(resolvePath(path, s->client->HomeDir()), O_RDONLY);
  if (!file) return fail(prefixed("打开文件失败: ", file.error()));
  auto attributes = (*file)->fstat();
  if (!attributes) return fail(prefixed("获取文件信息失败: ", attributes.error()));
  if (attributes->size > kMaxEditableFileSize) return fail("文件过大，无法在线编辑");
  std::string content;
  content.reserve(attributes->size + 1);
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

Result<void> SSHManager::SaveFile(const std::string& id, const std::string& path, std::string_view content) {
  auto s = sftpSessionOf(*this, id);
  if (!s) return fail(std::move(s.error()));
  const std::string target = resolvePath(path, s->client->HomeDir());
  if (auto replaced = replaceBySibling(*this, id, *s->sftp, target, content)) return std::move(*replaced);
  return writeInPlace(*s->sftp, target, content);
}

Result<void> SSHManager::CreateFile(const std::string& id, const std::string& path) {
  auto client = sessionOf(*this, id);
  if (!client) return fail(std::move(client.error()));
  auto r = ExecuteCommand(id, "touch -- " + shellQuoteSingle(resolvePath(path, (*client)->HomeDir())));
  if (!r) return fail(prefixed("创建文件失败: ", r.error()));
  return {};
}

Result<void> SSHManager::CreateDir(const std::string& id, const std::string& path) {
  auto client = sessionOf(*this, id);
  if (!client) return fail(std::move(client.error()));
  auto r = ExecuteCommand(id, "mkdir -p -- " + shellQuoteSingle(resolvePath(path, (*client)->HomeDir())));
  if (!r) return fail(prefixed("创建目录失败: ", r.error()));
  return {};
}

Result<void> SSHManager::Remove(const std::string& id, const std::string& path) {
  auto r = ExecuteCommand(id, "rm -rf -- " + shellQuoteSingle(path));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> SSHManager::Rename(const std::string& id, const std::string& oldPath, const std::string& newPath) {
  auto client = sessionOf(*this, id);
  if (!client) return fail(std::move(client.error()));
  const std::string home = (*client)->HomeDir();
  auto r = ExecuteCommand(id, fmt::format("mv -- {} {}", shellQuoteSingle(resolvePath(oldPath, home)),
                                          shellQuoteSingle(resolvePath(newPath, home))));
  if (!r) return fail(prefixed("重命名失败: ", r.error()));
  return {};
}

Result<void> SSHManager::Copy(const std::string& id, const std::string& source, const std::string& dest) {
  auto r = ExecuteCommand(id, fmt::format("cp -r -- {} {}", shellQuoteSingle(source), shellQuoteSingle(dest)));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<FileInfo> SSHManager::Stat(const std::string& id, const std::string& path) {
  auto s = sftpSessionOf(*this, id);
  if (!s) return fail(std::move(s.error()));
  const std::string target = resolvePath(path, s->client->HomeDir());
  auto attributes = s->sftp->stat(target);
  if (!attributes) return fail(prefixed("获取信息失败: ", attributes.error()));
  return fromAttributes(utils::baseName(target), *attributes);
}

Result<void> SSHManager::Chmod(const std::string& id, const std::string& path, uint32_t mode, bool recursive) {
  auto client = sessionOf(*this, id);
  if (!client) return fail(std::move(client.error()));
  const std::string target = resolvePath(path, (*client)->HomeDir());
  mode &= 07777;
  if (recursive) {
    auto r = ExecuteCommand(id, fmt::format("chmod -R -- {:o} {}", mode, shellQuoteSingle(target)));
    if (!r) return fail(prefixed("chmod -R 失败: ", r.error()));
    return {};
  }
  auto sftp = (*client)->GetSftpClient();
  if (!sftp) return fail(prefixed("SFTP初始化失败: ", sftp.error()));
  if (auto r = (*sftp)->chmod(target, mode); !r) return fail(prefixed("修改权限失败: ", r.error()));
  return {};
}

Result<std::unique_ptr<SftpFile>> SSHManager::OpenFile(const std::string& id, const std::string& path) {
  auto s = sftpSessionOf(*this, id);
  if (!s) return fail(std::move(s.error()));
  return s->sftp->open(resolvePath(path, s->client->HomeDir()), O_RDONLY);
}

Result<std::vector<SearchFileResult>> SSHManager::SearchFiles(const std::string& id, const std::string& root,
                                                              const std::string& pattern, bool regex) {
  auto out = ExecuteCommand(id, searchCommand(root, pattern, regex));
  if (!out) return fail(std::move(out.error()));
  std::vector<SearchFileResult> hits;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string line = trimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab + 1 == line.size()) continue;
    hits.push_back(SearchFileResult{.Path = line.substr(tab + 1), .IsDir = line.substr(0, tab) == "d"});
  }
  return hits;
}

}  // namespace keldaro::ssh
