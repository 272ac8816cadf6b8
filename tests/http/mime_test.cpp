/*
 * Checks two ways of naming a content type: contentTypeByExtension works from a file extension,
 * and detectContentType from the first 512 bytes of the data. Each is compared with reference
 * tables loaded through test::vectors, then with rows written out here for the edges. An unknown
 * extension gives an empty string, whereas unrecognised data still gets a type, text/plain or
 * application/octet-stream.
 */
#include "http/mime.h"

#include <string>

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace keldaro::http {
namespace {

using namespace std::string_literals;

TEST(Mime, ExtensionTypesMatchReferenceTable) {
  const auto& table = test::vectors("extension_types");
  // An empty table would let the loop pass without checking anything.
  ASSERT_FALSE(table.empty());
  for (const auto& [ext, type] : table.items()) {
    EXPECT_EQ(contentTypeByExtension(ext), type.get<std::string>()) << "ext: " << ext;
  }
}

TEST(Mime, ExtensionLookupIgnoresCaseAndKnowsNothingElse) {
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {".HTML", "text/html; charset=utf-8"},
      {".Png", "image/png"},
      {".JSON", "application/json"},
      {".mp4", "video/mp4"},
      {".nope", ""},
      {"html", ""},  // the dot is part of the extension
      {".", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeByExtension(c.ext), c.type) << "ext: " << c.ext;
}

// Joins two tables by name: one holds the input bytes as hex, the other the type expected for
// them.
TEST(Mime, SniffMatchesReferenceTable) {
  const auto& inputs = test::vectors("content_sniff_inputs_hex");
  const auto& types = test::vectors("content_sniff");
  ASSERT_FALSE(types.empty());
  for (const auto& [name, type] : types.items()) {
    // Indexing a const json with a key it lacks is undefined in nlohmann::json, so the key is
    // checked first.
    ASSERT_TRUE(inputs.contains(name)) << name;
    std::string data = test::hexBytes(inputs[name].get<std::string>());
    EXPECT_EQ(detectContentType(data), type.get<std::string>()) << "input: " << name;
  }
}

struct SniffCase {
  const char* name;
  // A std::string can hold NUL bytes; the literals ending in s keep them, while a plain literal is
  // cut at its first NUL.
  std::string data;
  const char* type;
};

TEST(Mime, SniffRecognisesSignaturesAndTextRules) {
  // With a NUL appended, the NUL is byte 513 and is ignored; substr(1) leaves 511 letters, which
  // makes it byte 512 and the data binary.
  const std::string text512(512, 'a');
  // In the mp4 rows the first four bytes give the box size, big-endian: 0x14 is 20, made of size,
  // ftyp, isom, version and mp41 at four bytes each, so mp41 is read as a compatible brand. With
  // size 0x10 the same mp41 falls in the version slot, and with 0x40 the box claims 64 bytes where
  // 16 are given. A tag such as <html counts only when a byte that ends it follows.
  const SniffCase cases[] = {
      {"html after white space", " \t\r\n\x0c<HTML><body>", "text/html; charset=utf-8"},
      {"html tag any case", "<hTmL lang=en>", "text/html; charset=utf-8"},
      {"html paragraph", "<p>hi</p>", "text/html; charset=utf-8"},
      {"html comment", "<!-- note -->", "text/html; charset=utf-8"},
      {"tag name must end", "<htmlx>", "text/plain; charset=utf-8"},
      {"tag needs a byte after it", "<html", "text/plain; charset=utf-8"},
      {"xml after white space", "\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf16 big endian bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf16 little endian bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87", "GIF87a\x01\x00", "image/gif"},
      {"gif89", "GIF89a\x01\x00", "image/gif"},
      {"webp", "RIFF\x1a\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"au", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"aiff", "FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x00\x10\x00\x00" "AVI LIST"s, "video/avi"},
      {"wav", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x14" "ftypisom\x00\x00\x02\x00mp41"s, "video/mp4"},
      // The four bytes after the major brand are its version, never a brand.
      {"mp4 version is no brand", "\x00\x00\x00\x10" "ftypisommp41"s, "application/octet-stream"},
      {"mp4 box longer than data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"s, "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x01\x00"s, "video/webm"},
      {"embedded opentype", std::string(34, '\x01') + "LP\x00\x00", "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x0f"s, "font/ttf"},
      {"otf", "OTTO\x00\x0b", "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"s, "application/x-7z-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"escape sequences are text", "\x1B[31mred\x1B[0m\r\n", "text/plain; charset=utf-8"},
      {"vertical tab is binary", "a\x0b" "b", "application/octet-stream"},
      {"nul after white space", " \x00"s, "application/octet-stream"},
      {"utf-8 text", "h\xC3\xA9llo w\xC3\xB6rld", "text/plain; charset=utf-8"},
      // Only the first 512 bytes count.
      {"binary past 512 bytes", text512 + "\x00"s, "text/plain; charset=utf-8"},
      {"binary at byte 512", text512.substr(1) + "\x00"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << c.name;
}

}  // namespace
}  // namespace keldaro::http
