#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldaro::http {
namespace {

TEST(HasToken, ReadsCommaListsOfBareTokens) {
  struct Case {
    std::vector<std::string> values;  // one Connection field each
    bool holdsUpgrade;
  } cases[] = {
      {{"upgrade"}, true},
      {{"Upgrade"}, true},
      {{"UPGRADE"}, true},
      {{"keep-alive, Upgrade"}, true},
      {{"keep-alive,upgrade"}, true},
      {{" \tupgrade\t "}, true},
      {{"upgrade , keep-alive"}, true},
      {{"upgrade,"}, true},
      {{"upgrade,,"}, true},
      {{"keep-alive", "upgrade"}, true},  // every field counts, not only the first
      {{"", "upgrade"}, true},
      {{}, false},
      {{""}, false},
      {{"upgraded"}, false},
      {{"up grade"}, false},
      {{"keep-alive"}, false},
      {{"\"upgrade\""}, false},
      {{"upgrade;q=1"}, false},
      {{"upgrade\v"}, false},  // OWS is space and tab only
      // Whatever is not a bare token ends the value; nothing after it counts.
      {{", upgrade"}, false},
      {{"keep-alive, , upgrade"}, false},
      {{"foo bar, upgrade"}, false},
      {{"\"a,b\", upgrade"}, false},
      {{"a;x, upgrade"}, false},
      {{"k\xC3\xA9, upgrade"}, false},
  };
  for (const auto& c : cases) {
    Headers headers;
    std::string label;
    for (const auto& v : c.values) {
      headers.add("Connection", v);
      label += "[" + v + "]";
    }
    headers.add("Upgrade", "upgrade");  // another field holding the token never counts
    EXPECT_EQ(hasToken(headers, "Connection", "upgrade"), c.holdsUpgrade) << label;
    EXPECT_EQ(hasToken(headers, "connection", "UPGRADE"), c.holdsUpgrade) << label << " (other case)";
  }
}

}  // namespace
}  // namespace keldaro::http
