// The local-machine layer on Linux: drives are the mounted block-device file systems.

#include "system/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "utils/file_io.h"

namespace keldaro::system {
namespace fs = std::filesystem;

namespace {

// "self" makes this the mount table of the program's own mount namespace.
constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kLabelDir[] = "/dev/disk/by-label";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// mountinfo writes blank, tab, newline and backslash as "\040", "\011", "\012", "\134".
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Checks the bound as well as the digit, so a backslash near the end of the text is copied as
    // it stands.
    auto octal = [&](std::size_t j) { return j < s.size() && s[j] >= '0' && s[j] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The decoded byte is not looked at again, so
      // "\134040" yields the text "\040" and not a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// udev writes unsafe bytes of a label as "\xNN" ("My\x20Disk").
std::string unescapeHex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied unchanged. "\x20" gives 2 * 16 + 0 = 32.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexDigit(s[i + 2]) >= 0 && hexDigit(s[i + 3]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 2]) * 16 + hexDigit(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs of blanks count as one separator. The fields are views into the line, so its text must
// outlive them.
std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find(' ');
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return fields;
}


}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue": the
  // optional fields before " - " vary in number.
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto fields = splitBlanks(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The search starts after the six fixed fields, so a "-" among them is not taken for the
    // separator. The min keeps the start iterator within a shorter line, whose size is only tested
    // afterwards.
    auto dash = std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
    // The separator, the type and the source must all be there. In the example above "-" is at
    // index 7 of 11 fields, which leaves 4; without a separator the difference is 0.
    if (fields.size() < 6 || fields.end() - dash < 3) continue;
    // Decoding comes after splitting: a decoded blank in a mount point would otherwise cut the
    // field in two.
    mounts.push_back({.mountPoint = unescapeOctal(fields[4]),
                      .fsType = unescapeOctal(dash[1]),
                      .source = unescapeOctal(dash[2])});
  }
  return mounts;
}

std::map<std::string, std::string> diskLabels(const fs::path& byLabelDir) {
  std::map<std::string, std::string> labels;
  std::error_code ec;
  // A missing folder sets ec at once and the loop is skipped; an error on the way ends it with the
  // labels found so far.
  for (fs::directory_iterator it(byLabelDir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one dangling link is passed over without ending the loop.
    std::error_code linkError;
    auto device = fs::canonical(it->path(), linkError);
    if (!linkError) labels[device.string()] = unescapeHex(it->path().filename().string());
  }
  return labels;
}

// Fails only when the mount table cannot be read. Missing labels just leave the names plain, and a
// mount that cannot be examined is left out.
Result<std::vector<LocalDiskInfo>> localDisks() {
  auto text = utils::readWholeFile(kMountInfo);
  if (!text) return std::unexpected(std::move(text.error()));
  auto mounts = parseMountInfo(*text);
  auto labels = diskLabels(kLabelDir);

  std::vector<LocalDiskInfo> disks;
  std::set<std::string> later;  // mount points of the mounts after the current one
  // Walked from the end: a mount made later on the same path hides the earlier one.
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
    // The insert comes before the source test so that mounts of other kinds hide drives too: with
    // a tmpfs mounted over /mnt, an earlier /dev/sda1 on /mnt is no longer reachable and is
    // skipped.
    bool hidden = !later.insert(m->mountPoint).second;
    if (hidden || !m->source.starts_with("/dev/")) continue;
    // A bind-mounted file (a container's /etc/hosts) is no place to browse.
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(m->mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::statvfs(m->mountPoint.c_str(), &vfs) != 0) continue;
    LocalDiskInfo disk;
    // f_blocks counts units of f_frsize, not f_bsize. The cast makes the product 64 bits wide.
    disk.size = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // An empty file system would also make the division for usage below one by zero.
    if (disk.size == 0) continue;
    // What this user may still write: blocks reserved for root count as used.
    disk.free = std::min<uint64_t>(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, disk.size);
    disk.used = disk.size - disk.free;
    disk.usage = static_cast<double>(disk.used) / static_cast<double>(disk.size) * 100;
    disk.mountPoint = m->mountPoint;
    disk.name = m->mountPoint;
    std::error_code ec;
    // A source such as /dev/mapper/data is often a link; resolving it gives the form diskLabels
    // uses for its keys. If that fails, the source is looked up as written.
    auto device = fs::canonical(m->source, ec);
    if (auto label = labels.find(ec ? m->source : device.string()); label != labels.end()) {
      disk.name += " (" + label->second + ")";
    }
    disks.push_back(std::move(disk));
  }
  // Undoes the backward walk, restoring the order of the mount table.
  std::reverse(disks.begin(), disks.end());
  return disks;
}

std::string localFolder(std::string_view requested) { return requested.empty() ? "/" : std::string(requested); }

Result<std::vector<LocalFileEntry>> readLocalFolder(const std::string& folder) {
  // The unique_ptr closes the folder on each way out, the error returns included.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return fail(utils::fileError("open", folder, errno));
  std::vector<LocalFileEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because an earlier fstatat may have left a value in it.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(utils::fileError("readdirent", folder, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks the name up relative to the open folder, so it stays right even if the folder is
    // renamed meanwhile. AT_SYMLINK_NOFOLLOW reports a link to a folder as a link, with isDir
    // false.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entries.push_back({.name = std::string(name),
                       .isDir = S_ISDIR(st.st_mode),
                       .size = static_cast<int64_t>(st.st_size),
                       .modTime = std::chrono::system_clock::time_point(
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
                       .mode = static_cast<uint32_t>(st.st_mode)});
  }
  // std::string compares bytes as unsigned values regardless of locale: "B" sorts before "a", and
  // UTF-8 names follow the ASCII ones.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, so callers never get an empty path.
  if (!home || !*home) return fail("$HOME is not defined");
  return std::string(home);
}

}  // namespace keldaro::system
