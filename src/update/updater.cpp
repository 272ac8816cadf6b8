/*
 * Takes an update from the service to a command ready to be started. begin hands out a Work that
 * holds workMu_, and the steps take it as a sign that the caller owns the update: Download stores
 * one archive in the work folder, Extract unpacks it, PrepareInstall finds the new program and
 * builds the updater's command line. handOver then closes the door to further work. The steps pass
 * their results on through fixed paths on disk, while progress goes to status_, which has its own
 * lock so that it can be read during a long step.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update/address.h"
#include "update/extract.h"
#include "update/fetch.h"
#include "update/platform.h"
#include "utils/ascii_space.h"
#include "utils/file_io.h"
#include "utils/quote.h"
#include "utils/unique_fd.h"

namespace keldaro::update {
namespace fs = std::filesystem;
namespace {

// Applies to one fetch. A download that first gets JSON makes two, so it can last up to 600
// seconds.
constexpr std::chrono::seconds kDownloadTimeout{300};
constexpr std::chrono::milliseconds kProgressEvery{200};
// Download information is a few lines of JSON; more is no answer of the service.
constexpr size_t kInfoLimit = 1 << 20;

// Case is ignored, so "A.TGZ" counts as a tar archive.
bool endsWithArchiveSuffix(std::string_view name) {
  std::string lower = utils::lowerAscii(name);
  return lower.ends_with(".tar.gz") || lower.ends_with(".tgz");
}

// The running program's path with links resolved; the unresolved path when that fails; empty
// when none can be found.
fs::path resolveExecutable(fs::path given) {
  std::error_code ec;
  if (given.empty()) {
    given = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
  }
  fs::path resolved = fs::canonical(given, ec);
  if (ec) return fs::absolute(given, ec);
  return resolved;
}

// What the download endpoint may send instead of the archive.
struct downloadInfoResponse {
  bool ok = false;          // "ok": must be true
  std::string downloadUrl;  // "download_url": the archive's address
  std::string version;      // "version": read, not used
  int64_t fileSize = 0;     // "file_size": 0 when not given
  std::string fileName;     // "file_name": decides the archive type
};

Result<downloadInfoResponse> decodeDownloadInfo(const std::string& text) {
  downloadInfoResponse info;
  try {
    auto json = nlohmann::json::parse(text);
    // Thrown by hand so that valid JSON of the wrong shape, such as a list, ends in the same
    // handler as a parse error.
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "download information is not an object", nullptr);
    // A member that is null is treated as missing and keeps its default: "file_size": null leaves
    // 0. A wrong type, such as "ok": "yes", makes get throw.
    auto member = [&](const char* key) -> const nlohmann::json* {
      auto it = json.find(key);
      return it == json.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* v = member("ok")) info.ok = v->get<bool>();
    if (auto* v = member("download_url")) info.downloadUrl = v->get<std::string>();
    if (auto* v = member("version")) info.version = v->get<std::string>();
    if (auto* v = member("file_size")) info.fileSize = v->get<int64_t>();
    if (auto* v = member("file_name")) info.fileName = v->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("解析下载信息失败: ") + e.what());
  }
  return info;
}

}  // namespace

// One archive download on its way to disk: truncates the file, reports progress against the
// expected length and removes the other archive kind, so an extraction never takes a stale one.
class Updater::ArchiveFile {
 public:
  ArchiveFile(Updater& updater, fs::path path, int64_t total) : updater_(updater), path_(std::move(path)), total_(total) {}

  // Failures here and in write leave two texts: the returned error for the caller and
  // statusMessage_ for the status, which transferFailed or Download puts in place later.
  Result<void> open() {
    fd_ = std::make_unique<utils::UniqueFd>(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd_->get() < 0) {
      std::string reason = fmt::format("open {}: {}", path_.string(), std::strerror(errno));
      statusMessage_ = "创建文件失败: " + reason;
      return fail("创建更新包文件失败: " + reason);
    }
    std::error_code ec;
    const fs::path& other = path_ == updater_.zipPath_ ? updater_.tarPath_ : updater_.zipPath_;
    // Done after the new file could be opened, so a failed open leaves the other archive alone. An
    // other archive that does not exist sets no error.
    fs::remove(other, ec);
    if (ec) {
      statusMessage_ = "创建文件失败: " + ec.message();
      return fail(fmt::format("创建更新包文件失败: 无法删除旧的更新包 {}: {}", other.string(), ec.message()));
    }
    return {};
  }

  Result<void> write(std::string_view data) {
    if (int err = utils::writeAll(fd_->get(), data); err != 0) {
      return writeFailed(fmt::format("write {}: {}", path_.string(), std::strerror(err)));
    }
    saved_ += static_cast<int64_t>(data.size());
    // Without a known length there is no percentage to give, and report would divide by zero or by
    // -1.
    if (total_ > 0) {
      auto now = std::chrono::steady_clock::now();
      // The first piece is reported at once, later ones when more than 200 ms have passed, so a
      // fast transfer does not take the status lock for every piece.
      if (!lastReport_ || now - *lastReport_ > kProgressEvery) report(now);
    }
    return {};
  }

  // After the whole body: the last progress, the file closed.
  Result<void> finish() {
    // The last pieces may have fallen inside the 200 ms pause and gone unreported.
    if (total_ > 0) report(std::chrono::steady_clock::now());
    // Some file systems report a failed write no earlier than at close, so the download does not
    // count as done before this succeeds.
    if (int err = fd_->close(); err != 0) return writeFailed(fmt::format("close {}: {}", path_.string(), std::strerror(err)));
    updater_.setStatus("downloading", "下载完成", 100);
    return {};
  }

  // A failure of the transfer after the body began counts as a failed write.
  Result<void> writeFailed(const std::string& reason) {
    statusMessage_ = "写入文件失败: " + reason;
    return fail("写入更新包失败: " + reason);
  }

  // The end of a fetch that failed once this file was begun.
  std::unexpected<Error> transferFailed(const FetchFailure& f) {
    // A transport failure has left no text yet, so writeFailed is called for its side effect on
    // statusMessage_. When the receiver failed, open or write has already set it.
    if (f.transport) (void)writeFailed(f.error.message());
    Error error = f.transport ? Error::around("写入更新包失败: " + f.error.message(), f.error) : f.error;
    return updater_.failed(error, statusMessage_.empty() ? error.message() : statusMessage_);
  }

  int64_t saved() const { return saved_; }
  const std::string& statusMessage() const { return statusMessage_; }

 private:
  void report(std::chrono::steady_clock::time_point now) {
    updater_.setStatus("downloading", "下载中...", static_cast<double>(saved_) / static_cast<double>(total_) * 100);
    lastReport_ = now;
  }

  Updater& updater_;
  fs::path path_;
  int64_t total_;
  std::unique_ptr<utils::UniqueFd> fd_;
  int64_t saved_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
  std::string statusMessage_;
};

Updater::Updater(fs::path executable) : executable_(resolveExecutable(std::move(executable))) {
  std::error_code ec;
  // Without a known executable the work folder lies below the current directory. Just this branch
  // can set ec, and then the plain relative name is used.
  workDir_ = executable_.empty() ? fs::absolute(kWorkDirName, ec) : executable_.parent_path() / kWorkDirName;
  if (ec) workDir_ = kWorkDirName;
  zipPath_ = workDir_ / kZipArchiveName;
  tarPath_ = workDir_ / kTarArchiveName;
  extractDir_ = workDir_ / kExtractDirName;
}

std::optional<Updater::Work> Updater::begin() {
  std::unique_lock lock(workMu_, std::try_to_lock);
  // A caller that finds the lock taken is turned away instead of waiting. handedOver_ is read
  // after the lock is owned, which is what guards it.
  if (!lock.owns_lock() || handedOver_) return std::nullopt;
  return Work(std::move(lock));
}

void Updater::handOver(Work work) {
  // Set while the lock is still held, so the next begin to get the lock sees it and refuses.
  handedOver_ = true;
  work.lock_.unlock();
}

Status Updater::Status() const {
  // The copy is made under the lock, so stage, progress and message belong to the same setStatus
  // call.
  std::shared_lock lock(mu_);
  return status_;
}

void Updater::setStatus(std::string stage, std::string message, double progress) {
  std::unique_lock lock(mu_);
  status_ = update::Status{.stage = std::move(stage), .progress = progress, .message = std::move(message)};
}

// Ends a step: the stage falls back to "idle" and the caller gets the error. The two texts may
// differ; for a refused request the status says "HTTP 404" while the error has the full sentence.
std::unexpected<Error> Updater::failed(Error error, const std::string& statusMessage) {
  setStatus("idle", statusMessage, 0);
  return std::unexpected(std::move(error));
}

std::unexpected<Error> Updater::failed(const std::string& text, ErrorKind kind) { return failed(Error(text, kind), text); }

std::unexpected<Error> Updater::failedFrom(const std::string& prefix, const Error& cause) {
  std::string text = prefix + cause.message();
  return failed(Error::around(text, cause), text);
}

fs::path Updater::archivePathForType(std::string_view contentType, std::string_view address) const {
  // The content type decides first; the address matters when the type names neither form.
  // "application/octet-stream" from an address ending in ".tgz" gives the tar path, and anything
  // unrecognised is taken for a ZIP.
  if (contentType.find("gzip") != std::string_view::npos || contentType.find("x-tar") != std::string_view::npos) return tarPath_;
  return endsWithArchiveSuffix(address) ? tarPath_ : zipPath_;
}

fs::path Updater::archivePathForName(std::string_view fileName) const {
  return endsWithArchiveSuffix(fileName) ? tarPath_ : zipPath_;
}

// Both fetches report failures in their own terms, so each has its own set of checks. Every
// failure return passes through failed, directly or by a helper, so the status does not stay at
// "downloading".
Result<void> Updater::Download(const Work&, const std::string& address) {
  setStatus("downloading", "获取下载地址", 0);
  if (auto made = utils::makeDirectories(workDir_, static_cast<fs::perms>(0755)); !made) {
    return failedFrom("创建临时目录失败: ", made.error());
  }

  // The first answer is either the archive itself or JSON that names it.
  std::optional<ArchiveFile> direct;
  long refused = 0;  // the first answer's status when not 200
  std::string info;
  FetchReceiver first{
      .onHead = [&](const FetchHead& head) -> Result<void> {
        if (head.status != 200) {
          // Remembered outside the receiver, because the error that comes back from fetchUrl
          // carries the text but not the number.
          refused = head.status;
          return fail(fmt::format("获取下载地址失败，HTTP {}", head.status));
        }
        if (head.contentType.find("application/json") != std::string::npos) return {};
        setStatus("downloading", "开始下载", 0);
        // Once direct is set, onData sends the body to disk instead of info. A length that was not
        // announced arrives as -1 and turns progress off.
        direct.emplace(*this, archivePathForType(head.contentType, address), head.contentLength);
        return direct->open();
      },
      .onData = [&](std::string_view data) -> Result<void> {
        if (direct) return direct->write(data);
        // Bounds the memory for a body held as text; an archive goes to disk and is not limited
        // here.
        if (info.size() + data.size() > kInfoLimit) return fail(fmt::format("读取下载信息失败: 超过 {} 字节", kInfoLimit));
        info.append(data);
        return {};
      },
  };
  auto answer = fetchUrl(appendPlatformQuery(address), kDownloadTimeout, first);
  if (!answer) {
    FetchFailure& f = answer.error();
    // The order of the checks matters. A wrong status comes first, since it too is a receiver
    // error; then a connection that failed before the head; then a failure while the archive was
    // being written; then a connection lost in the middle of the JSON. What remains is the
    // receiver's own error, such as JSON over the limit.
    if (refused) return failed(f.error, fmt::format("HTTP {}", refused));
    if (f.transport && !f.headSeen) return failedFrom("获取下载地址失败: ", f.error);
    if (direct) return direct->transferFailed(f);
    if (f.transport) return failedFrom("读取下载信息失败: ", f.error);
    return failed(f.error, f.error.message());
  }
  if (direct) {
    if (auto done = direct->finish(); !done) return failed(done.error(), direct->statusMessage());
    return {};
  }

  // Download information.
  auto decoded = decodeDownloadInfo(info);
  if (!decoded) return failed(decoded.error(), decoded.error().message());
  const bool ok = decoded->ok;
  const std::string& downloadUrl = decoded->downloadUrl;
  const std::string& fileName = decoded->fileName;
  const int64_t fileSize = decoded->fileSize;
  if (!ok || downloadUrl.empty()) {
    return failed(fmt::format("下载接口返回无效地址（ok={}, download_url={}）", ok, utils::goQuote(downloadUrl)));
  }
  // Must come before the second request: this address was taken from the answer's body, and what
  // it delivers will be unpacked and installed.
  if (!isTrustedDownloadUrl(downloadUrl, address)) {
    return failed("下载地址不可信（须为 https 或与下载接口同源）: " + utils::goQuote(downloadUrl), ErrorKind::PermissionDenied);
  }

  setStatus("downloading", "开始下载 " + fileName, 0);
  std::optional<ArchiveFile> file;
  refused = 0;
  // onData uses file without a check. That holds because onHead runs before it and an error from
  // onHead ends the transfer.
  FetchReceiver second{
      .onHead = [&](const FetchHead& head) -> Result<void> {
        if (head.status != 200) {
          refused = head.status;
          return fail(fmt::format("下载更新包失败，HTTP {}", head.status));
        }
        // The server's own length wins, then the size from the JSON, then 0 for no progress. With
        // no announced length and a file_size of 1000, 250 saved bytes show as 25 percent.
        int64_t expected = head.contentLength > 0 ? head.contentLength : (fileSize > 0 ? fileSize : 0);
        file.emplace(*this, archivePathForName(fileName), expected);
        return file->open();
      },
      .onData = [&](std::string_view data) { return file->write(data); },
  };
  auto archive = fetchUrl(downloadUrl, kDownloadTimeout, second);
  if (!archive) {
    FetchFailure& f = archive.error();
    if (refused) return failed(f.error, fmt::format("HTTP {}", refused));
    if (f.transport && !f.headSeen) return failedFrom("下载更新包失败: ", f.error);
    if (file) return file->transferFailed(f);
    return failed(f.error, f.error.message());
  }
  if (auto done = file->finish(); !done) return failed(done.error(), file->statusMessage());
  // The transfer can be complete by the server's account and still differ from the JSON: 1000
  // announced and 990 saved fails here. A file_size of 0 means there is nothing to compare.
  if (fileSize > 0 && file->saved() != fileSize) {
    return failed(fmt::format("更新包大小不符: 应为 {} 字节，实际保存 {} 字节", fileSize, file->saved()));
  }
  return {};
}

Result<void> Updater::Extract(const Work&) {
  setStatus("extracting", "开始解压", 0);
  std::error_code ec;
  fs::path archive;
  // ArchiveFile::open removes the other kind, so after a finished download one of the two exists;
  // the ZIP is asked for first.
  if (fs::exists(zipPath_, ec)) {
    archive = zipPath_;
  } else if (fs::exists(tarPath_, ec)) {
    archive = tarPath_;
  } else {
    return failed("更新包不存在");
  }
  // Files from an earlier update would otherwise mix with the new tree, and findNewExecutable
  // could pick an old program. A folder that does not exist is no error.
  fs::remove_all(extractDir_, ec);
  if (ec) return failed("清理解压目录失败: " + ec.message());
  if (auto made = utils::makeDirectories(extractDir_, static_cast<fs::perms>(0755)); !made) {
    return failedFrom("创建解压目录失败: ", made.error());
  }
  auto progress = [this](const std::string& name, double percent) { setStatus("extracting", "解压 " + name, percent); };
  // The extension of the tar archive's name is ".gz", so it takes the second branch.
  auto done = archive.extension() == ".zip" ? extractZip(archive, extractDir_, progress) : extractTarGz(archive, extractDir_, progress);
  if (!done) return failed(done.error(), "解压失败: " + done.error().message());
  setStatus("ready", "解压完成，等待安装", 100);
  return {};
}

// Starts nothing itself; it returns the command for startInstaller. Failures use fail and not
// failed, so the status stays as the previous step left it.
Result<InstallCommand> Updater::PrepareInstall(const Work&) {
  if (executable_.empty()) return fail("获取当前程序路径失败: /proc/self/exe 不可读");
  fs::path appDir = executable_.parent_path();
  fs::path updater = appDir / kUpdaterExecutable;
  std::error_code ec;
  if (!fs::exists(updater, ec)) return fail(fmt::format("未找到 {}，请确认更新程序已放置到应用目录", kUpdaterExecutable));
  // The program may sit in a folder of its own inside the archive. Found at extracted/app/Keldaro,
  // it makes extracted/app the new directory, so that wrapper folder does not become part of the
  // installation.
  auto found = findNewExecutable(extractDir_);
  if (!found) return fail("解压包中未找到新的 Keldaro 可执行文件");
  // A ZIP made without Unix modes unpacks the program without its execute bit.
  fs::permissions(*found, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  if (ec) return fail(fmt::format("设置新程序的执行权限失败: {}", ec.message()));
  setStatus("installing", "启动更新程序", 100);
  return InstallCommand{
      .program = updater,
      .args = {fmt::format("--pid={}", ::getpid()), "--old-exe=" + executable_.string(), "--new-exe=" + found->string(),
               "--new-dir=" + found->parent_path().string(), "--restart=true", "--backup=true"},
      .workingDir = appDir,
  };
}

namespace {

bool isRegularFile(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not what it points to, so a link with the program's name is not
  // accepted. A missing path gives another type and so false.
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Searches depth first for a regular file; `wanted` must already be in lower case. Links are
// neither entered nor matched, so a link back up the tree cannot cause an endless descent.
std::optional<fs::path> walk(const fs::path& dir, const std::string& wanted) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // The order a folder is listed in is up to the file system; sorting by name makes the choice
  // repeatable when several files match. A folder is searched when its turn comes, so bin/keldaro
  // is found before a keldaro beside bin.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    std::error_code typeEc;
    auto type = entry.symlink_status(typeEc).type();
    if (typeEc) continue;
    if (type == fs::file_type::directory) {
      if (auto found = walk(entry.path(), wanted)) return found;
    } else if (type == fs::file_type::regular && utils::lowerAscii(entry.path().filename().string()) == wanted) {
      return entry.path();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> findNewExecutable(const fs::path& dir) {
  // The exact name at the top wins over matches deeper down. walk starts at the top again, so a
  // "keldaro" there in other case can still be found.
  if (isRegularFile(dir / kMainExecutable)) return dir / kMainExecutable;
  return walk(dir, utils::lowerAscii(kMainExecutable));
}

}  // namespace keldaro::update
