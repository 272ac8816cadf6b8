#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/registry.h"
#include "utils/result.h"
#include "files/upload.h"

// Tickets for direct uploads: each stands for one local file the user picked, so the front end
// only ever handles random identifiers, never local paths.

namespace keldaro::transfer {

inline constexpr auto kTicketLifetime = std::chrono::seconds(600);
inline constexpr size_t kMaxPickedFiles = 50;

// A local file that passed validateLocalSource: its cleaned absolute path and what lstat said.
struct LocalSource {
  std::string path;
  int64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Checks a local path for upload, in this order: empty or holding NUL "无效的本地路径"
// (InvalidArgument); relative "本地路径必须是绝对路径"; then the path is cleaned and its
// attributes read without following a link: a failure is the system's ("lstat <path>: <reason>",
// ErrorKind::NotFound for a missing file); a link "不支持通过符号链接上传"; anything but a
// regular file "只能上传普通文件".
[[nodiscard]] Result<LocalSource> validateLocalSource(std::string_view path);

// Opens a validated file for reading without following a link in its last element, and checks
// the opened descriptor, so a file swapped after validation is never read in its place: a link
// now there fails with "不支持通过符号链接上传", anything but a regular file with "只能上传普通文件",
// another file than the validated one with "文件已被替换" (all InvalidArgument); a missing file
// with the system's error (NotFound). On success `source.size` is the opened file's size.
[[nodiscard]] Result<std::unique_ptr<files::FdSource>> openLocalSource(LocalSource& source);

// 16 bytes of the cryptographic random source as 32 lower-case hex characters.
std::string newDirectUploadTicketID();
// True iff `id` is exactly 32 characters of 0-9 and a-f.
bool isValidDirectUploadTicketID(std::string_view id);

struct DirectUploadTicket {
  std::string id;
  std::string name;  // last element of the path ("/" and "\" both separate)
  int64_t size = 0;  // when the ticket was made
  std::string path;  // cleaned, absolute
  std::chrono::steady_clock::time_point expires;
};

// What storeDirectUploadTickets lists for one path.
struct StoredTicket {
  std::string fileId;
  std::string name;
  int64_t size = 0;
};

// The server's tickets, in memory only. Expiry is noticed when a ticket is looked up; a ticket
// never asked for again stays until the store goes.
//
// Thread safety: every method may be called from any thread; the lock is held only over the map.
class DirectUploadTickets {
 public:
  explicit DirectUploadTickets(Clock clock = {});
  DirectUploadTickets(const DirectUploadTickets&) = delete;
  DirectUploadTickets& operator=(const DirectUploadTickets&) = delete;

  // One ticket per path, in order, all expiring kTicketLifetime from now. No path: "未选择文件";
  // more than kMaxPickedFiles: "单次选择的文件过多" (both InvalidArgument). The first path that
  // fails validateLocalSource ends the call with its error; the tickets stored before it stay.
  [[nodiscard]] Result<std::vector<StoredTicket>> store(const std::vector<std::string>& paths);
  // The ticket `id` while it has not expired; an expired one is removed. An id that is not
  // isValidDirectUploadTicketID finds nothing.
  std::optional<DirectUploadTicket> load(std::string_view id);
  void remove(const std::string& id);
  size_t size() const;

 private:
  const Clock clock_;
  // Guards tickets_. A leaf lock: no file system call, no callback under it.
  mutable std::mutex mu_;
  std::map<std::string, DirectUploadTicket, std::less<>> tickets_;
};

}  // namespace keldaro::transfer
