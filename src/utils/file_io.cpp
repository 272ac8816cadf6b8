/*
 * Reads files whole and replaces them so that a reader of the name finds the old content or the
 * new, not a mixture. A save goes through AtomicFileWriter: create() opens a temporary beside the
 * target, write() appends to it, and commit() sets the mode, syncs, closes and renames, in that
 * order. Saving and the clean-up of leftovers share the helpers that resolve the target and build
 * the temporary's name, so both mean the same files.
 */
#include "utils/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <utility>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace keldaro::utils {
namespace fs = std::filesystem;

// Takes the error number as an argument because calls made before the message is built may change
// errno.
Error fileError(std::string_view op, const fs::path& path, int err) {
  ErrorKind kind = err == ENOENT                  ? ErrorKind::NotFound
                   : err == EACCES || err == EPERM ? ErrorKind::PermissionDenied
                                                   : ErrorKind::Failed;
  return Error(fmt::format("{} {}: {}", op, path.string(), std::generic_category().message(err)), kind);
}

namespace {

std::unexpected<Error> systemError(std::string_view op, const fs::path& path, int err) {
  return std::unexpected(fileError(op, path, err));
}

// The file a save of `path` replaces: through a symbolic link, its target.
fs::path saveTarget(const fs::path& path) {
  // A path that does not resolve, such as that of a file yet to be made, is used as given.
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

fs::path folderOf(const fs::path& target) {
  // A bare name such as "config.yaml" has an empty parent, which could not be opened as a folder.
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixLength = 6;  // mkostemp's XXXXXX

std::string tempPrefix(const fs::path& target) {
  return "." + target.filename().string() + std::string(kTempInfix);
}

// True iff `name` is `prefix` followed by what mkostemp puts in place of XXXXXX.
bool isTempName(std::string_view name, std::string_view prefix) {
  // The exact length matters: for the prefix ".a.tmp-", ".a.tmp-Xy12Zq" matches but
  // ".a.tmp-Xy12Zq.bak" does not.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffixLength) return false;
  for (char c : name.substr(prefix.size())) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

Result<std::string> readWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string data;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf.data(), size_t(n));
  }
  ::close(fd);
  return data;
}

Result<AtomicFileWriter> AtomicFileWriter::create(const fs::path& path, fs::perms newMode, ExistingMode existing) {
  // Through a symbolic link the link stays and its target is replaced.
  fs::path target = saveTarget(path);
  // The temporary must share the target's folder, because rename() cannot move a file across file
  // systems.
  fs::path dir = folderOf(target);

  mode_t mode = static_cast<mode_t>(newMode);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // A rename would fail only at the end, after the whole copy.
    if (S_ISDIR(st.st_mode)) return systemError("open", path, EISDIR);
    // The mask keeps the permission, set-id and sticky bits and drops the file type bits that
    // st_mode also holds.
    if (existing == ExistingMode::Keep && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  std::string tmpl = (dir / (tempPrefix(target) + std::string(kTempSuffixLength, 'X'))).string();
  // mkostemp writes the chosen name over the X's in tmpl, so tmpl is the real path afterwards. The
  // file starts out private to its owner; the final mode comes in commit().
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return systemError("create a temporary file in", dir, errno);
  return AtomicFileWriter(fd, std::move(tmpl), std::move(target), mode);
}

// Leaves `other` with -1 and an empty path, so its destructor neither closes the descriptor nor
// removes the temporary that now belongs here.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      tmpPath_(std::exchange(other.tmpPath_, {})),
      target_(std::move(other.target_)),
      mode_(other.mode_) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  // After a successful commit() the path is empty, so the file now in place is not touched.
  if (!tmpPath_.empty()) ::unlink(tmpPath_.c_str());
}

Result<void> AtomicFileWriter::write(std::string_view data) {
  if (int err = writeAll(fd_, data); err != 0) return systemError("write", tmpPath_, err);
  return {};
}

Result<void> AtomicFileWriter::commit() {
  // Done through the descriptor, so before the close; unlike a mode given at creation, it is not
  // reduced by the umask.
  if (::fchmod(fd_, mode_) != 0) return systemError("chmod", tmpPath_, errno);
  // Flushed before the rename: otherwise a crash could leave the new name on empty data.
  if (::fsync(fd_) != 0) return systemError("sync", tmpPath_, errno);
  // fd_ becomes -1 before the result is known, so the destructor cannot close the same number
  // again, which another thread may have been given by then.
  int rc = ::close(std::exchange(fd_, -1));
  // An interrupted close is let pass: the data has already been synced.
  if (rc != 0 && errno != EINTR) return systemError("close", tmpPath_, errno);
  if (::rename(tmpPath_.c_str(), target_.c_str()) != 0) return systemError("rename onto", target_, errno);
  // The temporary's name is gone after the rename; clearing it tells the destructor that nothing
  // is left to remove.
  tmpPath_.clear();

  // Makes the rename itself durable. The file is already in place, so a failure here is not
  // reported as a failed write.
  if (int dirFd = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

fs::perms processUmask() {
  // Read, not set and restored: umask(2) has no read-only form, and changing it would race with
  // files other threads create meanwhile.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Umask:")) continue;
    std::string_view digits = std::string_view(line).substr(6);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
    unsigned value = 0;
    // Base 8, as the kernel prints the mask in octal: "0022" gives 18, that is 022. from_chars
    // skips no blanks, hence the loop above.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
    if (ec == std::errc() && end != digits.data()) return fs::perms(value & 0777);
    break;
  }
  return fs::perms(0022);
}

Result<void> replaceFileAtomically(const fs::path& path, std::string_view content, fs::perms newMode,
                                   ExistingMode existing) {
  auto out = AtomicFileWriter::create(path, newMode, existing);
  if (!out) return fail(std::move(out.error()));
  // Returning early destroys the writer, which removes the temporary.
  if (auto w = out->write(content); !w) return w;
  return out->commit();
}

int removeStaleTemporaries(const fs::path& path) {
  fs::path target = saveTarget(path);
  fs::path dir = folderOf(target);
  std::string prefix = tempPrefix(target);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  int removed = 0;
  // An error opening or advancing the listing ends the loop, and the count so far is returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!isTempName(it->path().filename().string(), prefix)) continue;
    std::error_code typeEc;
    // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
    if (!it->is_regular_file(typeEc) || it->is_symlink(typeEc)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress on a non-empty write: never loop on it
    // write() may take only part of the data; the next round continues with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<void> makeDirectories(const std::filesystem::path& dir, std::filesystem::perms mode) {
  auto failed = [&](const std::filesystem::path& at, int err) {
    return fail(fmt::format("mkdir {}: {}", at.string(), std::generic_category().message(err)));
  };
  // Ends the recursion for a relative path, since the parent of "a" is empty.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failed(dir, ENOTDIR);
  }
  std::filesystem::path parent = dir.parent_path();
  // The root is its own parent; without this test the recursion would not end there.
  if (parent != dir) {
    if (auto r = makeDirectories(parent, mode); !r) return r;
  }
  // EEXIST is accepted because someone else may have made the folder since the stat, and because
  // "a/b/" has the parent "a/b", which the recursion has just made.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return failed(dir, errno);
  return {};
}

}  // namespace keldaro::utils
