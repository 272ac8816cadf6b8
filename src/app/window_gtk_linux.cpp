/*
 * Hosts a WebKitGTK view in a GTK window and carries calls between the page and C++. A bound
 * function called in the page posts JSON to the message handler; onScriptMessage hands it to
 * onBindMessage, which runs the C++ function, and answer() evaluates a script that settles the
 * page's promise. Tasks from other threads enter the GTK loop as idle sources, gated by a flag
 * shared with the window. GTK may destroy the window before its Window object goes, so the widget
 * pointers are then nulled and tested before use.
 */
#include "app/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "utils/thread.h"

namespace keldaro::app {
namespace {

// The signal detail, the handler registration and the page's postMessage path must all use this
// one name, or calls from the page never arrive.
constexpr char kBindHandler[] = "keldaroBind";

// GTK calls back into C: nothing may be thrown through it.
template <class F>
void guarded(const char* where, F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    utils::logEscaped(where, std::current_exception());
  }
}

// Invalid UTF-8 becomes the replacement character instead of making dump() throw. Strings come out
// quoted and escaped, so they can be pasted into a script as literals: a"b turns into "a\"b".
std::string jsonText(const nlohmann::json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Defines window[name] in the page: each call posts {id, name, args} and waits for its answer.
std::string bindingScript(const std::string& name) {
  // The table of pending calls is shared by all bindings while seq is counted per binding, so the
  // id starts with the name: the first calls of f and g get f:1:… and g:1:….
  return "(function(){var n=" + jsonText(name) +
         ";var calls=window.__keldaroCalls=window.__keldaroCalls||{};var seq=0;"
         "window[n]=function(){var args=Array.prototype.slice.call(arguments);"
         "return new Promise(function(resolve,reject){var id=n+':'+(++seq)+':'+Math.random();"
         "calls[id]={resolve:resolve,reject:reject};"
         "window.webkit.messageHandlers." + std::string(kBindHandler) +
         ".postMessage(JSON.stringify({id:id,name:n,args:args}));});};})();";
}

}  // namespace

struct Dispatcher::State {
  std::atomic<bool> alive{true};  // cleared on the GUI thread when the window goes
};

namespace {

struct Task {
  // Shared, so the flag can still be read when the task comes up after the window has gone.
  std::shared_ptr<Dispatcher::State> state;
  std::function<void()> fn;
};

gboolean runTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  // Tested again here because the window may have gone between post() and this turn of the loop.
  if (task->state->alive.load()) guarded("window-task", task->fn);
  return G_SOURCE_REMOVE;
}

}  // namespace

void Dispatcher::post(std::function<void()> task) const {
  // Only spares a useless queue entry; the test that decides is in runTask, on the GUI thread.
  if (!state_ || !state_->alive.load()) return;
  // Owned by the idle source from here: freed by its destroy notify, run or not.
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, new Task{state_, std::move(task)},
                  [](gpointer data) { delete static_cast<Task*>(data); });
}

Result<void> initGui() {
  // Unlike gtk_init, this returns false instead of ending the process when the display can't be
  // opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("无法连接图形显示（DISPLAY 未设置或不可用）");
  }
  return {};
}

struct Window::Impl {
  GtkWidget* window = nullptr;  // null once GTK has destroyed it (the user closed it)
  // Borrowed: the window's container keeps the view alive, so it's nulled together with the
  // window.
  WebKitWebView* view = nullptr;
  // An owned reference, held until ~Window, so scripts can still be added after the user has
  // closed the window.
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<Dispatcher::State> dispatch = std::make_shared<Dispatcher::State>();
  std::map<std::string, std::function<std::string(const std::string&)>> bindings;
  bool running = false;
  // Never reset: a terminate() that comes before run() makes run() return without showing the
  // window.
  bool quitRequested = false;

  void onBindMessage(WebKitJavascriptResult* message);
  void answer(const std::string& id, bool ok, const std::string& valueJson);
};

namespace {

// Reached both when the user closes the window and from ~Window, which clears running first so
// that no loop is told to quit.
void onDestroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  if (impl->running) gtk_main_quit();
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  guarded("window-bind", [&] { static_cast<Window::Impl*>(data)->onBindMessage(message); });
}

}  // namespace

void Window::Impl::answer(const std::string& id, bool ok, const std::string& valueJson) {
  // The bound function may itself have led to the window's destruction; the answer then has no
  // page to go to.
  if (!view) return;
  // valueJson is pasted in as script source, so callers must pass JSON text. After a navigation
  // the new document lacks the id, and the script returns without doing anything.
  std::string script = "(function(){var c=window.__keldaroCalls&&window.__keldaroCalls[" + jsonText(id) +
                       "];if(!c)return;delete window.__keldaroCalls[" + jsonText(id) + "];" +
                       (ok ? "c.resolve(" + valueJson + ");" : "c.reject(new Error(" + valueJson + "));") + "})();";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Window::Impl::onBindMessage(WebKitJavascriptResult* message) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  // With exceptions off, bad text gives a discarded value, which is_object() rejects. A missing id
  // or name reads as null through operator[] and fails is_string().
  auto call = nlohmann::json::parse(text, nullptr, false);
  if (!call.is_object() || !call["id"].is_string() || !call["name"].is_string()) return;
  std::string id = call["id"];
  auto found = bindings.find(call["name"].get<std::string>());
  if (found == bindings.end()) {
    answer(id, false, jsonText("no such function"));
    return;
  }
  std::string result;
  try {
    // The function gets the arguments as one JSON text: f("a", 2) arrives as ["a",2], and a
    // message without args as [].
    result = found->second(jsonText(call.value("args", nlohmann::json::array())));
  } catch (const std::exception& e) {
    answer(id, false, jsonText(e.what()));
    return;
  }
  // Only JSON reaches the page's script: anything else would be run as code.
  if (!nlohmann::json::accept(result)) {
    answer(id, false, jsonText("result is not JSON"));
    return;
  }
  answer(id, true, result);
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Window>> Window::create(const WindowOptions& options) {
  auto impl = std::make_unique<Impl>();

  WebKitWebsiteDataManager* data = nullptr;
  if (!options.dataDir.empty() || !options.cacheDir.empty()) {
    std::string dataDir = options.dataDir.string(), cacheDir = options.cacheDir.string();
    data = webkit_website_data_manager_new("base-data-directory", dataDir.empty() ? nullptr : dataDir.c_str(),
                                           "base-cache-directory", cacheDir.empty() ? nullptr : cacheDir.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  if (options.noProxy) webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options.devTools);
  if (options.disableGpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  impl->content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The raw Impl
  // pointer stays valid because moving the unique_ptr into Window doesn't move the object.
  g_signal_connect(impl->content, (std::string("script-message-received::") + kBindHandler).c_str(),
                   G_CALLBACK(onScriptMessage), impl.get());
  webkit_user_content_manager_register_script_message_handler(impl->content, kBindHandler);

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", impl->content, nullptr));
  g_object_unref(settings);
  g_object_unref(context);  // the view holds it

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), options.width, options.height);
  // The new view's reference is floating and the container takes it over, hence no unref for the
  // view here.
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "destroy", G_CALLBACK(onDestroy), impl.get());
  return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::~Window() {
  // The order matters: queued tasks are turned off first, then running is cleared for onDestroy,
  // which still needs impl_ while the widget is destroyed. The signal handlers are disconnected
  // before the manager is released, since another holder could keep it alive past impl_.
  impl_->dispatch->alive.store(false);
  impl_->running = false;
  if (impl_->window) gtk_widget_destroy(impl_->window);
  g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  g_object_unref(impl_->content);
}

void Window::setTitle(const std::string& title) {
  if (impl_->window) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

void Window::setSize(int width, int height) {
  if (!impl_->window) return;
  // The default size serves a window not yet shown, the resize one already on screen.
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), width, height);
  gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void Window::addInitScript(const std::string& script) {
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content, s);
  webkit_user_script_unref(s);
}

void Window::navigate(const std::string& url) {
  if (impl_->view) webkit_web_view_load_uri(impl_->view, url.c_str());
}

void Window::bind(const std::string& name, std::function<std::string(const std::string&)> fn) {
  // Binding a name again replaces the function for pages already loaded too, as the lookup happens
  // at each call.
  impl_->bindings[name] = std::move(fn);
  addInitScript(bindingScript(name));
}

void Window::eval(const std::string& script) {
  if (impl_->view) webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Window::present() {
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}

void Window::run() {
  if (!impl_->window || impl_->quitRequested) return;
  gtk_widget_show_all(impl_->window);
  impl_->running = true;
  gtk_main();
  // Once the loop has ended, a later destroy or terminate() must not call gtk_main_quit() again.
  impl_->running = false;
}

void Window::terminate() {
  impl_->quitRequested = true;
  if (impl_->running) gtk_main_quit();
}

Dispatcher Window::dispatcher() const { return Dispatcher(impl_->dispatch); }

}  // namespace keldaro::app
