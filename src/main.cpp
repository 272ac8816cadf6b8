// The entry of Keldaro: flags, single instance, configuration, ports, log, then serving headless
// or behind the window, and one clean-up path for every way out.
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/file_picker.h"
#include "app/http_wait.h"
#include "app/main_window.h"
#include "app/malloc_tuning.h"
#include "app/process_log.h"
#include "app/single_instance.h"
#include "app/web_cache.h"
#include "app/web_runtime.h"
#include "app/window.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/config_service.h"
#include "config/ports.h"
#include "config/runtime_state.h"
#include "server/server.h"
#include "utils/flags.h"
#include "utils/random_id.h"
#include "utils/thread.h"
#include "utils/time_text.h"
#include "utils/unique_fd.h"

namespace fs = std::filesystem;
using namespace keldaro;

namespace {

constexpr const char* kVersion = KELDARO_VERSION;
constexpr const char* kWindowTitleHead = app::kMainWindowTitleHead;
constexpr auto kCleanupTimeout = std::chrono::seconds(8);

using StatusCallback = std::function<void(bool ok, const std::string& message)>;

// Set once by run() before any other thread exists; read-only afterwards.
std::shared_ptr<config::ConfigService> appConfig;

// Guards serverInstance. Held while the server is created and while it is closed, so a second
// clean-up waits for the first instead of ending the process under it; never while serving.
std::mutex serverMu;
std::shared_ptr<server::Server> serverInstance;

// Asks the main thread to leave serving; a value already waiting makes a second send a no-op.
std::mutex quitMu;
std::condition_variable quitCv;
bool quitRequested = false;

void sendQuit() {
  std::lock_guard lock(quitMu);
  quitRequested = true;
  quitCv.notify_all();
}

void waitQuit() {
  std::unique_lock lock(quitMu);
  quitCv.wait(lock, [] { return quitRequested; });
}

[[noreturn]] void exitProcess(int status) {
  app::flushLog();
  // Other threads may still run: skip the static destructors they could be using.
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
  spdlog::critical("{}", message);
  exitProcess(1);
}

// The server's open-file dialog: over the window in window mode; null (none) headless.
void startServer(const StatusCallback& report, std::shared_ptr<transfer::FilePicker> picker = nullptr) {
  std::shared_ptr<server::Server> created;
  std::string address;
  {
    std::unique_lock lock(serverMu);
    if (serverInstance) return;
    const config::Config cfg = appConfig->snapshot();
    int port = cfg.server.port;
    if (auto free = config::checkPortAvailable(port); !free) {
      lock.unlock();
      report(false, fmt::format("API 端口 {} 被占用: {}", port, free.error().message()));
      return;
    }
    created = server::Server::New(appConfig, {.filePicker = std::move(picker)});
    serverInstance = created;
    std::string host = cfg.server.host.empty() ? "127.0.0.1" : cfg.server.host;
    address = fmt::format("{}:{}", host, port);
  }
  report(true, fmt::format("服务运行中: API:{}, Web:{}", created->config().server.port, created->config().server.webPort));
  auto served = created->Start(address);
  if (!served && !served.error().is(ErrorKind::Closed)) {
    report(false, fmt::format("启动失败: {}", served.error().message()));
    std::lock_guard lock(serverMu);
    if (serverInstance == created) serverInstance.reset();
  }
}

void stopServer() {
  std::lock_guard lock(serverMu);
  if (!serverInstance) return;
  if (auto closed = serverInstance->Close(); !closed) {
    spdlog::info("Server close error: {}", closed.error().message());
  }
  serverInstance.reset();
}

void cleanup() {
  spdlog::info("[System] 正在执行清理操作...");
  stopServer();
  spdlog::info("[System] 清理完成");
}

void onCleanupAlarm(int) {
  static constexpr char kText[] = "[System] 清理超时，强制退出进程\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  std::_Exit(0);
}

// Ends the process if clean-up has not finished in time; the thread dies with the process. When
// no thread can be made (which is when clean-up is most likely to hang), an alarm does the job.
void armCleanupTimer() {
  static std::once_flag armed;
  std::call_once(armed, [] {
    auto timer = utils::startThread("cleanup-timer", [] {
      std::this_thread::sleep_for(kCleanupTimeout);
      spdlog::info("[System] 清理超时，强制退出进程");
      exitProcess(0);
    });
    if (timer) {
      timer->detach();  // deliberately never joined: its only job is to end the process
      return;
    }
    ::signal(SIGALRM, onCleanupAlarm);
    ::alarm(static_cast<unsigned>(kCleanupTimeout.count()));
  });
}

// Clean-up that cannot be kept from ending the process by what goes wrong inside it.
[[noreturn]] void cleanupAndExit() {
  try {
    cleanup();
  } catch (...) {
    utils::logEscaped("cleanup", std::current_exception());
  }
  exitProcess(0);
}

void cleanUpdateTemp() {
  std::error_code ec;
  if (!fs::exists("update_temp", ec)) return;
  fs::remove_all("update_temp", ec);
  if (ec) {
    spdlog::info("清理更新临时目录失败: {}", ec.message());
  } else {
    spdlog::info("已清理更新临时目录");
  }
}

// The window phase, on the main thread: the server serves from `serverTask` (left running for
// the clean-up path to stop) while the window's loop runs here until the user closes it.
// Returns the exit status when the process must end before a window could be shown.
std::optional<int> runGUI(const StatusCallback& report, app::InstanceLock* instance, std::optional<std::jthread>& serverTask) {
  if (auto gui = app::initGui(); !gui) {
    spdlog::error("[GUI] {}，窗口模式无法启动；无图形环境时请用 -headless 运行", gui.error().message());
    return 1;
  }
  {
    auto runtime = app::makeLinkedWebRuntime();
    auto ui = app::makeGtkRuntimeInstallUi();
    if (auto exit = app::checkAndInstallWebRuntime(*runtime, *ui)) return *exit;
  }
  const config::Config cfg = appConfig->snapshot();
  const int apiPort = cfg.server.port;
  const int pagePort = cfg.server.webPort;
  std::fputs(app::asciiBanner(apiPort, pagePort, cfg.server.mode, cfg.isDisableGPU()).c_str(), stdout);
  std::fflush(stdout);

  // Given to the server now; it shows dialogs once the window below exists.
  auto picker = std::make_shared<app::GtkFilePicker>();
  auto task = utils::startThread<std::jthread>("server", [report, picker] { startServer(report, picker); });
  if (task) {
    serverTask = std::move(*task);
  } else {
    report(false, fmt::format("启动失败: {}", task.error().message()));
  }

  using namespace std::chrono_literals;
  if (!app::waitForHTTP(fmt::format("http://127.0.0.1:{}/api/v1/settings", apiPort), 5s)) {
    spdlog::info("[启动] API 服务在限定时间内未就绪: {}", apiPort);
  }
  if (cfg.isDebug() && !app::waitForFrontend(fmt::format("http://127.0.0.1:{}", pagePort), 10s)) {
    spdlog::info("[启动] Vite 前端在限定时间内未就绪: {}，请确认已在 web 目录运行 npm run dev", pagePort);
  }

  // The engine's settings stand in for its command-line switches: no system proxy between the
  // window and the loopback API, and no GPU when asked (remote desktops).
  if (cfg.isDisableGPU()) {
    spdlog::info("[WebView2] 已禁用 GPU 加速 (RDP 优化模式) + 已禁用系统代理");
  } else {
    spdlog::info("[WebView2] GPU 加速已启用 + 已禁用系统代理");
  }

  storage::WindowSize saved;
  {
    std::lock_guard lock(serverMu);
    if (serverInstance) saved = serverInstance->stores().settings.GetMainWindowSize();
  }
  const app::WindowDimensions size = app::mainWindowSize(saved.width, saved.height);
  const std::string title = app::mainWindowTitle(apiPort, pagePort);
  app::WindowOptions options{.title = title, .width = size.width, .height = size.height, .devTools = cfg.isDebug(),
                             .disableGpu = cfg.isDisableGPU(), .noProxy = true};
  if (auto profile = app::webProfileDirs()) {
    options.dataDir = profile->dataDir;
    options.cacheDir = profile->cacheDir;
  }
  auto created = app::Window::create(options);
  if (!created) {
    spdlog::error("[GUI] 创建窗口失败: {}", created.error().message());
    sendQuit();
    return std::nullopt;
  }
  std::unique_ptr<app::Window> window = std::move(*created);
  window->setTitle(title);
  window->setSize(size.width, size.height);
  if (cfg.isShowStatusBar()) window->addInitScript(app::statusOverlayScript(apiPort, pagePort));
  window->addInitScript(app::windowSizeScript(apiPort));

  // A later start asks through the instance socket; the raise runs on the window's thread.
  if (instance) {
    instance->onRaise([dispatcher = window->dispatcher(), shown = window.get(), title](std::string_view head) {
      if (!title.starts_with(head)) return;
      // Runs only while the window lives: the dispatcher drops it once the window is gone.
      dispatcher.post([shown] { shown->present(); });
    });
  }
  picker->attach(window->dispatcher());
  window->navigate(app::getFrontendURL(pagePort));
  window->run();

  sendQuit();
  picker->detach();
  if (instance) instance->onRaise(nullptr);
  window.reset();
  return std::nullopt;
}

// Written by onSignal, read by the signal task; process-wide because a signal handler can reach
// nothing else. Without it (pipe2 failed) the signals keep their default action.
int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal"; }

int run(int argc, char** argv, const sigset_t& signals) {
  // 1. Flags.
  utils::FlagSet flags("Keldaro");
  const std::string& configPath = flags.addString("config", "config.yaml", "配置文件路径");
  const bool& debugFlag = flags.addBool("debug", false, "开启调试模式");
  const bool& headless = flags.addBool("headless", false, "无头模式，不启动 GUI 窗口");
  const int64_t& portFlag = flags.addInt("port", 0, "服务器端口", 0, 65535);
  auto parsed = flags.parse(argc - 1, argv + 1);
  if (auto exit = flags.exitFor(parsed)) {
    std::fputs(exit->text.c_str(), stderr);
    return exit->status;
  }

  // 2. One running instance per version; a debug start skips the check.
  std::string mutexName = fmt::format("Keldaro_Single_Instance_Mutex_{}", kVersion);
  static std::unique_ptr<app::InstanceLock> instanceLock;  // held for the life of the process
  if (!debugFlag) {
    auto check = app::checkSingleInstance(mutexName);
    if (!check) {
      spdlog::info("Single instance check failed: {}", check.error().message());
    } else if (check->alreadyRunning) {
      spdlog::info("Keldaro is already running.");
      app::activateWindow(mutexName, kWindowTitleHead);
      return 0;
    } else {
      instanceLock = std::move(check->lock);
    }
  }

  // 3, 4. Configuration.
  auto loaded = config::Load(configPath);
  if (!loaded) spdlog::info("加载配置文件失败: {}, 使用默认配置", loaded.error().message());
  config::Config cfg = loaded ? std::move(*loaded) : config::defaultConfig();
  if (debugFlag) cfg.server.mode = "debug";
  // No token configured: one for this run only, handed to the front end by the login route.
  if (cfg.auth.apiToken.empty()) cfg.auth.apiToken = utils::randomHex(16);

  // 5, 6. Ports.
  int port = portFlag == 0 ? 9961 : static_cast<int>(portFlag);
  fs::path configDir = fs::path(configPath).parent_path();
  fs::path runtimePath = configDir / "runtime.json";
  if (cfg.isDebug()) {
    if (auto free = config::checkPortAvailable(port); !free) {
      fatal(fmt::format("Debug 模式要求 API 端口 {}，但它已被占用: {}\n请释放该端口，或用 -port 指定其它端口（记得同步设置前端 VITE_BACKEND）。",
                        port, free.error().message()));
    }
    cfg.server.port = port;
    auto page = config::findDebugFrontendPort(3000);
    if (!page) fatal(page.error().message());
    cfg.server.webPort = *page;
  } else {
    auto state = config::LoadRuntime(runtimePath);
    app::clearWebCacheOnVersionChange(state ? state->version : "", kVersion, app::webProfileDirs());
    auto chosen = config::resolveReleasePort(port, state);
    if (!chosen) fatal(chosen.error().message());
    cfg.server.port = *chosen;
    cfg.server.webPort = *chosen;
    config::RuntimeState now{.version = kVersion,
                             .port = *chosen,
                             .pid = static_cast<int>(::getpid()),
                             .startedAt = utils::rfc3339NanoLocal(std::chrono::system_clock::now())};
    if (auto saved = config::SaveRuntime(runtimePath, now); !saved) {
      spdlog::info("[运行态] 写入 {} 失败: {}（不影响启动）", runtimePath.string(), saved.error().message());
    }
  }

  // 7, 8. From here the configuration lives in the service the server and its routes share.
  appConfig = std::make_shared<config::ConfigService>(std::move(cfg), configPath);
  const config::Config started = appConfig->snapshot();
  cleanUpdateTemp();

  // 9, 10. The log.
  if (started.isDebug()) {
    app::logToStdout();
  } else {
    app::logToFile("Keldaro.log");
  }
  spdlog::info("Keldaro Starting... Version: {} (Mode: {}, Port: {})", kVersion, started.server.mode, started.server.port);

  // 12. The signal task.
  auto signalTask = utils::startThread("signals", [signals] {
    // The signals stay blocked here too: one sent to the process that every thread of ours
    // blocks waits for the signalfd, one a library's thread took comes through the handler's
    // pipe. No handler runs on our threads, where a sanitizer would hold it back while the
    // thread sits in a read. Non-blocking: a signal the signalfd showed may yet go to a library
    // thread's handler instead.
    utils::UniqueFd pending(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    int sig = 0;
    while (sig == 0) {
      pollfd fds[2] = {{pending.get(), POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        spdlog::error("[System] 等待信号失败: {}", std::strerror(errno));
        return;
      }
      signalfd_siginfo info{};
      if ((fds[0].revents & POLLIN) && ::read(pending.get(), &info, sizeof info) == sizeof info) {
        sig = static_cast<int>(info.ssi_signo);
      }
      unsigned char byte = 0;
      if (sig == 0 && (fds[1].revents & POLLIN) && ::read(signalPipe[0], &byte, 1) == 1) sig = byte;
    }
    spdlog::info("[System] 接收到信号: {}, 准备退出...", signalName(sig));
    armCleanupTimer();  // closing sessions must not be able to hang the process
    sendQuit();
    cleanupAndExit();
  });
  if (signalTask) {
    signalTask->detach();  // ends the process itself; never joined
  } else {
    // Nobody would take them: let the signals end the process the default way.
    spdlog::error("[System] {}", signalTask.error().message());
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }

  StatusCallback report = [](bool ok, const std::string& message) {
    spdlog::info("[Server] 状态: {}, 信息: {}", ok, message);
  };

  // In window mode the server serves here; joined once the clean-up path has stopped it.
  std::optional<std::jthread> serverTask;

  // 11. From here, a failure escaping the main thread's work is logged and ends with status 0.
  try {
    if (headless) {
      spdlog::info("进入无头模式 (Headless Mode)...");
      startServer(report);
      waitQuit();
      cleanup();
    } else if (auto exit = runGUI(report, instanceLock.get(), serverTask)) {
      return *exit;
    }
  } catch (const std::exception& e) {
    spdlog::info("Critical Panic: {}", e.what());
    // The server task may be serving: stop it before it is joined.
    armCleanupTimer();
    cleanup();
    return 0;
  }

  // 15.
  armCleanupTimer();
  cleanup();
  spdlog::info("Application Exited.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  app::keepLargeAllocationsOutOfTheHeap();
  // libssh derives terminal modes from standard input: never depend on how we were started.
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::close(devNull);
  }
  // Libraries start threads of their own before main (the web engine's allocator does), and
  // those never block signals: so a signal is caught by a handler on whichever thread gets it,
  // which only hands it to the signal task through a pipe. Our own threads block them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);

  app::logToStderr();
  exitProcess(run(argc, argv, signals));
}
