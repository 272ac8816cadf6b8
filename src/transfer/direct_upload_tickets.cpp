/*
 * Checks picked local files, keeps them under random ids and opens them for upload. store() runs
 * validateLocalSource on each path and files a ticket in tickets_; load() hands out copies until
 * the expiry. A ticket carries the path but no device or inode, while openLocalSource compares
 * against exactly those, so it needs a LocalSource that validateLocalSource has filled.
 */
#include "transfer/direct_upload_tickets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "utils/posix_path.h"
#include "utils/random_id.h"

namespace keldaro::transfer {
namespace {

constexpr char kLinkRefused[] = "不支持通过符号链接上传";
constexpr char kNotRegular[] = "只能上传普通文件";

// The system's error for `op` on `path`; a missing file is ErrorKind::NotFound.
Error systemError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Failed);
}

// Cuts after the last slash or backslash, so "/tmp/docs/a.txt" gives "a.txt"; a text with neither
// comes back whole.
std::string lastElement(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

Result<LocalSource> validateLocalSource(std::string_view path) {
  // A NUL inside the path would end the C string given to lstat early, and a different path would
  // be examined.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return fail("无效的本地路径", ErrorKind::InvalidArgument);
  }
  if (path.front() != '/') return fail("本地路径必须是绝对路径", ErrorKind::InvalidArgument);
  LocalSource source{.path = utils::cleanPath(path)};
  struct stat st {};
  // lstat, not stat: stat would describe the link's target, and the link test below could never
  // match.
  if (::lstat(source.path.c_str(), &st) != 0) return fail(systemError("lstat", source.path, errno));
  if (S_ISLNK(st.st_mode)) return fail(kLinkRefused, ErrorKind::InvalidArgument);
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular, ErrorKind::InvalidArgument);
  source.size = st.st_size;
  // Device and inode identify the file itself, whatever its path; openLocalSource compares both,
  // as inode numbers are unique only within one device.
  source.device = st.st_dev;
  source.inode = st.st_ino;
  return source;
}

Result<std::unique_ptr<files::FdSource>> openLocalSource(LocalSource& source) {
  // O_NOFOLLOW: a link put in the file's place since validation fails with ELOOP instead of
  // being read. O_NONBLOCK: a named pipe put there cannot hang the open; the descriptor's own
  // attributes are what decides below.
  int raw = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    // Saved at once, because later library calls may overwrite errno.
    int err = errno;
    if (err == ELOOP) return fail(kLinkRefused, ErrorKind::InvalidArgument);
    return fail(systemError("open", source.path, err));
  }
  auto file = std::make_unique<files::FdSource>(raw);  // owns raw from here
  struct stat st {};
  if (::fstat(raw, &st) != 0) return fail(systemError("fstat", source.path, errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular, ErrorKind::InvalidArgument);
  // A new file renamed over the path has another inode and is refused. A file rewritten in place
  // keeps its inode and passes, which is why the size is taken again below.
  if (st.st_dev != source.device || st.st_ino != source.inode) return fail("文件已被替换", ErrorKind::InvalidArgument);
  // Reads of a regular file never block; clearing the flag keeps the descriptor ordinary.
  if (int flags = ::fcntl(raw, F_GETFL); flags >= 0) (void)::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK);
  source.size = st.st_size;
  return file;
}

// Each byte gives two hex characters, so 16 bytes make the 32 that isValidDirectUploadTicketID
// demands; change both together.
std::string newDirectUploadTicketID() { return utils::randomHex(16); }

bool isValidDirectUploadTicketID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An empty clock falls back to steady_clock, which changes to the system time do not move.
DirectUploadTickets::DirectUploadTickets(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Result<std::vector<StoredTicket>> DirectUploadTickets::store(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("未选择文件", ErrorKind::InvalidArgument);
  if (paths.size() > kMaxPickedFiles) return fail("单次选择的文件过多", ErrorKind::InvalidArgument);
  // Read once before the loop, so all tickets of one pick expire at the same moment however long
  // the checks take.
  const auto expires = clock_() + kTicketLifetime;
  std::vector<StoredTicket> listed;
  listed.reserve(paths.size());
  for (const auto& path : paths) {
    auto source = validateLocalSource(path);
    if (!source) return fail(std::move(source.error()));
    DirectUploadTicket ticket{.id = newDirectUploadTicketID(), .name = lastElement(source->path),
                              .size = source->size, .path = source->path, .expires = expires};
    // Must come before the insertion below, which moves the ticket's strings away.
    listed.push_back({.fileId = ticket.id, .name = ticket.name, .size = ticket.size});
    // Taken per ticket and only after the file checks, so a slow disk never holds up other
    // callers.
    std::lock_guard lock(mu_);
    tickets_.insert_or_assign(ticket.id, std::move(ticket));
  }
  return listed;
}

std::optional<DirectUploadTicket> DirectUploadTickets::load(std::string_view id) {
  if (!isValidDirectUploadTicketID(id)) return std::nullopt;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = tickets_.find(id);
  if (it == tickets_.end()) return std::nullopt;
  // Strictly later: a ticket looked up exactly 600 seconds after it was made is still good.
  if (now > it->second.expires) {
    tickets_.erase(it);
    return std::nullopt;
  }
  // A copy made under the lock, so a later remove() cannot pull it from under the caller.
  return it->second;
}

void DirectUploadTickets::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  tickets_.erase(id);
}

// Counts expired tickets too, as long as no load() has dropped them.
size_t DirectUploadTickets::size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

}  // namespace keldaro::transfer
