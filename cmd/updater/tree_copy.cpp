/*
 * Copies a new build over an installation so that a failure part way can be undone. applyUpdateDir
 * walks the source tree and replaceExecutable handles a single file; both send their changes
 * through a JournaledCopy, which records them in a ReplaceJournal, and both end in settle, which
 * commits or rolls back. The journal and the copy must share the same root, because the journal
 * refuses paths outside its own. copyFile stands apart: it replaces one file without a journal.
 */
#include "tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "replace_journal.h"
#include "update/platform.h"
#include "utils/ascii_space.h"
#include "utils/file_io.h"
#include "utils/unique_fd.h"

namespace keldaro::updater {
namespace {

namespace fs = std::filesystem;

// Writes everything readable from `in` into a new `destination` with `mode`. The new file is
// reported to `made` as soon as it exists, so that a rollback also removes a partial one.
Result<void> writeCopy(int in, mode_t mode, const fs::path& destination, const std::function<void()>& made) {
  // The umask narrows 0666 here; the source's own mode is set by fchmod after the bytes are
  // written.
  utils::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(utils::fileError("open", destination, errno));
  // Has to come before the first write: if the disk fills up half way, the journal already knows
  // the file and rollback unlinks it.
  if (made) made();
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(utils::fileError("read", destination, errno));
    if (n == 0) break;
    if (int err = utils::writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); err != 0) {
      return fail(utils::fileError("write", destination, err));
    }
  }
  (void)::fchmod(out.get(), mode & 07777);  // the bytes are what matter: a mode that will not take is no failure
  // Closed by hand because some file systems report a failed write only at close; left to the
  // destructor, that error would be lost.
  if (int err = out.close(); err != 0) return fail(utils::fileError("close", destination, err));
  return {};
}

// The copy over an installation, every change recorded in the journal.
class JournaledCopy {
 public:
  JournaledCopy(fs::path root, ReplaceJournal& journal) : root_(std::move(root)), journal_(journal) {}

  // Makes `folder` and its missing parents below the root, 0755.
  Result<void> makeFolder(const fs::path& folder) {
    std::vector<fs::path> missing;
    // Climbs from the folder to the nearest existing ancestor, gathering what is missing. The root
    // itself is neither tested nor made, and the last two conditions end the climb for a path that
    // does not lie below it.
    for (fs::path p = folder; p != root_ && p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0) {
        // lstat does not follow links, so a link standing where a folder is needed is refused too.
        if (!S_ISDIR(st.st_mode)) return fail(utils::fileError("mkdir", folder, ENOTDIR));
        break;
      }
      if (errno != ENOENT) return fail(utils::fileError("mkdir", folder, errno));
      missing.push_back(p);
    }
    // Outermost first: for a/b with neither present, missing holds a/b, a and is made as a, a/b.
    // Each is recorded at once, so a rollback removes b before a.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0) return fail(utils::fileError("mkdir", *it, errno));
      journal_.created(*it, true);
    }
    return {};
  }

  // Copies `source` to `target`, moving an existing target aside first.
  Result<void> copyOver(const fs::path& source, const fs::path& target) {
    // The source is opened before the target is touched, so an unreadable source fails with the
    // old file still in place.
    utils::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(utils::fileError("open", source, errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(utils::fileError("stat", source, errno));
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0) {
      // A folder where the new build has a file: not ours to throw away whole.
      if (S_ISDIR(old.st_mode)) return fail(utils::fileError("remove", target, EISDIR).wrap("删除旧文件失败: "));
      // A rename also works for a program that is running, whose file Linux refuses to open for
      // writing. If the target is a link, the link itself moves and the file it points to stays as
      // it is.
      if (auto moved = journal_.moveAside(target); !moved) return fail(std::move(moved.error()).wrap("删除旧文件失败: "));
    } else if (errno != ENOENT) {
      return fail(utils::fileError("stat", target, errno).wrap("删除旧文件失败: "));
    }
    return writeCopy(in.get(), st.st_mode, target, [&] { journal_.created(target, false); });
  }

 private:
  fs::path root_;
  ReplaceJournal& journal_;
};

// Lists `folder`'s names in byte order, as the walk visits them.
Result<std::vector<std::string>> sortedNames(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(utils::fileError("open", folder, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(utils::fileError("readdir", folder, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first over the source tree; the relative path, always joined with '/', is what isSkipped
// tests and what is appended to both roots. The first failure ends the whole walk, and undoing is
// left to settle.
Result<void> walk(const fs::path& sourceRoot, const fs::path& destRoot, const std::string& relativeFolder,
                  JournaledCopy& copy) {
  fs::path folder = relativeFolder.empty() ? sourceRoot : sourceRoot / relativeFolder;
  auto names = sortedNames(folder);
  if (!names) return fail(std::move(names.error()));
  for (const auto& name : *names) {
    std::string relative = relativeFolder.empty() ? name : relativeFolder + "/" + name;
    // Skipping a folder here leaves out everything below it, as it is never entered.
    if (isSkipped(relative)) continue;
    fs::path source = sourceRoot / relative;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return fail(utils::fileError("lstat", source, errno));
    bool bak = utils::lowerAscii(name).ends_with(update::kUpdaterSkipSuffix);
    fs::path target = destRoot / relative;
    if (S_ISDIR(st.st_mode)) {
      // A folder whose name carries the skip suffix is not made for its own sake but is still
      // entered, so files in it are copied if their own names lack the suffix.
      if (!bak) {
        if (auto made = copy.makeFolder(target); !made) return made;
      }
      if (auto inner = walk(sourceRoot, destRoot, relative, copy); !inner) return inner;
      continue;
    }
    if (bak) continue;
    // Needed for files inside such a suffixed folder, whose parent has not been made yet. For a
    // file at the top level the parent is the root and nothing happens.
    if (auto made = copy.makeFolder(target.parent_path()); !made) return made;
    if (auto copied = copy.copyOver(source, target); !copied) return copied;
  }
  return {};
}

// Ends the journal after the copy: keeps the changes on success, else puts everything back.
Result<void> settle(ReplaceJournal& journal, Result<void> copied, UpdateLog& log) {
  if (copied) {
    // By now the new files are all in place, so leftover saved originals are worth a warning but
    // do not turn the update into a failure.
    if (auto done = journal.commit(); !done) log.linef("警告: 删除更新前文件的备份失败: {}", done.error().message());
    return copied;
  }
  if (auto restored = journal.rollback(); !restored) {
    log.linef("错误: 恢复更新前的文件失败: {}，未能恢复的原文件在 {}", restored.error().message(),
              journal.savedFolder().string());
  } else {
    log.line("已恢复更新前的文件");
  }
  // The caller gets the copy's own error even when the rollback failed as well; that second error
  // is only logged.
  return copied;
}

}  // namespace

Result<void> copyFile(const fs::path& source, const fs::path& destination) {
  utils::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(utils::fileError("open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(utils::fileError("stat", source, errno));
  struct stat old {};
  if (::lstat(destination.c_str(), &old) == 0) {
    // Removing the old entry first means a link is replaced and not written through. rmdir takes
    // an empty folder only, so a filled one ends the call with an error. Nothing is saved, so a
    // later failure does not bring the old file back.
    int removed = S_ISDIR(old.st_mode) ? ::rmdir(destination.c_str()) : ::unlink(destination.c_str());
    if (removed != 0) return fail(utils::fileError("remove", destination, errno).wrap("删除旧文件失败: "));
  }
  return writeCopy(in.get(), st.st_mode, destination, nullptr);
}

// Normally the pair is the new folder and the old program's folder. When both are named MacOS,
// each root moves up one level: B/Contents/MacOS/ and A/Contents/MacOS/Keldaro give B/Contents and
// A/Contents, so the folders beside MacOS are copied too.
SyncRoots syncRoots(const fs::path& oldExecutable, const fs::path& newFolder) {
  fs::path oldFolder = oldExecutable.parent_path();
  fs::path newClean = newFolder.lexically_normal();
  if (!newClean.has_filename()) newClean = newClean.parent_path();  // "x/MacOS/" names MacOS too
  if (newClean.filename() == "MacOS" && oldFolder.filename() == "MacOS") {
    return {newClean.parent_path(), oldFolder.parent_path()};
  }
  return {newFolder, oldFolder};
}

// Compares without regard to ASCII case by lowering only the path, so the entries in both lists
// have to be lower case. Without a slash, find returns npos and the whole path counts as the first
// component.
bool isSkipped(std::string_view relative) {
  std::string lower = utils::lowerAscii(relative);
  std::string_view first = std::string_view(lower).substr(0, lower.find('/'));
  return std::ranges::find(update::kUpdaterSkipTopLevel, first) != std::end(update::kUpdaterSkipTopLevel) ||
         std::ranges::any_of(update::kUpdaterSkipResources, [&](std::string_view path) {
           // Matches the entry itself or something below it: an entry a/b covers a/b and a/b/c,
           // but not a/bc.
           return lower == path || (lower.size() > path.size() && lower.starts_with(path) && lower[path.size()] == '/');
         });
}

Result<void> applyUpdateDir(const fs::path& source, const fs::path& destination, UpdateLog& log) {
  ReplaceJournal journal(destination);
  JournaledCopy copy(destination, journal);
  struct stat st {};
  // Only existence matters here, and st is not read. The old web/dist goes aside whole so that
  // files the new build no longer has do not linger there; elsewhere such files stay. Without a
  // web/dist in the source, the old one is kept.
  if (::lstat((source / "web/dist").c_str(), &st) == 0 && ::lstat((destination / "web/dist").c_str(), &st) == 0) {
    if (auto moved = journal.moveAside(destination / "web/dist"); !moved) {
      log.linef("警告: 清空旧 web/dist 失败(继续覆盖): {}", moved.error().message());
    }
  }
  // The walk is an argument, so it has finished before settle decides the journal's fate.
  return settle(journal, walk(source, destination, "", copy), log);
}

// The new program takes over the old one's path and name, whatever its own file is called, and
// brings its own mode bits. The saved original waits in the old program's folder until settle.
Result<void> replaceExecutable(const fs::path& newExecutable, const fs::path& oldExecutable, UpdateLog& log) {
  ReplaceJournal journal(oldExecutable.parent_path());
  JournaledCopy copy(oldExecutable.parent_path(), journal);
  return settle(journal, copy.copyOver(newExecutable, oldExecutable), log);
}

}  // namespace keldaro::updater
