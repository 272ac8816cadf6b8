#include "utils/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace keldaro::utils {
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> systemError(std::string_view op, const fs::path& path, int err) {
  return fail(fmt::format("{} {}: {}", op, path.string(), std::generic_category().message(err)),
              err == ENOENT ? ErrorKind::NotFound : ErrorKind::Failed);
}

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; returns 0 or the errno of close.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void keep() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

// The file a save of `path` replaces: through a symbolic link, its target.
fs::path saveTarget(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

fs::path folderOf(const fs::path& target) {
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

Result<void> replaceFileAtomically(const fs::path& path, std::string_view content, fs::perms newMode,
                                   ExistingMode existing) {
  // Through a symbolic link the link stays and its target is replaced.
  fs::path target = saveTarget(path);
  fs::path dir = folderOf(target);

  mode_t mode = static_cast<mode_t>(newMode);
  struct stat st {};
  if (existing == ExistingMode::Keep && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }

  std::string tmpl = (dir / (tempPrefix(target) + std::string(kTempSuffixLength, 'X'))).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return systemError("create a temporary file in", dir, errno);
  TempFile tmp(fd, tmpl);

  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(tmp.fd(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", tmp.path(), errno);
    off += size_t(n);
  }
  if (::fchmod(tmp.fd(), mode) != 0) return systemError("chmod", tmp.path(), errno);
  // Flushed before the rename: otherwise a crash could leave the new name on empty data.
  if (::fsync(tmp.fd()) != 0) return systemError("sync", tmp.path(), errno);
  if (int err = tmp.close()) return systemError("close", tmp.path(), err);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    return systemError("rename onto", target, errno);
  }
  tmp.keep();

  // Makes the rename itself durable. The file is already in place, so a failure here is not
  // reported as a failed write.
  if (int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

int removeStaleTemporaries(const fs::path& path) {
  fs::path target = saveTarget(path);
  fs::path dir = folderOf(target);
  std::string prefix = tempPrefix(target);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  int removed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!isTempName(it->path().filename().string(), prefix)) continue;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc) || it->is_symlink(typeEc)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace keldaro::utils
