/*
 * Shows modal GTK message boxes and runs a long task on a worker thread under a progress window.
 * The worker never touches a widget: GtkProgressView turns each call into an Update queued on the
 * default main context, and the nested loop in runWithProgress applies it on the GUI thread. When
 * the work returns or throws, a last queued update quits that loop; then the worker is joined,
 * leftovers are drained and the window is destroyed, in that order.
 */
#include "app/dialogs.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "utils/thread.h"

namespace keldaro::app {
namespace {

int runMessageDialog(GtkMessageType type, GtkButtonsType buttons, const std::string& caption, const std::string& text) {
  // The "%s" keeps a percent sign in `text` from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer;
}

// Lives until the last update posted to the GUI thread has run.
struct ProgressWidgets {
  GtkWidget* window = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* bar = nullptr;
  GMainLoop* loop = nullptr;
};

struct Update {
  // Keeps the struct alive but not the GTK widgets it points to, so updates have to run before the
  // window is destroyed.
  std::shared_ptr<ProgressWidgets> widgets;
  std::function<void(ProgressWidgets&)> apply;
};

void postUpdate(std::shared_ptr<ProgressWidgets> widgets, std::function<void(ProgressWidgets&)> apply) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* u = static_cast<Update*>(data);
        // An exception must not unwind through GLib's C frames.
        try {
          u->apply(*u->widgets);
        } catch (...) {
          utils::logEscaped("progress-window", std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      new Update{std::move(widgets), std::move(apply)}, [](gpointer data) { delete static_cast<Update*>(data); });
}

class GtkProgressView : public ProgressView {
 public:
  explicit GtkProgressView(std::shared_ptr<ProgressWidgets> widgets) : widgets_(std::move(widgets)) {}
  void setText(const std::string& text) override {
    // Copies the text, since the caller's string may be gone when the update runs.
    postUpdate(widgets_, [text](ProgressWidgets& w) { gtk_label_set_text(GTK_LABEL(w.label), text.c_str()); });
  }
  void setPercent(int percent) override {
    // 42 gives 0.42, 130 gives 1.0 and -5 gives 0.0.
    double fraction = std::clamp(percent, 0, 100) / 100.0;
    postUpdate(widgets_, [fraction](ProgressWidgets& w) { gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar), fraction); });
  }

 private:
  std::shared_ptr<ProgressWidgets> widgets_;
};

}  // namespace

void showErrorBox(const std::string& caption, const std::string& text) {
  runMessageDialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, caption, text);
}

bool askYesNo(const std::string& caption, const std::string& text) {
  // Closing the box without a button gives another response, so it counts as No.
  return runMessageDialog(GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, caption, text) == GTK_RESPONSE_YES;
}

void runWithProgress(const std::string& title, const std::string& text, const std::function<void(ProgressView&)>& work) {
  auto widgets = std::make_shared<ProgressWidgets>();
  widgets->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(widgets->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(widgets->window), 400, 150);
  gtk_window_set_resizable(GTK_WINDOW(widgets->window), FALSE);
  // The work cannot be abandoned half-way, so closing waits for it: refuse the close button.
  g_signal_connect(widgets->window, "delete-event", G_CALLBACK(gtk_true), nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 20);
  widgets->label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(widgets->label), 0);
  widgets->bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), widgets->label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), widgets->bar, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(widgets->window), box);
  gtk_widget_show_all(widgets->window);
  widgets->loop = g_main_loop_new(nullptr, FALSE);

  GtkProgressView view(widgets);
  // Quitting goes through the queue because a direct g_main_loop_quit before g_main_loop_run has
  // started would be lost; it also runs after the updates posted earlier.
  auto done = [widgets] { postUpdate(widgets, [](ProgressWidgets& w) { g_main_loop_quit(w.loop); }); };
  auto worker = utils::startThread<std::jthread>("progress-work", [&work, &view, done] {
    try {
      work(view);
    } catch (...) {
      // Without this the loop below would never end after an exception.
      done();
      throw;  // logged by the thread's guard
    }
    done();
  });
  if (worker) {
    g_main_loop_run(widgets->loop);
  } else {
    spdlog::error("[GUI] {}", worker.error().message());
    work(view);
  }
  // The loop can quit while the worker is still returning, and the worker holds `work` and `view`
  // by reference.
  if (worker) worker->join();
  // Apply what is still queued while the widgets exist; nothing is posted after this.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  gtk_widget_destroy(widgets->window);
  // The caller may not run the loop for a while: let the window go from the screen now.
  gdk_display_flush(gdk_display_get_default());
  g_main_loop_unref(widgets->loop);
}

}  // namespace keldaro::app
