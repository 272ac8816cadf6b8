// The main window's title and opening size, from what the settings store saved.
#include "app/main_window.h"

#include <gtest/gtest.h>

namespace keldaro::app {
namespace {

TEST(MainWindow, OpeningSizeFromTheSavedOne) {
  struct Case {
    int savedWidth, savedHeight;
    WindowDimensions expected;
  } cases[] = {
      {0, 0, {1200, 800}},       // never saved
      {500, 300, {640, 480}},    // below the minimum
      {1600, 0, {1200, 800}},    // one side missing: the default, not half of it
      {-5, 900, {1200, 800}},
      {1600, 1000, {1600, 1000}},
      {700, 200, {700, 480}},    // each side raised on its own
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mainWindowSize(c.savedWidth, c.savedHeight), c.expected) << c.savedWidth << "x" << c.savedHeight;
  }
}

TEST(MainWindow, TitleStartsWithTheHeadASecondStartLooksFor) {
  std::string title = mainWindowTitle(9962, 3000);
  EXPECT_EQ(title, "Keldaro 连接平台 - [API: 9962 | Web: 3000]");
  EXPECT_TRUE(title.starts_with(kMainWindowTitleHead));
  EXPECT_EQ(getFrontendURL(3000), "http://localhost:3000");
}

}  // namespace
}  // namespace keldaro::app
