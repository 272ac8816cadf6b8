/*
 * Covers three string functions of the updater: adding platform keys to an address, deciding
 * whether a download address may be used with a given service address, and ordering two version
 * texts. All are table-driven and need no network.
 */
#include "update/address.h"

#include <gtest/gtest.h>

#include "update/platform.h"
#include "update/version.h"

namespace keldaro::update {
namespace {

// An os key already present is overwritten, so windows becomes linux, and other keys are kept.
// Values are escaped again on output: "a+b%26c" stays one value, and a fragment stays at the end.
TEST(PlatformQuery, SetsOsAndArchAndSortsTheKeys) {
  const std::string arch = kPlatformArch;
  struct Case {
    std::string address;
    std::string expected;
  } cases[] = {
      {"https://u.example/dl.php", "https://u.example/dl.php?arch=" + arch + "&os=linux"},
      {"https://u.example/dl.php?os=windows&channel=beta", "https://u.example/dl.php?arch=" + arch + "&channel=beta&os=linux"},
      {"https://u.example/dl.php?note=a+b%26c", "https://u.example/dl.php?arch=" + arch + "&note=a+b%26c&os=linux"},
      {"http://u.example:8080/x?z=1&a=2#top", "http://u.example:8080/x?a=2&arch=" + arch + "&os=linux&z=1#top"},
      {"http://[::1/x", "http://[::1/x"},  // does not parse: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(appendPlatformQuery(c.address), c.expected) << c.address;
}

// An http address passes only if scheme, host and port all match the service, with a missing port
// read as 80. Matching origins do not help other schemes, as the ftp row shows.
TEST(DownloadUrlTrust, HttpsOrTheServiceOriginOnly) {
  struct Case {
    const char* download;
    const char* service;
    bool trusted;
  } cases[] = {
      {"https://cdn.example/pkg.tgz", "http://127.0.0.1:9000/dl", true},
      {"http://127.0.0.1:9000/pkg.tgz", "http://127.0.0.1:9000/dl", true},
      {"HTTP://127.0.0.1:9000/pkg.tgz", "http://127.0.0.1:9000/dl", true},
      {"http://u.example/pkg", "http://u.example:80/dl", true},
      {"http://127.0.0.1:9001/pkg.tgz", "http://127.0.0.1:9000/dl", false},
      {"http://evil.example:9000/pkg.tgz", "http://127.0.0.1:9000/dl", false},
      {"http://cdn.example/pkg.tgz", "https://cdn.example/dl", false},
      {"file:///etc/passwd", "http://127.0.0.1:9000/dl", false},
      {"ftp://127.0.0.1:9000/pkg", "ftp://127.0.0.1:9000/dl", false},
      {"/pkg.tgz", "http://127.0.0.1:9000/dl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTrustedDownloadUrl(c.download, c.service), c.trusted) << c.download << " from " << c.service;
}

// Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as 0. A part that is not
// a number also counts as 0: "1.2-beta" equals "1.0". One lowercase v is stripped, so "V1.2"
// starts with 0.
TEST(CompareVersion, NumericPartsWithLenientParsing) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"v1.2", "1.2.0", 0},   {"1.10", "1.9", 1},     {"1.9", "1.10", -1},  {"1.2-beta", "1.0", 0},
      {" 1.1.10 ", "1.1.10", 0}, {"1.1.10", "1.1.11", -1}, {"2", "1.99.99", 1}, {"1.+2", "1.2", 0},
      {"1.-1", "1.0", -1},    {"", "0.0", 0},         {"V1.2", "1.2", -1},   {"vv1", "0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace keldaro::update
