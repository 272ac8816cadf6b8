#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/sftp_client.h"
#include "utils/result.h"

// SFTP version 3 on the wire: packet types and flags, a request builder, a reply reader and the
// translation of status codes into errors. Bytes in, bytes out: no I/O here.

namespace keldaro::ssh {

enum class SftpType : uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// Attribute flags.
inline constexpr uint32_t kSftpAttrSize = 0x1;
inline constexpr uint32_t kSftpAttrUidGid = 0x2;
inline constexpr uint32_t kSftpAttrPermissions = 0x4;
inline constexpr uint32_t kSftpAttrTimes = 0x8;
inline constexpr uint32_t kSftpAttrExtended = 0x80000000;

// Open flags.
inline constexpr uint32_t kSftpOpenRead = 0x1;
inline constexpr uint32_t kSftpOpenWrite = 0x2;
inline constexpr uint32_t kSftpOpenAppend = 0x4;
inline constexpr uint32_t kSftpOpenCreate = 0x8;
inline constexpr uint32_t kSftpOpenTruncate = 0x10;
inline constexpr uint32_t kSftpOpenExclusive = 0x20;

// Statuses later protocol versions define. Servers of version 3 do not send them; this client
// reports kSftpFileAlreadyExists for a mkdir onto an existing path.
inline constexpr int kSftpInvalidHandle = 9;
inline constexpr int kSftpNoSuchPath = 10;
inline constexpr int kSftpFileAlreadyExists = 11;

// Every packet starts with its length (not counting these 4 bytes), then its type; all but
// INIT and VERSION carry a request id next.
inline constexpr size_t kSftpLengthSize = 4;
inline constexpr size_t kSftpHeaderSize = 9;  // length, type, id

// The SFTP flags for open(2)-style `flags` (O_RDONLY, O_WRONLY|O_CREAT|O_TRUNC, ...).
uint32_t sftpOpenFlags(int flags);

// What a caller can do about `status`, and the words for it ("no such file").
ErrorKind sftpStatusKind(uint32_t status);
std::string_view sftpStatusText(uint32_t status);
// "sftp: <what>: <text>" with the status as code() and its kind; the server's own message is
// added in parentheses when it says more than the code does.
Error sftpStatusError(std::string_view what, uint32_t status, std::string_view serverMessage);

// Builds one packet. The length and the id are written by take(), so that a packet can be
// numbered when it is sent. A string may be left open (openString) and appended to in pieces,
// which lets a WRITE gather its data without a second buffer.
class SftpPacket {
 public:
  explicit SftpPacket(SftpType type, size_t reserve = 64);
  SftpPacket(SftpPacket&&) = default;
  SftpPacket& operator=(SftpPacket&&) = default;

  SftpPacket& u8(uint8_t v);
  SftpPacket& u32(uint32_t v);
  SftpPacket& u64(uint64_t v);
  SftpPacket& string(std::string_view s);
  // Only the fields that are set; times go out as version 3's 32 bits.
  SftpPacket& attributes(const SftpSetAttributes& a);
  // Starts a string whose bytes follow through append(); take() writes its length.
  SftpPacket& openString();
  SftpPacket& append(std::string_view bytes);

  size_t size() const { return bytes_.size(); }
  SftpType type() const { return static_cast<SftpType>(bytes_[kSftpLengthSize]); }
  // The finished bytes, with `id` in place (ignored for INIT, which has none). `trailing` bytes
  // that the caller sends right after them count in the packet's length and in an open string's.
  std::string take(uint32_t id, size_t trailing = 0) &&;

 private:
  std::string bytes_;
  size_t openString_ = 0;  // offset of the open string's length field; 0: none
};

// Reads the fields of one packet body in order. A read past the end yields zeros and makes ok()
// false, so a caller checks once after reading everything it needs.
class SftpReader {
 public:
  explicit SftpReader(std::string_view bytes) : rest_(bytes) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  std::string_view string();
  SftpAttributes attributes();  // `name` stays empty
  bool ok() const { return ok_; }
  bool atEnd() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  bool take(size_t n, std::string_view& out);
  std::string_view rest_;
  bool ok_ = true;
};

// The length of the first packet in `buffered` (the bytes after its length field), once those
// 4 bytes are there.
std::optional<uint32_t> sftpFrameLength(std::string_view buffered);

// STATUS: code, message, language tag (old servers leave out the last two).
struct SftpStatusReply {
  uint32_t code = 0;
  std::string_view message;
};
std::optional<SftpStatusReply> parseSftpStatus(std::string_view body);

// NAME: entries, each a file name, a long listing line and attributes.
std::optional<std::vector<SftpAttributes>> parseSftpNames(std::string_view body);

// VERSION: the server's version and its extensions as (name, data).
struct SftpVersionReply {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};
std::optional<SftpVersionReply> parseSftpVersion(std::string_view body);

}  // namespace keldaro::ssh
