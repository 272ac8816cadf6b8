/*
 * Moves or copies one remote file or folder to a new name without replacing what is already there.
 * The action and both paths are first checked and made absolute as plain text, then the parent
 * folders are resolved by the server, and only then is anything changed. A cut is a single rename;
 * a copy is built by a shell command in a private staging folder and renamed into place once
 * complete. Both end in the same publishing step, which reports an occupied name as its own kind
 * of error. Refusals, occupied targets and host failures stay distinguishable to the caller
 * throughout.
 */
#include "files/paste.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ssh/shell_quote.h"
#include "utils/ascii_space.h"
#include "utils/hex.h"
#include "utils/posix_path.h"

namespace keldaro::files {
namespace {

using ssh::SftpAttributes;
using ssh::shellQuoteSingle;

// This text and the next one also identify their errors: IsInvalidPaste and IsPasteTargetExists
// compare messages with them, so each must be built and tested from the same constant.
constexpr std::string_view kInvalidPaste = "无效的粘贴路径或操作";
constexpr std::string_view kPasteTargetExists = "目标已存在，已跳过且未覆盖";
constexpr std::string_view kStagingPrefix = ".keldaro-paste-";
constexpr uint32_t kStagingMode = 0700;

// Wraps the bare ErrInvalidPaste as the cause under a longer message that gives the reason.
// IsInvalidPaste finds it by walking down to that cause.
std::unexpected<Error> refuse(std::string_view reason) {
  Error base = ErrInvalidPaste();
  return fail(Error::around(fmt::format("{}: {}", base.message(), reason), base));
}

// `prefix` + the host's failure, kept as the cause. A host failure must never read as a refusal
// or as a skipped target, which callers answer differently, so those two kinds do not pass up.
std::unexpected<Error> hostFailure(std::string_view prefix, const Error& cause) {
  Error outer = Error::around(std::string(prefix) + cause.message(), cause);
  if (outer.is(ErrorKind::InvalidArgument) || outer.is(ErrorKind::TargetExists)) {
    outer = std::move(outer).withKind(ErrorKind::Failed);
  }
  return fail(std::move(outer));
}

bool usableAbsolute(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// A directory that already ends in a slash gets no second one: "/" and "x" give "/x", "/a" and "x"
// give "/a/x".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// The parent folder resolved by the server, joined with the last element as it stands.
Result<std::string> canonicalPath(PasteFileSystem& fs, const std::string& path) {
  // Only the parent is resolved, so a link named by the last element is itself moved or copied,
  // not its target. If /a/l links to /b, "/a/l/f" becomes "/b/f", while "/a/l" stays "/a/l".
  auto parent = fs.realpath(utils::dirName(path));
  if (!parent) return hostFailure("解析路径父目录失败: ", parent.error());
  if (!usableAbsolute(*parent)) return refuse("无法确认路径父目录");
  auto attributes = fs.stat(*parent);
  if (!attributes) return hostFailure("读取路径父目录失败: ", attributes.error());
  if (!attributes->isDir()) return refuse("路径父级不是目录");
  return joinPath(*parent, utils::baseName(path));
}

// Succeeds iff nothing, not even a dangling link, is at `path`.
Result<void> destinationAbsent(PasteFileSystem& fs, const std::string& path) {
  auto there = fs.lstat(path);
  if (there) return fail(ErrPasteTargetExists());
  // Only NotFound proves the name free. Any other error, such as a denied lookup, stops the paste,
  // since something might be there.
  if (there.error().is(ErrorKind::NotFound)) return {};
  return hostFailure("检查目标失败: ", there.error());
}

// Last step of both actions. The check gives the clear answer in the usual case; the rename must
// itself refuse an existing target, because the name can be taken between the two calls.
Result<void> publish(PasteFileSystem& fs, const std::string& from, const std::string& destination) {
  if (auto absent = destinationAbsent(fs, destination); !absent) return absent;
  auto renamed = fs.rename(from, destination);
  if (renamed) return {};
  // Another writer may have taken the name since the check; the rename refused to replace it.
  if (fs.lstat(destination)) return fail(ErrPasteTargetExists());
  return hostFailure("粘贴发布失败（移动可能受权限或跨设备限制，未执行源删除）: ", renamed.error());
}

// 32 lower-case hex digits from OpenSSL's generator, which the kernel seeds.
Result<std::string> stagingSuffix() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char text[256] = "random source unavailable";
    // The text set above stays in use when OpenSSL has queued no error code.
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    return fail(std::string(text));
  }
  return utils::lowerHex(raw);
}

// Removes the staging folder when it goes out of scope, whatever the paste's result; a failure to
// do so is only logged.
class StagingCleanup {
 public:
  // Keeps a reference to the runner, which must therefore outlive this object.
  StagingCleanup(const PasteCommandRunner& run, std::string path) : run_(run), path_(std::move(path)) {}
  ~StagingCleanup() {
    auto removed = run_("rm -rf -- " + shellQuoteSingle(path_));
    if (!removed) spdlog::warn("Paste staging cleanup failed ({}): {}", path_, removed.error().message());
  }
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;

 private:
  const PasteCommandRunner& run_;
  std::string path_;
};

// Copies into a fresh folder beside the destination, so a partial copy never appears under the
// final name and the closing rename stays within one parent folder.
Result<void> copyThroughStaging(PasteFileSystem& fs, const PasteCommandRunner& run, const std::string& source,
                                const std::string& destination) {
  auto suffix = stagingSuffix();
  if (!suffix) return hostFailure("生成粘贴暂存目录失败: ", suffix.error());
  const std::string staging = joinPath(utils::dirName(destination), std::string(kStagingPrefix) + *suffix);
  // Created 0700 already, so that the folder is never open to others, not even until the chmod
  // below overrides the server's umask.
  if (auto made = fs.mkdir(staging, kStagingMode); !made) return hostFailure("创建粘贴暂存目录失败: ", made.error());
  // Set up only after mkdir succeeded, so a folder this call did not create is never deleted, and
  // before the chmod, so each later failure still cleans up. After a successful publish the item
  // has left the folder and only the folder is removed.
  StagingCleanup cleanup(run, staging);
  if (auto closed = fs.chmod(staging, kStagingMode); !closed) {
    return hostFailure("设置粘贴暂存目录权限失败: ", closed.error());
  }
  const std::string item = joinPath(staging, "item");
  // Both paths are absolute, so neither can read as an option; "--" says so all the same.
  auto copied = run(fmt::format("cp -RP -- {} {}", shellQuoteSingle(source), shellQuoteSingle(item)));
  if (!copied) return hostFailure("粘贴复制失败: ", copied.error());
  if (auto made = fs.lstat(item); !made) return hostFailure("粘贴复制未生成目标: ", made.error());
  return publish(fs, item, destination);
}

class SftpPasteFileSystem final : public PasteFileSystem {
 public:
  explicit SftpPasteFileSystem(std::shared_ptr<ssh::SftpClient> sftp) : sftp_(std::move(sftp)) {}
  Result<void> chmod(const std::string& path, uint32_t mode) override { return sftp_->chmod(path, mode); }
  Result<SftpAttributes> lstat(const std::string& path) override { return sftp_->lstat(path); }
  Result<void> mkdir(const std::string& path, uint32_t mode) override { return sftp_->mkdir(path, mode); }
  Result<std::string> realpath(const std::string& path) override { return sftp_->realpath(path); }
  // The plain rename: posixRename would replace what is there.
  Result<void> rename(const std::string& from, const std::string& to) override { return sftp_->rename(from, to); }
  Result<SftpAttributes> stat(const std::string& path) override { return sftp_->stat(path); }

 private:
  std::shared_ptr<ssh::SftpClient> sftp_;
};

}  // namespace

Error ErrInvalidPaste() { return Error(std::string(kInvalidPaste), ErrorKind::InvalidArgument); }

// Matches only an error with the exact text and no cause of its own, at any depth of the chain. A
// host's own InvalidArgument carries other text and so does not count.
bool IsInvalidPaste(const Error& error) {
  for (const Error* e = &error; e; e = e->cause()) {
    if (e->is(ErrorKind::InvalidArgument) && e->message() == kInvalidPaste && !e->cause()) return true;
  }
  return false;
}

Error ErrPasteTargetExists() { return Error(std::string(kPasteTargetExists), ErrorKind::TargetExists); }

// Looks at the outermost error only, unlike IsInvalidPaste, as destinationAbsent and publish
// return this error unwrapped.
bool IsPasteTargetExists(const Error& error) {
  return error.is(ErrorKind::TargetExists) && error.message() == kPasteTargetExists && !error.cause();
}

std::unique_ptr<PasteFileSystem> sftpPasteFileSystem(std::shared_ptr<ssh::SftpClient> sftp) {
  return std::make_unique<SftpPasteFileSystem>(std::move(sftp));
}

// Works on text alone and asks the server nothing. With home "/home/u", "~/x" and "x" both give
// "/home/u/x". Blanks are trimmed only for the emptiness test; a path with surrounding spaces
// keeps them.
Result<std::string> pastePath(std::string_view path, std::string_view homeDir) {
  if (utils::trimAsciiSpace(path).empty() || path.find('\0') != std::string_view::npos) {
    return refuse("路径不能为空或包含 NUL");
  }
  std::string p(path);
  if (p.starts_with('~')) {
    if (p != "~" && !p.starts_with("~/")) return refuse("不支持 ~user 路径");
    if (!usableAbsolute(homeDir)) return refuse("会话主目录不可用");
    p = std::string(homeDir) + p.substr(1);
  }
  if (!p.starts_with('/')) {
    if (!usableAbsolute(homeDir)) return refuse("相对路径需要有效主目录");
    // Cleaned before the home is put in front, because afterwards "a/.." would look like an
    // ordinary absolute path, the home folder itself.
    const std::string cleaned = utils::cleanPath(p);
    if (cleaned == "." || cleaned == "..") return refuse("必须指定文件或目录名称");
    p = joinPath(homeDir, p);
  }
  std::string result = utils::cleanPath(p);
  if (result == "/") return refuse("不允许粘贴根目录");
  return result;
}

Result<PastePaths> pastePaths(std::string_view action, std::string_view source, std::string_view destination,
                              std::string_view homeDir) {
  PastePaths paths;
  if (action == "copy") {
    paths.action = PasteAction::Copy;
  } else if (action == "cut") {
    paths.action = PasteAction::Cut;
  } else {
    return refuse("action 必须为 copy 或 cut");
  }
  auto from = pastePath(source, homeDir);
  if (!from) return fail(std::move(from.error()));
  auto to = pastePath(destination, homeDir);
  if (!to) return fail(std::move(to.error()));
  if (*from == *to) return refuse("源与目标不能相同");
  paths.source = std::move(*from);
  paths.destination = std::move(*to);
  return paths;
}

Result<void> pasteRemoteFile(PasteFileSystem& fs, const PasteCommandRunner& run, const PastePaths& paths) {
  auto source = canonicalPath(fs, paths.source);
  if (!source) return fail(std::move(source.error()));
  auto destination = canonicalPath(fs, paths.destination);
  if (!destination) return fail(std::move(destination.error()));
  // pastePaths compared only the text; two spellings through a linked parent can turn out equal
  // only now.
  if (*source == *destination) return refuse("源与目标不能相同");

  auto what = fs.lstat(*source);
  if (!what) return hostFailure("读取源文件失败: ", what.error());
  // The added slash keeps siblings apart: "/a/b" may go to "/a/bc" but not to "/a/b/c". A link to
  // a directory is not a directory to lstat, so it passes.
  if (what->isDir() && destination->starts_with(*source + "/")) return refuse("不能将目录粘贴到自身子目录");
  // Checked before any copying, so that an occupied name does not cost a whole copy first; publish
  // checks again.
  if (auto absent = destinationAbsent(fs, *destination); !absent) return absent;

  // A cut removes the source only through the rename itself.
  if (paths.action == PasteAction::Cut) return publish(fs, *source, *destination);
  return copyThroughStaging(fs, run, *source, *destination);
}

Result<void> PasteFile(ssh::SSHManager& manager, const std::string& id, const std::string& source,
                       const std::string& destination, const std::string& action) {
  auto client = manager.GetClient(id);
  if (!client) return fail("会话不存在", ErrorKind::NotFound);
  // Paths are checked before the SFTP client is requested, so a refusal needs no SFTP channel.
  auto paths = pastePaths(action, source, destination, client->HomeDir());
  if (!paths) return fail(std::move(paths.error()));
  auto sftp = client->GetSftpClient();
  if (!sftp) return hostFailure("SFTP初始化失败: ", sftp.error());
  auto fs = sftpPasteFileSystem(std::move(*sftp));
  // Captures by reference, which holds because the runner is used only during the call below.
  PasteCommandRunner run = [&manager, &id](const std::string& command) { return manager.ExecuteCommand(id, command); };
  return pasteRemoteFile(*fs, run, *paths);
}

}  // namespace keldaro::files
