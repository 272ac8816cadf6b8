#pragma once

#include <memory>
#include <optional>
#include <string>

namespace keldaro::config {

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 9961;
  int webPort = 0;  // the page port; 0: the same as port
  std::string mode = "release";
  std::optional<bool> showStatusBar = true;  // unset means shown
  bool disableGpu = false;
};

struct WebConfig {  // legacy section
  std::string host;
  int port = 0;
};

struct SSHConfig {
  int timeout = 30;  // seconds
  int maxSessions = 100;
  bool keepAlive = true;
  int aliveInterval = 30;  // seconds
};

struct AuthConfig {
  bool enableMfa = false;
  std::string secretKey = "replace-with-own-passphrase";
  int tokenExpiry = 24;
  std::string apiToken;
};

struct LogConfig {
  std::string level = "info";
  std::string format = "json";
  std::string output = "stdout";
};

struct UpdateConfig {
  bool enabled = true;
  std::string checkUrl = "https://update.keldaro.invalid/update_check.php";
  std::string downloadUrl = "https://update.keldaro.invalid/update_download.php";
  int timeout = 10;  // seconds
};

struct TerminalConfig {
  std::string fontFamily = "Cascadia Code, Consolas, 'Courier New', monospace";
  int fontSize = 14;
  std::string fontWeight = "normal";
  double lineHeight = 1.2;
  double letterSpacing = 0;
  std::string cursorStyle = "block";
  bool cursorBlink = true;
};

// The program's settings, as config.yaml holds them.
struct Config {
  ServerConfig server;
  std::shared_ptr<WebConfig> web;        // absent unless the file has the section
  SSHConfig ssh;
  AuthConfig auth;
  LogConfig log;
  std::shared_ptr<UpdateConfig> update = std::make_shared<UpdateConfig>();
  TerminalConfig terminal;

  // True iff debug mode is selected by the configuration.
  bool isDebug() const { return server.mode == "debug"; }
  bool isShowStatusBar() const { return server.showStatusBar.value_or(true); }
  bool isDisableGPU() const { return server.disableGpu; }
};

// The built-in configuration, used whole when the file cannot be read.
Config defaultConfig();

}  // namespace keldaro::config
