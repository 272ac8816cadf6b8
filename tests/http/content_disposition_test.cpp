/*
 * Checks the Content-Disposition value built for file names with spaces, quotes, control
 * characters and non-ASCII letters.
 */
#include "http/content_disposition.h"

#include <gtest/gtest.h>

namespace keldaro::http {
namespace {

// In the bare name each control character becomes _, so CR LF gives two and cannot begin a new
// header line. The second form writes bytes other than letters, digits and the marks in the last
// case as %XX: a space becomes %20.
TEST(AttachmentDisposition, BareNameThenTheEncodedForm) {
  struct Case {
    const char* name;
    const char* header;
  };
  const Case cases[] = {
      {"a.txt", "attachment; filename=a.txt; filename*=UTF-8''a.txt"},
      {"报告.pdf", "attachment; filename=报告.pdf; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"},
      {"my file (1).tar.gz", "attachment; filename=my file (1).tar.gz; filename*=UTF-8''my%20file%20%281%29.tar.gz"},
      {"a\r\nX-Evil: 1", "attachment; filename=a__X-Evil: 1; filename*=UTF-8''a%0D%0AX-Evil%3A%201"},
      {"tab\tdel\x7f", "attachment; filename=tab_del_; filename*=UTF-8''tab%09del%7F"},
      {"q\"';%.txt", "attachment; filename=q\"';%.txt; filename*=UTF-8''q%22%27%3B%25.txt"},
      {"keep!#$&+-.^_`|~", "attachment; filename=keep!#$&+-.^_`|~; filename*=UTF-8''keep!#$&+-.^_`|~"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.header) << c.name;
}

}  // namespace
}  // namespace keldaro::http
