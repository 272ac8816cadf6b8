/*
 * Lets a thread block in pickLocalFiles while a native dialog runs on the GUI thread. The two
 * sides meet in a shared Call: the picker waits on its condition variable, and the dialog's
 * response, detach() or the end of the Pending object supplies the answer, the first one winning.
 * Pending travels with the posted task and then with the signal's closure, so losing either one
 * still wakes the caller.
 */
#include "app/file_picker.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <exception>

#include <spdlog/spdlog.h>

namespace keldaro::app {

// One pick: its answer, set once, by the dialog or by whatever ends the pick first.
struct GtkFilePicker::Call {
  std::mutex mu;  // guards answer; a leaf lock
  std::condition_variable done;
  std::optional<Result<std::vector<std::string>>> answer;

  void finish(Result<std::vector<std::string>> result) {
    {
      std::lock_guard lock(mu);
      // Later answers are dropped: after detach() has ended a pick, a file chosen in its still
      // open dialog changes nothing.
      if (answer) return;
      answer = std::move(result);
    }
    done.notify_all();
  }
};

namespace {

constexpr char kTitle[] = "选择要上传的文件";

// Goes with the dialog's task: when the task is dropped unrun (the window went), or the dialog
// never answers, its end ends the pick.
struct Pending {
  explicit Pending(std::shared_ptr<GtkFilePicker::Call> c) : call(std::move(c)) {}
  // Has no effect when onResponse has already answered.
  ~Pending() { call->finish(std::unexpected(transfer::errFilePickUnsupported())); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  std::shared_ptr<GtkFilePicker::Call> call;
};
using PendingRef = std::shared_ptr<Pending>;

std::vector<std::string> chosenFiles(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* at = names; at; at = at->next) {
    auto* name = static_cast<char*>(at->data);
    if (name && name[0] == '/') paths.emplace_back(name);
    g_free(name);
  }
  g_slist_free(names);
  return paths;
}

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  const PendingRef& pending = *static_cast<PendingRef*>(data);
  try {
    std::vector<std::string> paths;
    // Any other response leaves `paths` empty and so counts as cancelled, as does an accepted
    // choice with no absolute path.
    if (response == GTK_RESPONSE_ACCEPT) paths = chosenFiles(GTK_FILE_CHOOSER(dialog));
    if (paths.empty()) {
      pending->call->finish(std::unexpected(transfer::errFilePickCancelled()));
    } else {
      pending->call->finish(std::move(paths));
    }
  } catch (const std::exception& e) {
    spdlog::error("[GUI] file picker: {}", e.what());
    pending->call->finish(std::unexpected(Error(e.what())));
  } catch (...) {
    spdlog::error("[GUI] file picker: unknown failure");
    pending->call->finish(std::unexpected(Error("unknown failure")));
  }
  // Frees `pending` through the signal's destroy notify, then the dialog.
  g_object_unref(dialog);
}

// On the GUI thread.
void showDialog(const PendingRef& pending) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(kTitle, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // The signal keeps the pick's Pending alive from here until the dialog goes.
  g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse), new PendingRef(pending),
                        [](gpointer data, GClosure*) { delete static_cast<PendingRef*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

GtkFilePicker::~GtkFilePicker() { detach(); }

void GtkFilePicker::attach(Dispatcher dispatcher) {
  std::lock_guard lock(mu_);
  dispatcher_ = std::move(dispatcher);
}

void GtkFilePicker::detach() {
  std::vector<std::shared_ptr<Call>> waiting;
  {
    std::lock_guard lock(mu_);
    dispatcher_.reset();
    // Taken out under the lock but finished after it, so mu_ is not held while a Call's own mutex
    // is locked.
    waiting.swap(waiting_);
  }
  for (auto& call : waiting) call->finish(std::unexpected(transfer::errFilePickUnsupported()));
}

Result<std::vector<std::string>> GtkFilePicker::pickLocalFiles() {
  auto call = std::make_shared<Call>();
  std::optional<Dispatcher> dispatcher;
  {
    std::lock_guard lock(mu_);
    if (!dispatcher_) return std::unexpected(transfer::errFilePickUnsupported());
    dispatcher = dispatcher_;
    // Registered under the same lock as the dispatcher check, so a detach() either finds this call
    // or has already made the pick return.
    waiting_.push_back(call);
  }
  {
    // The inner scope drops this reference after posting; held through the wait, it would keep a
    // dropped task from ending the pick before the deadline.
    auto pending = std::make_shared<Pending>(call);
    dispatcher->post([pending] { showDialog(pending); });
  }
  Result<std::vector<std::string>> answer = std::unexpected(Error("等待文件选择超时", ErrorKind::Timeout));
  {
    std::unique_lock lock(call->mu);
    if (call->done.wait_for(lock, kPickDeadline, [&] { return call->answer.has_value(); })) answer = *call->answer;
  }
  std::lock_guard lock(mu_);
  // After detach() the list no longer holds the call and this erases nothing.
  std::erase(waiting_, call);
  return answer;
}

}  // namespace keldaro::app
