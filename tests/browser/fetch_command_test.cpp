#include <string>

#include <gtest/gtest.h>

#include "browser/fetch.h"

namespace keldaro::browser {
namespace {

// The curl invocation alone, from "curl " to the redirection of its standard error.
std::string curlPart(const std::string& line) {
  size_t start = line.find("{ curl ");
  size_t end = line.find(" 2>\"$d/u\"");
  if (start == std::string::npos || end == std::string::npos) return "";
  return line.substr(start + 2, end - start - 2);
}

TEST(BuildFetchCommand, CurlArguments) {
  const std::string fixed =
      "curl -s -g --proto =http,https --proto-redir =http,https -L --max-redirs 8 --compressed "
      "--max-time 25 --max-filesize 33554432 -A 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36' -b \"$k/ssh3\" -c \"$k/ssh3\" -D \"$d/h\" -o - "
      "-w '%{stderr}%{url_effective}'";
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
  request.body.assign(kMaxRequestBody, 'x');
  EXPECT_TRUE(buildFetchCommand(request));
  request.body += 'x';
  auto refused = buildFetchCommand(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "请求体过大(超过 512 KB)");

  for (auto headers : {std::map<std::string, std::string>{{"Accept", "a\r\nCookie: x=1"}},
                       std::map<std::string, std::string>{{"Accept", "a\nb"}},
                       std::map<std::string, std::string>{{"Bad Name", "a"}},
                       std::map<std::string, std::string>{{"", "a"}}}) {
    auto line = buildFetchCommand({.sessionId = "s", .url = "http://h/", .headers = headers});
    ASSERT_FALSE(line) << headers.begin()->first;
    EXPECT_TRUE(line.error().is(ErrorKind::InvalidArgument));
  }
}

}  // namespace
}  // namespace keldaro::browser
