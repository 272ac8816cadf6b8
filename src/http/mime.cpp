/*
 * Finds a content type in two independent ways: by binary search of an extension in a sorted
 * table, and by comparing the first bytes of the data with lists of signatures. The sniffing path
 * trims the input, looks for markup after leading white space, then walks the binary signature
 * lists from the first byte, and the first hit wins. Only when all of them miss does a scan for
 * control bytes choose between plain text and a generic binary type. All tables are constexpr and
 * nothing mutable is shared, so calls may run concurrently.
 */
#include "http/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace keldaro::http {
namespace {

// Caps the work per call, the final scan for binary bytes included. It also limits isMp4(), which
// sees the shortened data: an "ftyp" box longer than this never matches.
constexpr std::size_t kSniffLen = 512;

// Sorted by extension, lower case, for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 49> kTypesByExtension{{
    {".7z", "application/x-7z-compressed"},
    {".apng", "image/apng"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsonld", "application/ld+json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".rar", "application/vnd.rar"},
    {".sh", "application/x-sh"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tgz", "application/x-gtar-compressed"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".xz", "application/x-xz"},
    {".zip", "application/zip"},
}};

// lower_bound silently misses entries in an unsorted table, so a misplaced row stops the build
// instead. An array size larger than the number of rows fails here too, because the empty pairs it
// leaves at the end sort before ".zip".
static_assert(std::ranges::is_sorted(kTypesByExtension, {}, &std::pair<std::string_view, std::string_view>::first));

// Vertical tab is not in this set; isBinaryByte() counts it as binary.
bool isWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A byte that ends a tag name: "<html>" and "<html lang" are tags, "<htmlx" is not.
bool isTagEnd(unsigned char b) { return b == ' ' || b == '>'; }

// A control byte no text file holds; tab, LF, FF, CR and ESC are allowed.
bool isBinaryByte(unsigned char b) {
  // Bytes from 0x7F up pass, so UTF-8 and other 8-bit text is still taken for text.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// `tag` in upper case; letters in the data compare case-insensitively.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is required because the last line reads it: "<html" at the very end of
  // the data is not a match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 upper-cases a letter: 'h' (0x68) becomes 'H' (0x48). It is done only where
    // the tag has a letter, so '<', '!', '1' and the space in "<!DOCTYPE HTML" are compared
    // exactly.
    if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(tag[i])) return false;
  }
  return isTagEnd(static_cast<unsigned char>(data[tag.size()]));
}

// Every byte of `data` under `mask` equals `pattern`; both are as long as the pattern.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The pattern itself is not masked, so it must hold 0 wherever the mask does, or the signature
    // could never match.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO media file whose "ftyp" box names an mp4 brand, major or compatible.
bool isMp4(std::string_view data) {
  // Twelve bytes hold the box size, "ftyp" and the major brand, four each.
  if (data.size() < 12) return false;
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended and
  // filling the higher bytes of the size.
  auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must be in the data, which also keeps each substr() below in range. A size of 0
  // gets past this test but leaves the loop nothing to visit, so the answer is false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box of 24 bytes this looks at offsets 8, 16 and 20. Three letters are compared, so
  // "mp41" and "mp42" both count, and an "isom" file listing one of them as compatible is
  // accepted.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// A signature compared byte for byte. Prefixes need the sv suffix: built from a plain char
// pointer, one starting with a zero byte would be empty and match any data.
struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// A signature with bytes that may vary. Pattern and mask must have the same length, since
// matchesMasked() indexes the mask by the pattern's positions.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Order does not matter here: all entries give the same answer, and the tag end required after
// each keeps "<B" from matching "<BODY>".
constexpr std::array kHtmlTags{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv,  "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv,
};

// Signatures after the markup ones, in the order they are tried.
constexpr std::array kDocumentSigs{
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The zero-mask bytes match anything but must exist, so a UTF-16 mark with nothing after it is not
// recognised here.
constexpr std::array kBomSigs{
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
};

constexpr std::array kImageSigs{
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
};

// The four masked bytes are the RIFF chunk's size. The mask makes this a different type from the
// exact image signatures, and a deduced std::array holds one type, hence the separate lists around
// it.
constexpr Masked kWebpSig{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "image/webp"sv};

constexpr std::array kImageSigs2{
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
};

// Some literals are split because a hex escape takes as many hex digits as follow: unsplit,
// "\x00AIFF" would swallow the 'A'. "WAVE" needs no split, as 'W' is not a hex digit.
constexpr std::array kAudioVideoSigs{
    Masked{".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"sv},
    Masked{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Masked{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    Masked{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

// 34 bytes of anything, then "LP".
constexpr Masked kEmbeddedOpenTypeSig{
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"sv};

// Names may differ from the extension table's: gzip data is "application/x-gzip" here, while ".gz"
// gives "application/gzip".
constexpr std::array kFontAndArchiveSigs{
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    // RAR's own signatures (1.5-4.0, then 5+); the sniffing standard's are wrong for RAR 5.
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// Works on a list of either signature struct, told apart at compile time by whether it has a
// `prefix` member. An empty result means no match, so no entry may have an empty type.
template <class Sigs>
std::string_view firstMatch(std::string_view data, const Sigs& sigs) {
  for (const auto& sig : sigs) {
    if constexpr (requires { sig.prefix; }) {
      if (data.starts_with(sig.prefix)) return sig.type;
    } else {
      if (matchesMasked(data, sig.pattern, sig.mask)) return sig.type;
    }
  }
  return {};
}

}  // namespace

std::string contentTypeByExtension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = std::ranges::lower_bound(kTypesByExtension, std::string_view(lower), {},
                                     &std::pair<std::string_view, std::string_view>::first);
  // lower_bound gives the first entry not less than the key, which need not be equal: ".jp" lands
  // on ".jpeg" and must be refused.
  if (it == kTypesByExtension.end() || it->first != lower) return {};
  return std::string(it->second);
}

std::string detectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLen));
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs]))) ++firstNonWs;
  // Markup may follow leading white space; binary signatures sit at the very start.
  std::string_view markup = data.substr(firstNonWs);

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(markup, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is case-sensitive and needs no particular byte after it.
  if (matchesMasked(markup, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  if (auto t = firstMatch(data, kDocumentSigs); !t.empty()) return std::string(t);
  if (auto t = firstMatch(data, kBomSigs); !t.empty()) return std::string(t);
  if (auto t = firstMatch(data, kImageSigs); !t.empty()) return std::string(t);
  if (matchesMasked(data, kWebpSig.pattern, kWebpSig.mask)) return std::string(kWebpSig.type);
  if (auto t = firstMatch(data, kImageSigs2); !t.empty()) return std::string(t);
  if (auto t = firstMatch(data, kAudioVideoSigs); !t.empty()) return std::string(t);
  if (isMp4(data)) return "video/mp4";
  // The EBML header, which Matroska files also start with, so they get this answer too.
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (matchesMasked(data, kEmbeddedOpenTypeSig.pattern, kEmbeddedOpenTypeSig.mask)) {
    return std::string(kEmbeddedOpenTypeSig.type);
  }
  if (auto t = firstMatch(data, kFontAndArchiveSigs); !t.empty()) return std::string(t);
  // Scanning from the first non-space byte is enough, as no white space byte counts as binary. For
  // empty or all-blank data none_of is true and the answer is plain text.
  if (std::ranges::none_of(markup, [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace keldaro::http
