/*
 * Exercises multipart/form-data handling at three levels: the boundary parser with the pull
 * reader, the form that buffers values and spills files to disk, and an upload sent by curl to a
 * running server. The reader tests pass hand-written bodies through several streams that cut the
 * bytes at different places, and expect the same parts or the same error from each. The form tests
 * build bodies with one helper and inspect values, files and temporary paths. The HTTP test hashes
 * the upload on both ends while watching this process's peak memory. Bodies are written with the
 * boundary XyZ, and the reader must be given the same one.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/test_server.h"

namespace keldaro::http {
namespace {

using namespace std::string_literals;

// Hands out its data in pieces of 1 to 7 bytes, so that boundaries, header lines and line breaks
// straddle reads. `phase` shifts where the cuts fall.
class TrickleBodyStream : public BodyStream {
 public:
  // The phase is simply the starting value of the step counter. Phase 5, for example, gives pieces
  // of 6, 7, 1, 2 and so on, as long as the caller's buffer has room for them.
  TrickleBodyStream(std::string data, std::size_t phase) : data_(std::move(data)), step_(phase) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // The step advances on each call, even when the buffer or the remaining data sets the size.
    // pos_ stays at or below the data's size, so the subtraction cannot wrap, and once the data is
    // used up n is 0, which readers take as the end of the stream.
    std::size_t n = std::min({buf.size(), data_.size() - pos_, 1 + step_++ % 7});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t step_;
};

// One way of feeding a body to the reader: the stream it comes from and the size of the pieces
// the caller reads parts in.
struct Feed {
  // Goes into the failure trace next to the case name, so that a failing cut can be found again.
  std::string name;
  // A factory rather than a stream, because a stream can be read only once and each case needs a
  // fresh one.
  std::function<std::unique_ptr<BodyStream>(std::string)> stream;
  std::size_t readSize;
};

// Gives nine feeds: the whole body with large and with 1-byte part reads, then seven trickles.
// Piece sizes repeat after seven steps, so phases 0 to 6 cover each possible start of the cycle.
// Phase 3 also reads parts 3 bytes at a time, which combines small input pieces with small output
// pieces.
std::vector<Feed> feeds() {
  std::vector<Feed> out;
  out.push_back({"whole", [](std::string s) { return std::make_unique<StringBodyStream>(std::move(s)); }, 64 * 1024});
  out.push_back({"whole/read1", [](std::string s) { return std::make_unique<StringBodyStream>(std::move(s)); }, 1});
  for (std::size_t phase = 0; phase < 7; ++phase) {
    out.push_back({fmt::format("trickle{}", phase),
                   [phase](std::string s) { return std::make_unique<TrickleBodyStream>(std::move(s), phase); },
                   phase == 3 ? std::size_t{3} : std::size_t{64 * 1024}});
  }
  return out;
}

// A part copied out of the reader, so that it can be compared after the reader has moved on.
// Strings that are empty stand for a missing name, file name or type as well as for an empty one.
struct ParsedPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string body;
  bool operator==(const ParsedPart&) const = default;
};

// Lets gtest print a readable difference. The body goes through PrintToString because it may hold
// control bytes and line breaks.
std::ostream& operator<<(std::ostream& os, const ParsedPart& p) {
  return os << "{" << p.name << ", " << p.fileName << ", " << p.contentType << ", " << testing::PrintToString(p.body)
            << "}";
}

// Drains the reader and returns either the complete list or the first error; parts gathered before
// an error are dropped. readSize must not be 0, since a read of 0 bytes is taken as the end of a
// part.
Result<std::vector<ParsedPart>> parseAll(BodyStream& body, const std::string& boundary, std::size_t readSize) {
  MultipartReader reader(body, boundary);
  std::vector<ParsedPart> parts;
  std::vector<char> buf(readSize);
  while (true) {
    auto part = reader.nextPart();
    if (!part) return fail(std::move(part.error()));
    // nextPart has three outcomes: an error, a success holding nothing, which is the clean end of
    // the body, and a success holding a part. The error has to be tested first, before the result
    // is dereferenced.
    if (!*part) return parts;
    ParsedPart p{(*part)->formName(), (*part)->fileName(), std::string((*part)->headers().get("Content-Type")), ""};
    while (true) {
      auto n = (*part)->read(buf);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) break;
      p.body.append(buf.data(), *n);
    }
    parts.push_back(std::move(p));
  }
}

// Ends only its own header line. The caller adds further headers or the "\r\n" of the blank line
// that closes the header block. The name is inserted without escaping.
std::string disposition(std::string_view name) {
  return fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", name);
}

TEST(MultipartBoundary, ParsesContentType) {
  struct Case {
    std::string_view contentType;
    std::string_view boundary;  // "" when parsing fails
    std::string_view error = "";
  };
  // Which of the two messages applies depends on where parsing stops. A header that cannot be
  // parsed, such as one with an unterminated quote, a parameter without a value or a repeated
  // boundary, counts as not multipart even though its media type is right. The second message is
  // for a well-formed header whose boundary is absent or empty.
  const std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
  const std::string_view kNoBoundary = "no multipart boundary param in Content-Type";
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"multipart/form-data; boundary=\"a b:c/d=e\"", "a b:c/d=e"},
      {"Multipart/Form-Data; BOUNDARY=XyZ", "XyZ"},
      {"multipart/form-data;charset=utf-8;boundary=q", "q"},
      {"multipart/form-data; boundary=\"with\\\"quote\"", "with\"quote"},
      {" multipart/form-data ; boundary = abc ;", "abc"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"", "", kNotMultipart},
      {"text/plain; boundary=abc", "", kNotMultipart},
      {"multipart/mixed; boundary=abc", "", kNotMultipart},
      {"multipart/form-data-x; boundary=abc", "", kNotMultipart},
      {"multipart/form-data; boundary=\"unterminated", "", kNotMultipart},
      {"multipart/form-data; boundary", "", kNotMultipart},
      {"multipart/form-data; boundary=a; boundary=b", "", kNotMultipart},  // ambiguous: refused
      {"multipart/form-data", "", kNoBoundary},
      {"multipart/form-data; charset=utf-8", "", kNoBoundary},
      {"multipart/form-data; boundary=\"\"", "", kNoBoundary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto boundary = multipartBoundary(c.contentType);
    // An empty expected error marks a case that must succeed. The boundary column is not looked at
    // in the failing cases.
    if (c.error.empty()) {
      ASSERT_TRUE(boundary) << boundary.error().message();
      EXPECT_EQ(*boundary, c.boundary);
    } else {
      ASSERT_FALSE(boundary) << *boundary;
      EXPECT_EQ(boundary.error().message(), c.error);
      EXPECT_TRUE(boundary.error().is(ErrorKind::InvalidArgument));
    }
  }
}

// Each body is run through each feed, and the expected parts do not depend on the feed. A result
// that differs between feeds points to state lost when a delimiter, header line or line break is
// split over two reads.
TEST(MultipartReader, ParsesBodiesWhereverReadsSplitThem) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<ParsedPart> want;
  };
  // The s suffix is needed because the data starts with a NUL, which would end a plain C string at
  // once. It closes with a lone CR, so the real delimiter follows as "\r\r\n--XyZ" and the first
  // CR must stay in the content.
  const std::string binary = "\0\1\2\xff\r\n\r"s;
  // Near misses of the delimiter "\r\n--XyZ": a longer token, a match in mid-line, one after a
  // bare LF or a bare CR, one followed by "-x", and one with a single dash. The text ends with
  // "\r\n--", a true prefix of the delimiter, right before the real one, so a failed partial match
  // must be given back as content.
  const std::string lookalikes =
      "--XyZZ starts it\r\nmid --XyZ\r\nlf\n--XyZ\r\n--XyZZ\r\n--XyZ-x\r\n-XyZ\r--XyZ\r\r\n-\r\n--";
  // Brings the header block to exactly 10000 bytes, counting the blank line but not the boundary
  // line. The disposition line takes 44 bytes and "X-Pad: " with the two line ends takes 11, which
  // leaves 9945 bytes of padding.
  const std::string pad(10000 - "X-Pad: \r\n\r\n"s.size() - disposition("big").size(), 'p');
  // Before the first boundary, lines that do not match exactly are skipped as preamble, and
  // whatever follows the closing boundary is ignored, even if it looks like more parts. In "tight"
  // the blank line's own break also serves as the start of the delimiter, giving an empty body.
  // With LF-only bodies the delimiter is "\n--XyZ", so the "\r\n" after B belongs to the content.
  const Case cases[] = {
      {"FieldsAndFiles",
       "--XyZ\r\n" + disposition("title") + "\r\nhello world\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"notes.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nline 1\r\nline 2\r\n\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"b.bin\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n" + binary + "\r\n--XyZ--\r\n",
       {{"title", "", "", "hello world"},
        {"upload", "notes.txt", "text/plain", "line 1\r\nline 2\r\n"},
        {"upload", "b.bin", "application/octet-stream", binary}}},
      {"EmptyParts",
       "--XyZ\r\n\r\nheaderless\r\n--XyZ\r\n" + disposition("empty") + "\r\n\r\n--XyZ\r\n" + disposition("tight") +
           "\r\n--XyZ--",
       {{"", "", "", "headerless"}, {"empty", "", "", ""}, {"tight", "", "", ""}}},
      {"PreambleAndEpilogue",
       "preamble line\r\n--XyZ junk on a boundary line\r\n--XyZZ\r\nx--XyZ\r\n--XyZ\r\n" + disposition("a") +
           "\r\nA\r\n--XyZ--\r\nepilogue\r\n--XyZ\r\n" + disposition("b") + "\r\nB\r\n--XyZ--\r\n",
       {{"a", "", "", "A"}}},
      {"TransportPadding",
       "--XyZ \t \r\n" + disposition("a") + "\r\nA\r\n--XyZ\t\r\n" + disposition("b") + "\r\nB\r\n--XyZ--  \r\n",
       {{"a", "", "", "A"}, {"b", "", "", "B"}}},
      {"BoundaryLookalikesInContent",
       "--XyZ\r\n" + disposition("f") + "\r\n" + lookalikes + "\r\n--XyZ--\r\n",
       {{"f", "", "", lookalikes}}},
      {"LineFeedsOnly",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nA\n--XyZ\n\nB\r\n\n--XyZ--\n",
       {{"a", "", "", "A"}, {"", "", "", "B\r\n"}}},
      {"NoParts", "--XyZ--\r\n", {}},
      {"FoldedHeaderLine",
       "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"folded\"\r\nContent-Type:  text/plain  \r\n\r\nv\r\n--XyZ--",
       {{"folded", "", "text/plain", "v"}}},
      {"HeaderBlockAtItsLimit",
       "--XyZ\r\n" + disposition("big") + "X-Pad: " + pad + "\r\n\r\nv\r\n--XyZ--",
       {{"big", "", "", "v"}}},
  };
  for (const auto& c : cases) {
    for (const auto& feed : feeds()) {
      SCOPED_TRACE(c.name + " / " + feed.name);
      auto stream = feed.stream(c.body);
      auto parts = parseAll(*stream, "XyZ", feed.readSize);
      ASSERT_TRUE(parts) << parts.error().message();
      EXPECT_EQ(*parts, c.want);
    }
  }
}

// Malformed and cut-off bodies must fail the same way for each feed, with a message and with the
// InvalidArgument kind. No partial result counts as success.
TEST(MultipartReader, FailsOnTruncatedOrMalformedBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // a part of the message
  };
  const std::string part = "--XyZ\r\n" + disposition("a") + "\r\n";
  // The same padding as in the passing limit test. HeaderBlockOneOverItsLimit adds a single 'p' to
  // it, making 10001 bytes.
  const std::string pad(10000 - "X-Pad: \r\n\r\n"s.size() - disposition("big").size(), 'p');
  std::string manyHeaders = "--XyZ\r\n";  // short lines, more than 10000 bytes of them
  // Each line is 25 bytes long, so 400 of them and the blank line make a block of 10002 bytes. The
  // limit thus has to hold for the sum of the lines, as none of them is long by itself.
  for (int i = 0; i < 400; ++i) manyHeaders += fmt::format("X-Header-{:03}: value-{:03}\r\n", i, i);
  manyHeaders += "\r\nA\r\n--XyZ--";
  // A body that stops right after "--XyZ" is still an error, because the bytes to come decide
  // whether this is a separator, the closing boundary or plain content. Junk on a boundary line is
  // refused here, though it is skipped in a preamble, since a part is already open. A first
  // boundary line ending in CRLF also rules out a bare LF on later ones.
  const Case cases[] = {
      {"EmptyBody", "", "unexpected EOF"},
      {"NoBoundary", "just some text\r\n--XyZ", "unexpected EOF"},
      {"EofInHeaders", "--XyZ\r\nContent-Disposition: form-da", "unexpected EOF"},
      {"EofInBody", part + "partial body", "unexpected EOF"},
      {"EofInsideDelimiter", part + "body\r\n--Xy", "unexpected EOF"},
      {"EofAfterDelimiter", part + "body\r\n--XyZ", "unexpected EOF"},
      {"EofAfterPadding", part + "body\r\n--XyZ  ", "unexpected EOF"},
      {"EofInLineBreak", part + "body\r\n--XyZ\r", "unexpected EOF"},
      {"EofBeforeClosingBoundary", part + "body\r\n--XyZ\r\n" + disposition("b") + "\r\nB\r\n", "unexpected EOF"},
      {"JunkAfterBoundary", part + "A\r\n--XyZ junk\r\n\r\nB\r\n--XyZ--", "malformed boundary line"},
      {"LineFeedAfterCrlfBoundary", part + "A\r\n--XyZ\n\r\nB\r\n--XyZ--", "malformed boundary line"},
      {"HeaderWithoutColon", "--XyZ\r\nno colon here\r\n\r\nA\r\n--XyZ--", "malformed part header line"},
      {"HeaderNameWithSpace", "--XyZ\r\nContent Type: x\r\n\r\nA\r\n--XyZ--", "malformed part header line"},
      {"FirstHeaderFolded", "--XyZ\r\n continued\r\n\r\nA\r\n--XyZ--", "malformed part header line"},
      {"HeaderBlockOneOverItsLimit", "--XyZ\r\n" + disposition("big") + "X-Pad: " + pad + "p\r\n\r\nv\r\n--XyZ--",
       "header block larger than 10000 bytes"},
      {"HeaderLineTooLong", "--XyZ\r\nX-Pad: " + std::string(10000, 'p') + "\r\n\r\nA\r\n--XyZ--",
       "header block larger than 10000 bytes"},
      {"HeaderBlockTooLarge", manyHeaders, "header block larger than 10000 bytes"},
  };
  for (const auto& c : cases) {
    for (const auto& feed : feeds()) {
      SCOPED_TRACE(c.name + " / " + feed.name);
      auto stream = feed.stream(c.body);
      auto parts = parseAll(*stream, "XyZ", feed.readSize);
      ASSERT_FALSE(parts) << ::testing::PrintToString(*parts);
      EXPECT_NE(parts.error().message().find(c.error), std::string::npos) << parts.error().message();
      EXPECT_TRUE(parts.error().is(ErrorKind::InvalidArgument));
    }
  }
}

// A transport failure reaches the caller with its own kind, and ends the reader: what the stream
// hands out after it must not make a cut-off body look complete.
TEST(MultipartReader, StreamFailuresPassThroughAndEndTheReader) {
  // Plays a fixed script by read count: the start of a part, a transport error, then a closing
  // boundary on any later read. That last piece is the trap, as a reader that tried again would
  // see a well-formed end.
  class FlakyStream : public BodyStream {
   public:
    Result<std::size_t> read(std::span<char> buf) override {
      std::string piece;
      switch (reads_++) {
        case 0: piece = "--XyZ\r\n" + disposition("a") + "\r\nsome of the body"; break;
        case 1: return fail("connection reset", ErrorKind::ConnectionGone);
        default: piece = "\r\n--XyZ--\r\n";
      }
      // The piece is built anew on each call and what does not fit is lost, so the script relies
      // on the reader asking for at least 67 bytes, the length of the first piece, at once.
      std::size_t n = std::min(buf.size(), piece.size());
      piece.copy(buf.data(), n);
      return n;
    }

   private:
    int reads_ = 0;
  };
  FlakyStream body;
  MultipartReader reader(body, "XyZ");
  auto part = reader.nextPart();
  ASSERT_TRUE(part && *part) << (part ? "" : part.error().message());
  // readString has to reach the end of the part, which forces the second read and so the failure.
  auto text = (*part)->readString();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is(ErrorKind::ConnectionGone));
  EXPECT_FALSE(text.error().is(ErrorKind::InvalidArgument));
  // The reader must repeat the stored failure here instead of reading the stream again.
  auto next = reader.nextPart();
  ASSERT_FALSE(next) << "the body ended cleanly after a transport failure";
  EXPECT_TRUE(next.error().is(ErrorKind::ConnectionGone));
}

TEST(MultipartReader, NextPartSkipsTheRestOfTheCurrentPart) {
  std::string big(200 * 1024, 'b');  // larger than the reader's buffer
  // Line feeds spread through the content give the skipping code many possible delimiter starts to
  // reject.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = '\n';
  TrickleBodyStream body("--XyZ\r\n" + disposition("big") + "\r\n" + big + "\r\n--XyZ\r\n" + disposition("next") +
                             "\r\nafter\r\n--XyZ--\r\n",
                         0);
  MultipartReader reader(body, "XyZ");
  auto first = reader.nextPart();
  ASSERT_TRUE(first && *first);
  std::array<char, 5> buf;
  // Takes at most 5 bytes, so nearly the whole 200 KiB part is left for nextPart to skip. A read
  // may return less than asked for, hence the comparison over *n bytes only.
  auto n = (*first)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf.data(), *n), big.substr(0, *n));

  auto second = reader.nextPart();
  ASSERT_TRUE(second && *second) << (second ? "" : second.error().message());
  EXPECT_EQ((*second)->formName(), "next");
  auto text = (*second)->readString();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "after");
  EXPECT_FALSE((*first)->read(buf)) << "a finished part must not read its successor's bytes";

  // A success that holds nothing is the end of the body. Reaching it also retires the last part,
  // so reading from that one fails afterwards, just as it does for a part followed by another.
  auto end = reader.nextPart();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE((*second)->read(buf));
}

// The cap is inclusive: 102400 bytes pass and 102401 fail. The error names the field, so that a
// caller can tell which one was too long.
TEST(MultipartReader, ReadStringCapsTheField) {
  const std::size_t kLimit = 100 * 1024;
  for (std::size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    StringBodyStream body("--XyZ\r\n" + disposition("note") + "\r\n" + std::string(size, 'n') + "\r\n--XyZ--");
    MultipartReader reader(body, "XyZ");
    auto part = reader.nextPart();
    ASSERT_TRUE(part && *part);
    auto text = (*part)->readString(kLimit);
    if (size <= kLimit) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(text->size(), size);
    } else {
      ASSERT_FALSE(text);
      EXPECT_TRUE(text.error().is(ErrorKind::InvalidArgument));
      EXPECT_NE(text.error().message().find("\"note\""), std::string::npos) << text.error().message();
    }
  }
}

TEST(MultipartReader, NamesComeFromContentDisposition) {
  struct Case {
    std::string header;  // the whole header line, "" for none
    std::string formName;
    std::string fileName;
  };
  // Only the last path component of a file name is kept, so "../../etc/passwd" gives "passwd" and
  // "dir/" gives "dir". filename* is percent-decoded and wins over filename. The form name needs
  // the form-data type, while the file name is also taken from an attachment. A header that cannot
  // be parsed leaves both names empty, but the part itself is still delivered.
  const Case cases[] = {
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"", "f", "a.txt"},
      {"content-disposition: FORM-DATA; NAME=f; FILENAME=plain.txt", "f", "plain.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"/home/u/docs/a.txt\"", "f", "a.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"../../etc/passwd\"", "f", "passwd"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"dir/\"", "f", "dir"},
      // Unescaped Windows paths from old browsers: a backslash is an ordinary character here.
      {"Content-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"", "f", "C:\\dir\\a.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"say \\\"hi\\\".txt\"", "f", "say \"hi\".txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''%E4%BD%A0%E5%A5%BD.txt", "f",
       "\xE4\xBD\xA0\xE5\xA5\xBD.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"fallback.txt\"; filename*=utf-8''real.txt", "f",
       "real.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"\"", "f", ""},
      {"Content-Disposition: attachment; name=\"f\"; filename=\"a.txt\"", "", "a.txt"},
      {"Content-Disposition: form-data; name=\"f", "", ""},
      {"Content-Disposition: form-data; name=\"f\"; name=\"g\"", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    StringBodyStream body("--XyZ\r\n" + (c.header.empty() ? "" : c.header + "\r\n") + "\r\nv\r\n--XyZ--");
    MultipartReader reader(body, "XyZ");
    auto part = reader.nextPart();
    ASSERT_TRUE(part && *part) << (part ? "" : part.error().message());
    EXPECT_EQ((*part)->formName(), c.formName);
    EXPECT_EQ((*part)->fileName(), c.fileName);
  }
}

// ---- buffered forms ----

std::string formBody(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  // Builds a complete body from (name, file name, content) entries. Names are written unescaped,
  // so they must not contain quotes or line breaks.
  std::string body;
  for (const auto& [name, fileName, content] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // An empty file name makes the entry a plain value, with neither a filename parameter nor a
    // Content-Type.
    if (!fileName.empty()) body += "; filename=\"" + fileName + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + content + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// The boundary must stay equal to the one formBody writes.
constexpr std::string_view kFormType = "multipart/form-data; boundary=XyZ";

// Puts errors into the returned text between angle brackets, so that a plain comparison fails and
// shows the message. Text read before the error is kept in front of it.
std::string readFile(const FileHeader& file) {
  auto reader = file.open();
  if (!reader) return "<" + reader.error().message() + ">";
  std::string out;
  std::array<char, 7> buf;  // odd pieces
  while (true) {
    auto n = reader->read(buf);
    if (!n) return out + "<" + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// Values and files live in separate maps, each keeping repeated names in arrival order. value and
// file return the first entry for a name, and a part without a name ends up in neither map.
TEST(MultipartForm, KeepsValuesAndFilesInOrder) {
  StringBodyStream body(formBody({{"a", "", "1"},
                                  {"f", "one.txt", "first file"},
                                  {"b", "", "x"},
                                  {"a", "", "2"},
                                  {"f", "two.txt", ""},
                                  {"", "", "no name: skipped"}}));
  auto form = readMultipartForm(body, kFormType);
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->values(), (MultipartForm::Values{{"a", {"1", "2"}}, {"b", {"x"}}}));
  EXPECT_EQ(form->value("a"), "1");
  EXPECT_EQ(form->value("missing"), "");
  ASSERT_EQ(form->files().size(), 1u);
  const auto& files = form->files().at("f");
  ASSERT_EQ(files.size(), 2u);
  // Compares addresses: file hands out a pointer into the form's own storage, so it is tied to the
  // form's lifetime.
  EXPECT_EQ(form->file("f"), &files[0]);
  EXPECT_EQ(form->file("a"), nullptr);
  EXPECT_EQ(files[0].fileName(), "one.txt");
  EXPECT_EQ(files[0].headers().get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(files[0].size(), 10u);
  EXPECT_TRUE(files[0].inMemory());
  EXPECT_EQ(readFile(files[0]), "first file");
  EXPECT_EQ(files[1].fileName(), "two.txt");
  EXPECT_EQ(files[1].size(), 0u);
  EXPECT_EQ(readFile(files[1]), "");
}

TEST(MultipartForm, SpillsFilesBeyondMaxMemoryAndRemovesThemWhenDestroyed) {
  const std::string big(100, 'B');
  // Memory is a budget shared by the files of a form. A file that spills uses none of it, which is
  // why 12345 still fits after big.bin: 3 + 5 = 8 of 10.
  StringBodyStream body(formBody({{"f", "small.txt", "abc"},       // 3 of 10 bytes
                                  {"f", "big.bin", big},           // over the 7 left: spilled
                                  {"f", "fits.txt", "12345"},      // 8 of 10
                                  {"f", "over.txt", "678"}}));     // 11 > 10: spilled
  std::vector<std::filesystem::path> spilled;
  {
    // Declared outside the inner block so that it outlives the form it is moved from. If that
    // form's destructor still owned the files, the reads below would fail.
    MultipartForm kept;
    {
      auto form = readMultipartForm(body, kFormType, 10);
      ASSERT_TRUE(form) << form.error().message();
      kept = std::move(*form);
    }  // the moved-from form removes nothing
    const auto& files = kept.files().at("f");
    ASSERT_EQ(files.size(), 4u);
    EXPECT_TRUE(files[0].inMemory());
    EXPECT_FALSE(files[1].inMemory());
    EXPECT_TRUE(files[2].inMemory());
    EXPECT_FALSE(files[3].inMemory());
    const std::string want[] = {"abc", big, "12345", "678"};
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].fileName());
      EXPECT_EQ(files[i].size(), want[i].size());
      EXPECT_EQ(readFile(files[i]), want[i]);
      auto reader = files[i].open();
      ASSERT_TRUE(reader);
      EXPECT_EQ(reader->size(), want[i].size());
    }
    for (const auto* file : {&files[1], &files[3]}) {
      EXPECT_EQ(file->tempFile().parent_path(), std::filesystem::temp_directory_path());
      struct stat st {};
      ASSERT_EQ(::stat(file->tempFile().c_str(), &st), 0) << file->tempFile();
      // Only the owner may read or write a spilled upload, which matters in a shared temporary
      // directory.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The paths are copied out because the file headers die with the form, and the check that
      // the files are gone comes after that.
      spilled.push_back(file->tempFile());
    }
    EXPECT_NE(spilled[0], spilled[1]);
  }
  for (const auto& path : spilled) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST(MultipartForm, RemoveAllLeavesOpenReadersWorking) {
  const std::string content(5000, 'c');
  StringBodyStream body(formBody({{"f", "c.bin", content}}));
  // A memory limit of 0 sends any file with content to disk.
  auto form = readMultipartForm(body, kFormType, 0);
  ASSERT_TRUE(form) << form.error().message();
  const FileHeader* file = form->file("f");
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->inMemory());
  auto reader = file->open();
  ASSERT_TRUE(reader);

  // Removal unlinks the path, but on POSIX systems an open descriptor keeps the data until it is
  // closed. The header stays usable as an object and still reports its old path, while opening it
  // again gives NotFound.
  ASSERT_TRUE(form->removeAll());
  EXPECT_FALSE(std::filesystem::exists(file->tempFile()));
  auto reopened = file->open();
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().is(ErrorKind::NotFound));

  std::string got;
  std::array<char, 1024> buf;
  while (true) {
    auto n = reader->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, content);
}

TEST(MultipartForm, ValuesHaveTheirOwnLimit) {
  const std::size_t kMaxMemory = 1000;
  const std::size_t kValueLimit = kMaxMemory + kFormValueAllowance;
  // Names count against the limit too; files never do.
  const std::size_t fill = kValueLimit - 2 - 4 * 1024 * 1024;
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    StringBodyStream body(formBody({{"a", "", std::string(4 * 1024 * 1024, 'a')},
                                    {"f", "big.bin", std::string(2 * kMaxMemory, 'f')},
                                    {"b", "", std::string(fill + extra, 'b')}}));
    auto form = readMultipartForm(body, kFormType, kMaxMemory);
    if (extra == 0) {
      ASSERT_TRUE(form) << form.error().message();
      EXPECT_EQ(form->value("b").size(), fill);
    } else {
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().message(), "multipart: message too large");
      EXPECT_TRUE(form.error().is(ErrorKind::InvalidArgument));
    }
  }
}

// The limit is inclusive and counts parts, not distinct names: the entries here share the name v
// and end up as values under one key.
TEST(MultipartForm, RefusesTooManyParts) {
  for (std::size_t count : {kMaxFormParts, kMaxFormParts + 1}) {
    SCOPED_TRACE(count);
    std::vector<std::tuple<std::string, std::string, std::string>> parts(count, {"v", "", "x"});
    StringBodyStream body(formBody(parts));
    auto form = readMultipartForm(body, kFormType);
    if (count <= kMaxFormParts) {
      ASSERT_TRUE(form) << form.error().message();
      EXPECT_EQ(form->values().at("v").size(), count);
    } else {
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().message(), "multipart: message too large");
    }
  }
}

TEST(MultipartForm, FailsWithoutMultipartContentType) {
  StringBodyStream body(formBody({{"a", "", "1"}}));
  auto form = readMultipartForm(body, "application/x-www-form-urlencoded");
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message(), "request Content-Type isn't multipart/form-data");
}

// Records, at every read, the form's temporary files that are open in this process and whether
// their descriptors are close-on-exec.
class TempFileProbe : public BodyStream {
 public:
  // Small pieces make the form code read often, and each read is a chance to see a file while it
  // is open.
  explicit TempFileProbe(std::string data) : inner_(std::move(data), 0) {}
  Result<std::size_t> read(std::span<char> buf) override {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // Uses the error-code overload so that a descriptor which cannot be resolved is skipped
      // instead of throwing.
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (ec || target.filename().string().find("keldaro-multipart-") == std::string::npos) continue;
      seen_.insert(target);
      std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
      std::string key;
      std::string flags;
      while (info >> key >> flags) {
        // The kernel prints the flags in octal, hence base 8. A descriptor without the
        // close-on-exec bit would be inherited by programs this process starts.
        if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) withoutCloexec_.insert(target);
      }
    }
    // Forwards only after the scan, so a scan shows the state left by the bytes of earlier reads.
    return inner_.read(buf);
  }
  const std::set<std::filesystem::path>& seen() const { return seen_; }
  const std::set<std::filesystem::path>& withoutCloexec() const { return withoutCloexec_; }

 private:
  TrickleBodyStream inner_;
  std::set<std::filesystem::path> seen_;
  std::set<std::filesystem::path> withoutCloexec_;
};

TEST(MultipartForm, FailedFormLeavesNoTemporaryFiles) {
  std::string body = formBody({{"f", "one.bin", std::string(300, '1')}, {"f", "two.bin", std::string(300, '2')}});
  // The last file is followed by 11 bytes of line break and closing boundary, so 89 bytes of its
  // content go too and 211 remain. Both files have therefore been opened by the time the body
  // ends.
  body.resize(body.size() - 100);  // cut inside the second file
  TempFileProbe probe(body);
  auto form = readMultipartForm(probe, kFormType, 0);
  ASSERT_FALSE(form);
  EXPECT_NE(form.error().message().find("unexpected EOF"), std::string::npos) << form.error().message();
  // Guards the checks below: with no file observed, they would pass without testing anything.
  EXPECT_EQ(probe.seen().size(), 2u);
  EXPECT_TRUE(probe.withoutCloexec().empty());
  for (const auto& path : probe.seen()) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

// ---- over real HTTP ----

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  // The object owns a raw digest context, and a copy would free it a second time.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  // Finishes the digest, so it may be called once per object, after the last update. Each byte
  // becomes two lower-case digits, 64 characters for SHA-256.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest, &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Pseudo-random bytes made as curl asks for them, hashed on the way out.
struct Generator {
  explicit Generator(std::uint64_t size) : left(size) {}

  std::uint64_t left;
  // The start value must not be zero, because the shifts and XORs below turn zero into zero again.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  Sha256 hash;

  // Has the signature curl expects of a read callback, with the generator passed as arg. Returning
  // 0 once left is used up tells curl that the data has ended.
  static std::size_t read(char* buf, std::size_t size, std::size_t count, void* arg) {
    auto* g = static_cast<Generator*>(arg);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, g->left));
    for (std::size_t i = 0; i < n; i += 8) {
      g->state ^= g->state << 13;
      g->state ^= g->state >> 7;
      g->state ^= g->state << 17;
      // The last word may be cut: for n = 13 the steps copy 8 and then 5 bytes, and the other 3
      // are discarded. The byte sequence thus depends on the sizes curl asks for, so the hash has
      // to be taken here and cannot be worked out from the size alone.
      std::memcpy(buf + i, &g->state, std::min<std::size_t>(8, n - i));
    }
    g->hash.update(buf, n);
    g->left -= n;
    return n;
  }
};

// Reads one figure in KiB from the process status. The field must include its colon, as in
// "VmRSS:". stol skips the blanks and stops at the unit, so "VmRSS:   1234 kB" gives 1234. A
// missing field gives -1.
long kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The handler streams the file part through a 64 KiB buffer into a hash; it answers with what it saw.
void hashUpload(Context& ctx) {
  auto boundary = multipartBoundary(ctx.header("Content-Type"));
  if (!boundary) return ctx.string(400, boundary.error().message());
  MultipartReader reader(ctx.body(), *boundary);
  // Without the header the value is expected to be empty, and the test relies on this line to tell
  // a chunked request from one with a known length.
  std::string report = fmt::format("transfer-encoding={}\n", ctx.header("Transfer-Encoding"));
  // One buffer serves the file parts in turn, so the handler's own memory does not grow with the
  // upload.
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto part = reader.nextPart();
    if (!part) return ctx.string(400, part.error().message());
    if (!*part) break;
    // The file name decides how a part is treated: a part without one is read whole as a short
    // text field, and others are streamed.
    if ((*part)->fileName().empty()) {
      auto value = (*part)->readString();
      if (!value) return ctx.string(400, value.error().message());
      report += fmt::format("{}={}\n", (*part)->formName(), *value);
      continue;
    }
    // Made anew for each file part, because hex finishes the digest.
    Sha256 hash;
    std::uint64_t size = 0;
    while (true) {
      auto n = (*part)->read(buf);
      if (!n) return ctx.string(400, n.error().message());
      if (*n == 0) break;
      hash.update(buf.data(), *n);
      size += *n;
    }
    report += fmt::format("{}={} {} {}\n", (*part)->formName(), (*part)->fileName(), size, hash.hex());
  }
  ctx.string(200, report);
}

// Sends a field, a generated file and another field, then compares the handler's report with what
// the generator sent. The trailing field shows that the reader finds its place again after the
// large part.
TEST(MultipartHttp, LargeUploadStreamsInBoundedMemory) {
  test::TestServer server([](Router& r) { r.post("/upload", hashUpload); });
  struct Case {
    std::string name;
    std::uint64_t size;
    bool knownLength;  // false: curl sends the body chunked
  };
  // Holding 300 MiB in memory would break the growth bound by far. The chunked case is smaller
  // than that bound, so it mainly checks content and framing. Its 3 odd bytes make the size no
  // multiple of the generator's 8-byte word.
  const Case cases[] = {
      {"ContentLength300MiB", 300ull << 20, true},
      {"Chunked5MiB", (5ull << 20) + 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start the peak over from here, so that earlier tests' allocations do not hide ours.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long rssBefore = kib("VmRSS:");
    long peakReset = kib("VmHWM:");
    ASSERT_GT(rssBefore, 0);
    // Allows 1 MiB of growth between the reset and the two readings. If the reset had no effect,
    // an old, higher peak would spoil the measurement, so the test stops here.
    ASSERT_LE(peakReset, rssBefore + 1024) << "could not reset the peak through /proc/self/clear_refs";

    Generator generator(c.size);
    CURL* curl = curl_easy_init();
    ASSERT_TRUE(curl);
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "before");
    curl_mime_data(part, "first field", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "blob");
    curl_mime_filename(part, "big.bin");
    curl_mime_type(part, "application/octet-stream");
    // A size of -1 means unknown, which makes curl send the body chunked. There is no seek
    // callback, so the data cannot be rewound and sent again, and no free callback, since the
    // generator belongs to this scope and must outlive the transfer.
    curl_mime_data_cb(part, c.knownLength ? static_cast<curl_off_t>(c.size) : -1, Generator::read, nullptr, nullptr,
                      &generator);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "after");
    curl_mime_data(part, "last field", CURL_ZERO_TERMINATED);

    std::string answer;
    std::string url = server.url("/upload");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    // Keeps proxy settings in the environment from diverting the request to the test server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Stops curl from using signals for its timeouts, which suits a process with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 240L);
    // The plus turns the lambda into a plain function pointer, which is needed because
    // curl_easy_setopt takes variadic arguments. Returning any count other than the one received
    // would make curl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
      static_cast<std::string*>(user)->append(data, size * count);
      return size * count;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Freed only after the transfer, as curl reads the parts while it runs, and before the
    // assertions, which may leave the function early.
    curl_mime_free(mime);
    curl_easy_cleanup(curl);
    // This is a high-water mark, so it still shows memory that was released before the reading.
    long peak = kib("VmHWM:");

    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(generator.left, 0u);
    // The report must list the parts in the order sent. Taking the hash finishes the generator's
    // digest, so this comes after the transfer and happens once.
    EXPECT_EQ(answer, fmt::format("transfer-encoding={}\nbefore=first field\nblob=big.bin {} {}\nafter=last field\n",
                                  c.knownLength ? "" : "chunked", c.size, generator.hash.hex()));
    // Both figures are in KiB, so the bound is 64 MiB above the level before the upload.
    EXPECT_LT(peak - rssBefore, 64 * 1024) << "peak grew by " << (peak - rssBefore) << " KiB";
  }
}

}  // namespace
}  // namespace keldaro::http
