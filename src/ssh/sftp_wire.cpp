/*
 * Encodes SFTP requests and decodes replies, with integers in big-endian order, and turns status
 * codes into errors. A request grows by chained appends to an SftpPacket, whose constructor leaves
 * gaps for the length and id that take() fills last. In the other direction sftpFrameLength()
 * reads a packet's length, and the parse functions run an SftpReader over the body. A failed read
 * sticks, so parsers may read several fields before testing ok(). Strings the reader returns are
 * views into the caller's buffer and must not outlive it.
 */
#include "ssh/sftp_wire.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace keldaro::ssh {
namespace {

void putU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t getU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  // Each byte is widened before the shift; a plain byte would promote to signed int, and 0x80 or
  // more shifted by 24 would reach its sign bit. Bytes 00 00 01 02 give 258.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

bool sameWords(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a mere prefix is not equal. The casts matter
  // because tolower() is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

uint32_t sftpOpenFlags(int flags) {
  uint32_t out = 0;
  // The access mode is a field to mask out, not a set of independent bits.
  // O_WRONLY|O_CREAT|O_TRUNC becomes 0x2|0x8|0x10 = 0x1a.
  switch (flags & O_ACCMODE) {
    case O_WRONLY: out = kSftpOpenWrite; break;
    case O_RDWR: out = kSftpOpenRead | kSftpOpenWrite; break;
    default: out = kSftpOpenRead; break;
  }
  if (flags & O_APPEND) out |= kSftpOpenAppend;
  if (flags & O_CREAT) out |= kSftpOpenCreate;
  if (flags & O_TRUNC) out |= kSftpOpenTruncate;
  if (flags & O_EXCL) out |= kSftpOpenExclusive;
  return out;
}

ErrorKind sftpStatusKind(uint32_t status) {
  switch (status) {
    case kSftpNoSuchFile: return ErrorKind::NotFound;
    case kSftpPermissionDenied: return ErrorKind::PermissionDenied;
    case kSftpOpUnsupported: return ErrorKind::Unsupported;
    case kSftpNoConnection:
    case kSftpConnectionLost: return ErrorKind::ConnectionGone;
    case kSftpNoSuchPath: return ErrorKind::NotFound;
    case kSftpFileAlreadyExists: return ErrorKind::TargetExists;
    // Ok and end of file land here too, so callers must sort those out before asking for a kind.
    default: return ErrorKind::Failed;
  }
}

std::string_view sftpStatusText(uint32_t status) {
  switch (status) {
    case kSftpOk: return "ok";
    case kSftpEof: return "end of file";
    case kSftpNoSuchFile: return "no such file";
    case kSftpPermissionDenied: return "permission denied";
    case kSftpFailure: return "failure";
    case kSftpBadMessage: return "bad message";
    case kSftpNoConnection: return "no connection";
    case kSftpConnectionLost: return "connection lost";
    case kSftpOpUnsupported: return "operation unsupported";
    case kSftpInvalidHandle: return "invalid handle";
    case kSftpNoSuchPath: return "no such path";
    case kSftpFileAlreadyExists: return "file already exists";
    default: return "";
  }
}

Error sftpStatusError(std::string_view what, uint32_t status, std::string_view serverMessage) {
  std::string_view text = sftpStatusText(status);
  std::string message = text.empty() ? fmt::format("sftp: {}: status {}", what, status)
                                     : fmt::format("sftp: {}: {}", what, text);
  // A server that merely repeats the text in another case adds nothing. For an unknown status the
  // text is empty, so any message it sent is kept.
  if (!serverMessage.empty() && !sameWords(serverMessage, text)) message += fmt::format(" ({})", serverMessage);
  return Error(std::move(message), sftpStatusKind(status)).withCode(static_cast<int>(status));
}

SftpPacket::SftpPacket(SftpType type, size_t reserve) {
  bytes_.reserve(kSftpHeaderSize + reserve);
  // Holds the place of the length, which puts the type at offset 4, where type() looks for it.
  bytes_.append(kSftpLengthSize, '\0');
  bytes_.push_back(static_cast<char>(type));
  if (type != SftpType::Init) bytes_.append(4, '\0');  // the id, from take()
}

SftpPacket& SftpPacket::u8(uint8_t v) {
  bytes_.push_back(static_cast<char>(v));
  return *this;
}

SftpPacket& SftpPacket::u32(uint32_t v) {
  char b[4];
  putU32(b, v);
  bytes_.append(b, 4);
  return *this;
}

SftpPacket& SftpPacket::u64(uint64_t v) {
  // High half first: 0x100000002 goes out as the words 1 and 2.
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

SftpPacket& SftpPacket::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  bytes_.append(s);
  return *this;
}

SftpPacket& SftpPacket::attributes(const SftpSetAttributes& a) {
  uint32_t flags = 0;
  if (a.size) flags |= kSftpAttrSize;
  if (a.owner) flags |= kSftpAttrUidGid;
  if (a.permissions) flags |= kSftpAttrPermissions;
  if (a.times) flags |= kSftpAttrTimes;
  // The flags tell the receiver which fields follow, so the writes below must keep this order and
  // match the bits. Size and times alone give 0x9 and 20 bytes in all: 4 + 8 + 4 + 4.
  u32(flags);
  if (a.size) u64(*a.size);
  if (a.owner) u32(a.owner->first).u32(a.owner->second);
  if (a.permissions) u32(*a.permissions);
  if (a.times) u32(static_cast<uint32_t>(a.times->first)).u32(static_cast<uint32_t>(a.times->second));
  return *this;
}

SftpPacket& SftpPacket::openString() {
  // The header comes first, so a real offset is never 0. Only one string can be open, and nothing
  // but its own bytes may follow, since its length runs to the packet's end.
  openString_ = bytes_.size();
  return u32(0);
}

SftpPacket& SftpPacket::append(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

std::string SftpPacket::take(uint32_t id, size_t trailing) && {
  if (openString_ != 0) {
    // With the length field at offset 25 and 10 bytes appended, size is 39: 39 - 25 - 4 = 10. With
    // 100 trailing bytes it is 110, and the packet length below is 39 + 100 - 4 = 135.
    putU32(bytes_.data() + openString_, static_cast<uint32_t>(bytes_.size() + trailing - openString_ - 4));
  }
  putU32(bytes_.data(), static_cast<uint32_t>(bytes_.size() + trailing - kSftpLengthSize));
  if (type() != SftpType::Init) putU32(bytes_.data() + kSftpLengthSize + 1, id);
  return std::move(bytes_);
}

bool SftpReader::take(size_t n, std::string_view& out) {
  if (!ok_ || rest_.size() < n) {
    // Once a read fails, all later ones fail too, even short ones. Emptying rest_ makes atEnd()
    // true, so atEnd() alone does not mean success.
    ok_ = false;
    rest_ = {};
    return false;
  }
  out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}

uint8_t SftpReader::u8() {
  std::string_view b;
  return take(1, b) ? static_cast<uint8_t>(b[0]) : 0;
}

uint32_t SftpReader::u32() {
  std::string_view b;
  return take(4, b) ? getU32(b.data()) : 0;
}

uint64_t SftpReader::u64() {
  // Read in its own statement because the operands of | have no fixed evaluation order, and the
  // high word must be consumed first.
  uint64_t high = u32();
  return high << 32 | u32();
}

std::string_view SftpReader::string() {
  uint32_t n = u32();
  std::string_view b;
  // An empty string and a failed read look alike here; only ok() tells them apart.
  return take(n, b) ? b : std::string_view{};
}

SftpAttributes SftpReader::attributes() {
  SftpAttributes a;
  uint32_t flags = u32();
  if (flags & kSftpAttrSize) a.size = u64();
  if (flags & kSftpAttrUidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & kSftpAttrPermissions) a.permissions = u32();
  if (flags & kSftpAttrTimes) {
    a.atime = u32();  // unsigned 32 bits: good until 2106
    a.mtime = u32();
  }
  // Extended pairs are read and dropped so that the reader stands at the next entry of a NAME
  // reply. Testing ok_ ends the loop when the bytes run out, however large the count.
  if (flags & kSftpAttrExtended) {
    uint32_t count = u32();
    for (uint32_t i = 0; i < count && ok_; ++i) {
      string();
      string();
    }
  }
  return a;
}

std::optional<uint32_t> sftpFrameLength(std::string_view buffered) {
  // Too few bytes is not an error, only a reason to wait. A result of 5 means the packet takes 9
  // bytes with its length field.
  if (buffered.size() < kSftpLengthSize) return std::nullopt;
  return getU32(buffered.data());
}

std::optional<SftpStatusReply> parseSftpStatus(std::string_view body) {
  SftpReader r(body);
  SftpStatusReply out;
  out.code = r.u32();
  if (!r.ok()) return std::nullopt;
  if (!r.atEnd()) {
    std::string_view message = r.string();
    // A cut-off message is dropped but the code still counts.
    if (r.ok()) out.message = message;
  }
  return out;
}

std::optional<std::vector<SftpAttributes>> parseSftpNames(std::string_view body) {
  SftpReader r(body);
  // The 12 bytes are two empty strings' lengths and the attribute flags. With 30 bytes left, a
  // count of 3 is refused.
  uint32_t count = r.u32();
  // Each entry takes at least 12 bytes: a count beyond that is a lie, not a reason to allocate.
  if (!r.ok() || count > r.rest().size() / 12) return std::nullopt;
  std::vector<SftpAttributes> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name = r.string();
    r.string();  // the long listing line, for people
    SftpAttributes a = r.attributes();
    // One truncated entry rejects the whole list, not just itself.
    if (!r.ok()) return std::nullopt;
    a.name = name;
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<SftpVersionReply> parseSftpVersion(std::string_view body) {
  SftpReader r(body);
  SftpVersionReply out;
  out.version = r.u32();
  // No extensions at all is fine, but a name without its data fails the whole reply.
  while (r.ok() && !r.atEnd()) {
    std::string_view name = r.string();
    std::string_view data = r.string();
    if (r.ok()) out.extensions.emplace_back(name, data);
  }
  if (!r.ok()) return std::nullopt;
  return out;
}

}  // namespace keldaro::ssh
