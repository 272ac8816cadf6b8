#include "utils/result.h"

#include <gtest/gtest.h>

#include <vector>

namespace keldaro {
namespace {

// is() answers for the outermost kind alone: a wrapper inherits its cause's kind, and a re-kinded
// error never also answers for the kind it had.
TEST(ErrorIs, OutermostKindDecides) {
  const Error timeout("ssh: open timed out", ErrorKind::Timeout);
  struct Case {
    const char* name;
    Error error;
    ErrorKind yes;
    std::vector<ErrorKind> no;
  };
  const Case cases[] = {
      {"plain", timeout, ErrorKind::Timeout, {ErrorKind::Failed, ErrorKind::ConnectionGone}},
      {"wrapped keeps the kind", Error(timeout).wrap("打开失败: "), ErrorKind::Timeout, {ErrorKind::Failed}},
      {"around keeps the kind", Error::around("外层", Error(timeout).wrap("中层: ")), ErrorKind::Timeout,
       {ErrorKind::Failed}},
      {"re-kinded answers only for the new kind",
       Error::around("SSH 连接已断开: x", timeout).withKind(ErrorKind::ConnectionGone), ErrorKind::ConnectionGone,
       {ErrorKind::Timeout}},
      {"wrapping a re-kinded error keeps the new kind",
       Error::around("x", timeout).withKind(ErrorKind::ChannelRefused).wrap("y: "), ErrorKind::ChannelRefused,
       {ErrorKind::Timeout}},
      {"re-kinded to generic hides the cause's kind", Error::around("x", timeout).withKind(ErrorKind::Failed),
       ErrorKind::Failed, {ErrorKind::Timeout}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.error.is(c.yes));
    EXPECT_EQ(c.error.kind(), c.yes);
    for (ErrorKind k : c.no) EXPECT_FALSE(c.error.is(k)) << static_cast<int>(k);
    // The history stays reachable for messages.
    const Error* root = &c.error;
    while (root->cause()) root = root->cause();
    EXPECT_EQ(root->message(), timeout.message());
  }
}

}  // namespace
}  // namespace keldaro
