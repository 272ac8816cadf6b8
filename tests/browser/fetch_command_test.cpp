/*
 * Checks the shell line that buildFetchCommand makes, first as text and then by running it under
 * /bin/sh. The run puts a fake curl on PATH and hands what the shell prints to parseFetchOutput,
 * so the writer and the reader of that format are held to each other without a network.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "browser/fetch.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace keldaro::browser {
namespace {

// The curl invocation alone, from "curl " to the redirection of its standard error.
std::string curlPart(const std::string& line) {
  // The offset of two drops the "{ " of the first marker. A line that lacks one of the markers
  // gives an empty string, so the comparison fails instead of substr throwing.
  size_t start = line.find("{ curl ");
  size_t end = line.find(" 2>\"$d/u\"");
  if (start == std::string::npos || end == std::string::npos) return "";
  return line.substr(start + 2, end - start - 2);
}

TEST(BuildFetchCommand, CurlArguments) {
  // Shared by all the cases, which therefore use one session and the default time limit. The
  // underscore of ssh_3 is gone from the cookie file's name.
  const std::string fixed =
      "curl -s -g --proto =http,https --proto-redir =http,https -L --max-redirs 8 --compressed "
      "--max-time 25 --max-filesize 33554432 -A 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36' -b \"$k/ssh3\" -c \"$k/ssh3\" -D \"$d/h\" -o - "
      "-w '%{stderr}%{url_effective}'";
  // A get adds no -X, even in lower case, and a header with an empty value adds no -H. A single
  // quote closes the quoted string, is escaped and opens it again: it's becomes 'it'\''s'.
  struct Case {
    std::string name;
    FetchRequest request;
    std::string curl;
  } cases[] = {
      {"plain get", {.sessionId = "ssh_3", .url = "http://h/a"}, fixed + " 'http://h/a'"},
      {"lower-case get and empty header",
       {.sessionId = "ssh_3", .method = "get", .url = "http://h/a", .headers = {{"Range", ""}}},
       fixed + " 'http://h/a'"},
      {"post with body and quoted header",
       {.sessionId = "ssh_3", .method = "post", .url = "http://h/a?x='1'",
        .headers = {{"Accept", "it's"}, {"Referer", "http://h/"}}, .body = "a=1"},
       fixed + " -H 'Accept: it'\\''s' -H 'Referer: http://h/' --data-binary @- -X 'POST' 'http://h/a?x='\\''1'\\'''"},
      {"put without body", {.sessionId = "ssh_3", .method = "PUT", .url = "http://h/a"},
       fixed + " -X 'PUT' 'http://h/a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = buildFetchCommand(c.request);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(curlPart(*line), c.curl);
    // The body travels on standard input, never in the line.
    if (!c.request.body.empty()) EXPECT_EQ(line->find(c.request.body), std::string::npos);
  }
}

TEST(BuildFetchCommand, TimeLimitAndJarFollowTheRequest) {
  // An identifier of punctuation alone leaves no name, so the cookie file falls back to default.
  auto line = buildFetchCommand({.sessionId = "_-", .url = "http://h/", .timeoutSeconds = 60});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("--max-time 60 "), std::string::npos);
  EXPECT_NE(line->find("-b \"$k/default\" -c \"$k/default\""), std::string::npos);
  // Private files and a jar folder in the home folder, not a guessable name in /tmp.
  EXPECT_TRUE(line->starts_with("umask 077 ; k=\"$HOME/.keldaro_cookies\" ; mkdir -p \"$k\" && chmod 700 \"$k\" ; "));
  EXPECT_EQ(line->find("/tmp"), std::string::npos);
  EXPECT_TRUE(line->ends_with("rm -rf \"$d\""));
}

TEST(BuildFetchCommand, RefusesOversizedBodyAndHeaderInjection) {
  FetchRequest request{.sessionId = "s", .method = "POST", .url = "http://h/"};
  // A body of exactly the limit is still accepted; one byte more is refused.
  request.body.assign(kMaxRequestBody, 'x');
  EXPECT_TRUE(buildFetchCommand(request));
  request.body += 'x';
  auto refused = buildFetchCommand(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "请求体过大(超过 512 KB)");

  // A line break in a value would begin another header, whether CR LF or a bare LF. Each map has
  // one entry, which the failure message reads with begin().
  for (auto headers : {std::map<std::string, std::string>{{"Accept", "a\r\nCookie: x=1"}},
                       std::map<std::string, std::string>{{"Accept", "a\nb"}},
                       std::map<std::string, std::string>{{"Bad Name", "a"}},
                       std::map<std::string, std::string>{{"", "a"}}}) {
    auto line = buildFetchCommand({.sessionId = "s", .url = "http://h/", .headers = headers});
    ASSERT_FALSE(line) << headers.begin()->first;
    EXPECT_TRUE(line.error().is(ErrorKind::InvalidArgument));
  }
}

// The line as a host's shell runs it, with a stand-in curl, and once with a base64 that knows no
// -w0 (it wraps its lines, which the parser would refuse).
TEST(BuildFetchCommand, LineRunsWithEitherKindOfBase64) {
  test::TempDir dir;
  auto bin = dir.path() / "bin";
  auto oldBin = dir.path() / "old-bin";
  // Answers as curl would after a redirect: two header blocks into the file named after -D, the
  // final address on standard error, the body on standard output.
  dir.write("bin/curl", R"sh(#!/bin/sh
while [ $# -gt 0 ]; do
  if [ "$1" = "-D" ]; then shift; printf 'HTTP/1.1 302 Found\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-B: 2\r\n\r\n' > "$1"; fi
  shift
done
printf 'http://h/final' >&2
i=0; while [ $i -lt 20 ]; do printf 'a line of the body, number %d\n' $i; i=$((i+1)); done
)sh");
  // The body is 590 bytes, or 788 base64 characters, well over the 76 at which base64 wraps by
  // default, so line breaks left in by the fallback would show.
  dir.write("old-bin/base64", "#!/bin/sh\n[ \"$1\" = -w0 ] && { echo 'base64: invalid option' >&2; exit 1; }\nexec /usr/bin/base64 \"$@\"\n");
  ::chmod((bin / "curl").c_str(), 0755);
  ::chmod((oldBin / "base64").c_str(), 0755);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "a line of the body, number " + std::to_string(i) + "\n";

  auto line = buildFetchCommand({.sessionId = "ssh_1", .url = "http://h/a"});
  ASSERT_TRUE(line);
  // In the second PATH the fake base64 comes first and hides the system's, while curl is still
  // found in bin.
  for (const auto& path : {bin.string(), oldBin.string() + ":" + bin.string()}) {
    SCOPED_TRACE(path);
    test::ChildProcess shell({.argv = {"/bin/sh", "-c", *line},
                              .extraEnv = {"PATH=" + path + ":/usr/bin:/bin", "HOME=" + dir.path().string()}});
    ASSERT_TRUE(shell.wait(std::chrono::seconds(10)).has_value());
    auto response = parseFetchOutput(shell.out(), "http://h/a");
    ASSERT_TRUE(response) << response.error().message() << "\n" << shell.out() << shell.err();
    EXPECT_EQ(response->body, expected);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->finalURL, "http://h/final");
    // X-A stood in the redirect's block, and only the last block's headers are kept.
    EXPECT_EQ(firstValue(response->header, "X-B"), "2");
    EXPECT_EQ(firstValue(response->header, "X-A"), "");
  }
}

}  // namespace
}  // namespace keldaro::browser
