#include "update/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "utils/file_io.h"
#include "utils/posix_path.h"
#include "utils/unique_fd.h"

namespace keldaro::update {
namespace fs = std::filesystem;
namespace {

enum class Format { Zip, TarGz };

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

Result<ArchivePtr> openArchive(const fs::path& path, Format format) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return fail("打开压缩包失败: out of memory");
  if (format == Format::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (format == Format::TarGz) {
    // Tell a file that is no gzip stream from one that cannot be opened, before libarchive
    // folds both into "unrecognized format".
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(utils::fileError("打开压缩包失败: open", path.string(), errno));
    unsigned char magic[2] = {};
    if (::read(fd.get(), magic, sizeof magic) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return fail("解压 gzip 失败: gzip: invalid header");
    }
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail((format == Format::Zip ? "打开压缩包失败: " : "读取 tar 失败: ") + archiveText(a.get()));
  }
  return a;
}

// True iff the cleaned `path` lies below the cleaned `root`.
bool isBelow(const std::string& root, const std::string& path) {
  return path.size() > root.size() + 1 && path.compare(0, root.size() + 1, root + "/") == 0;
}

// The target of `name` below `root` (both cleaned), or none when it leaves `root` or is `root`.
std::optional<std::string> confined(const std::string& root, std::string_view name, bool& isRoot) {
  std::string joined = utils::cleanPath(root + "/" + std::string(name));
  isRoot = joined == root;
  if (!isBelow(root, joined)) return std::nullopt;
  return joined;
}

// Fails when an element between `root` and `path` is a link: writing through it could land
// anywhere the link points.
Result<void> refuseLinkedParents(const std::string& root, const std::string& path, const std::string& name) {
  for (size_t pos = path.find('/', root.size() + 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    struct stat st {};
    if (::lstat(path.substr(0, pos).c_str(), &st) != 0) return {};  // not made yet: no link on the way
    if (S_ISLNK(st.st_mode)) return fail("非法的压缩包路径: " + name);
  }
  return {};
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  return utils::makeDirectories(path, static_cast<fs::perms>(mode));
}

Result<void> writeFile(archive* a, const std::string& path, mode_t mode) {
  if (auto made = makeDirs(utils::dirName(path), 0755); !made) return made;
  struct stat st {};
  // A link left at the target (an earlier entry) is replaced, never followed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  utils::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail(utils::fileError("open", path, errno));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  la_int64_t written = 0;
  for (;;) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("read " + path + ": " + archiveText(a));
    if (offset > written) {
      // A sparse hole.
      if (::lseek(fd.get(), offset, SEEK_SET) < 0) return fail(utils::fileError("seek", path, errno));
      written = offset;
    }
    if (int err = utils::writeAll(fd.get(), std::string_view(static_cast<const char*>(block), size)); err != 0) {
      return fail(utils::fileError("write", path, err));
    }
    written += static_cast<la_int64_t>(size);
  }
  if (::ftruncate(fd.get(), written) != 0) return fail(utils::fileError("truncate", path, errno));
  if (int err = fd.close(); err != 0) return fail(utils::fileError("close", path, err));
  return {};
}

// A link must point inside `root`, by a relative path, as seen from the link's own folder: the
// tree is copied over the installation, where an absolute or climbing link would reach outside.
Result<void> writeLink(const std::string& root, const std::string& path, const std::string& target, const std::string& name) {
  std::string resolved = utils::cleanPath(utils::dirName(path) + "/" + target);
  if (target.empty() || target.front() == '/' || (resolved != root && !isBelow(root, resolved))) {
    return fail("非法的压缩包路径: " + name + " -> " + target);
  }
  if (auto made = makeDirs(utils::dirName(path), 0755); !made) return made;
  ::unlink(path.c_str());
  if (::symlink(target.c_str(), path.c_str()) != 0) return fail(utils::fileError("symlink", path, errno));
  return {};
}

Result<int> countEntries(const fs::path& path) {
  auto a = openArchive(path, Format::Zip);
  if (!a) return fail(std::move(a.error()));
  int n = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("打开压缩包失败: " + archiveText(a->get()));
    ++n;
  }
  return n;
}

Result<void> extract(const fs::path& archivePath, const fs::path& target, const ExtractProgress& progress, Format format) {
  int total = 0;
  if (format == Format::Zip) {
    auto n = countEntries(archivePath);
    if (!n) return fail(std::move(n.error()));
    total = *n;
  }
  auto opened = openArchive(archivePath, format);
  if (!opened) return fail(std::move(opened.error()));
  archive* a = opened->get();
  std::string root = utils::cleanPath(fs::absolute(target).string());
  int index = 0;   // every entry, for the ZIP's progress
  int counted = 0;  // entries that passed the guard, for the tar's
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return fail((format == Format::Zip ? "打开压缩包失败: " : "读取 tar 失败: ") + archiveText(a));
    }
    ++index;
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    bool isRoot = false;
    auto path = confined(root, name, isRoot);
    if (!path) {
      // "./" in front of a tar's members names the folder itself: nothing to make.
      if (isRoot) continue;
      return fail("非法的压缩包路径: " + name);
    }
    if (auto ok = refuseLinkedParents(root, *path, name); !ok) return ok;
    ++counted;
    mode_t mode = archive_entry_perm(entry) & 0777;
    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hardlink) {
      // Another kind of entry: nothing is written.
    } else if (type == AE_IFDIR) {
      auto made = makeDirs(*path, mode);
      if (!made && format == Format::TarGz) return made;
    } else if (type == AE_IFLNK) {
      const char* linkTarget = archive_entry_symlink(entry);
      if (auto ok = writeLink(root, *path, linkTarget ? linkTarget : "", name); !ok) return ok;
    } else if (type == AE_IFREG || (format == Format::Zip && type == 0)) {
      if (auto ok = writeFile(a, *path, mode); !ok) return ok;
      if (format == Format::Zip) progress(name, static_cast<double>(index) / total * 100);
    }
    if (format == Format::TarGz && counted % 20 == 0) progress(name, counted % 100);
  }
  return {};
}

}  // namespace

Result<void> extractZip(const fs::path& archive, const fs::path& target, const ExtractProgress& progress) {
  return extract(archive, target, progress, Format::Zip);
}

Result<void> extractTarGz(const fs::path& archive, const fs::path& target, const ExtractProgress& progress) {
  return extract(archive, target, progress, Format::TarGz);
}

}  // namespace keldaro::update
