// The open-file dialog over a real window on an Xvfb display of its own, driven as a user would
// with xdotool. GTK connects to one display per process, so the tests here share one Xvfb.
#include "app/file_picker.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/suite_setup.h"
#include "support/xvfb.h"

namespace keldaro::app {
namespace {

class FilePickerOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    problem_ = test::collectFailures([] {
      display_ = new test::Xvfb;
      home_ = new test::TempDir;
      if (!display_->ok()) return;
      ::setenv("DISPLAY", display_->display().c_str(), 1);
      // The dialog records the files it opened: in this run's folder, not the account's.
      ::setenv("XDG_DATA_HOME", home_->path().c_str(), 1);
      auto gui = initGui();
      guiError_ = gui ? "" : gui.error().message();
    });
  }
  static void TearDownTestSuite() {
    delete display_;
    delete home_;
    display_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(problem_, "") << "setting up the display failed";
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    ASSERT_TRUE(guiError_.empty()) << guiError_;
    auto created = Window::create({.title = "picker test", .width = 320, .height = 240});
    ASSERT_TRUE(created) << created.error().message();
    window_ = std::move(*created);
  }

  static inline std::string problem_;
  static test::Xvfb* display_;
  static test::TempDir* home_;
  static std::string guiError_;
  std::unique_ptr<Window> window_;
};

test::Xvfb* FilePickerOnDisplay::display_ = nullptr;
test::TempDir* FilePickerOnDisplay::home_ = nullptr;
std::string FilePickerOnDisplay::guiError_;

TEST_F(FilePickerOnDisplay, APickWithoutAWindowIsUnsupportedAndDetachEndsAWaitingOne) {
  GtkFilePicker picker;
  auto none = picker.pickLocalFiles();
  ASSERT_FALSE(none);
  EXPECT_TRUE(transfer::isFilePickUnsupported(none.error()));

  // The loop never runs here, so the dialog is never shown: only detach can end the pick.
  picker.attach(window_->dispatcher());
  auto waiting = std::async(std::launch::async, [&] { return picker.pickLocalFiles(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  picker.detach();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(transfer::isFilePickUnsupported(ended.error()));
  // The dialog's task is still queued: the window goes first, so it is dropped, never shown.
  window_.reset();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

TEST_F(FilePickerOnDisplay, APathTypedIntoTheDialogIsWhatThePickReturns) {
  test::TempDir dir;
  const auto file = dir.write("picked file.txt", "x");
  GtkFilePicker picker;
  picker.attach(window_->dispatcher());
  Dispatcher dispatcher = window_->dispatcher();
  Window* window = window_.get();

  std::promise<Result<std::vector<std::string>>> picked;
  std::atomic<bool> pickDone = false;
  std::jthread user([&] {
    auto result = picker.pickLocalFiles();
    picked.set_value(result);
    pickDone = true;
    dispatcher.post([window] { window->terminate(); });
  });
  std::string driven;
  std::jthread driver([&] {
    std::optional<unsigned long> dialog;
    test::waitUntil([&] { return (dialog = display_->findWindow("选择要上传的文件")) && display_->isViewable(*dialog); },
                    std::chrono::seconds(15));
    if (!dialog) {
      driven = "the dialog never appeared";
    } else {
      const std::string id = std::to_string(*dialog);
      // Keys typed before the dialog holds the focus go to widgets not yet realised.
      bool focused = test::waitUntil(
          [&]() -> bool {
            (void)display_->xdotool({"windowfocus", id});  // no --sync: it waits without a deadline
            auto now = display_->xdotool({"getwindowfocus"});
            return now && now->find(id) != std::string::npos;
          },
          std::chrono::seconds(10));
      if (!focused) {
        driven = "the dialog never took the focus";
      } else {
        // On a loaded machine keys typed while the chooser is still settling get lost: a path
        // that did not take is typed again into the location field, all of it replaced.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int attempt = 0; attempt < 3 && driven.empty() && !pickDone; ++attempt) {
          if (attempt > 0 && (!display_->xdotool({"key", "ctrl+l"}) || !display_->xdotool({"key", "ctrl+a"}))) {
            driven = "xdotool failed";
          } else if (!display_->xdotool({"type", "--delay", "50", file.string()}) ||  // "/" opens the location
                     !display_->xdotool({"key", "Return"})) {
            driven = "xdotool failed";
          } else {
            test::waitUntil([&] { return pickDone.load(); }, std::chrono::seconds(8));
          }
        }
        if (driven.empty() && !pickDone) driven = "the dialog did not answer the typed path";
      }
    }
    // A path that arrived mangled (keys lost on a loaded machine) makes the chooser show a modal
    // message of its own, whose loop nothing else ends: Escape closes it and then the chooser.
    for (int i = 0; i < 5 && !pickDone; ++i) {
      (void)display_->xdotool({"key", "Escape"});
      test::waitUntil([&] { return pickDone.load(); }, std::chrono::milliseconds(400));
    }
    // Whatever happened, the pick ends: detach answers it when the dialog did not.
    if (!driven.empty()) picker.detach();
  });
  window_->run();
  driver.join();
  user.join();
  ASSERT_TRUE(driven.empty()) << driven;
  auto result = picked.get_future().get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, std::vector<std::string>{file.string()});
}

}  // namespace
}  // namespace keldaro::app
