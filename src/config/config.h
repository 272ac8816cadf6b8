#pragma once

#include <memory>
#include <optional>
#include <string>

namespace keldaro::config {

// The update service's default addresses: a deployment setting, filled in by Load when the
// file leaves them empty.
inline constexpr char kDefaultUpdateCheckUrl[] = "https://update.keldaro.invalid/update_check.php";
inline constexpr char kDefaultUpdateDownloadUrl[] =
    "https://update.keldaro.invalid/update_download.php";
inline constexpr int kDefaultUpdateTimeout = 10;  // seconds
inline constexpr char kDefaultSecretKey[] = "replace-with-own-passphrase";

// Every member's initialiser is its built-in default, so `Config{}` is defaultConfig(). Load
// does not start from these: a key missing from the file takes the zero value of its type.

struct ServerConfig {
  std::string host = "127.0.0.1";  // empty also means the loopback address
  int port = 9961;
  int webPort = 0;  // the page port; 0: the same as port (and left out of the file)
  std::string mode = "release";
  std::optional<bool> showStatusBar = true;  // unset (written as null) means shown
  bool disableGpu = false;

  bool operator==(const ServerConfig&) const = default;
};

struct WebConfig {  // legacy section
  std::string host;
  int port = 0;

  bool operator==(const WebConfig&) const = default;
};

struct SSHConfig {
  int timeout = 30;  // seconds
  int maxSessions = 100;
  bool keepAlive = true;
  int aliveInterval = 30;  // seconds

  bool operator==(const SSHConfig&) const = default;
};

struct AuthConfig {
  bool enableMfa = false;
  // The passphrase in use: after Load it may come from KELDARO_SECRET_KEY.
  std::string secretKey = kDefaultSecretKey;
  int tokenExpiry = 24;
  // The token in use: the program may generate one at start when the file has none.
  std::string apiToken;

  // What Save writes as secret_key and api_token: the values as read from the file (the
  // defaults when there was no file). Load sets them; Save never writes secretKey or apiToken
  // themselves, so neither the environment's secret nor a token generated at start reaches the
  // file in the clear. Code that means to change the stored secret or token sets these too.
  std::string fileSecretKey = kDefaultSecretKey;
  std::string fileApiToken;

  bool operator==(const AuthConfig&) const = default;
};

struct LogConfig {
  std::string level = "info";
  std::string format = "json";
  std::string output = "stdout";

  bool operator==(const LogConfig&) const = default;
};

struct UpdateConfig {
  bool enabled = true;
  std::string checkUrl = kDefaultUpdateCheckUrl;
  std::string downloadUrl = kDefaultUpdateDownloadUrl;
  int timeout = kDefaultUpdateTimeout;  // seconds

  bool operator==(const UpdateConfig&) const = default;
};

struct TerminalConfig {
  std::string fontFamily = "Cascadia Code, Consolas, 'Courier New', monospace";
  int fontSize = 14;
  std::string fontWeight = "normal";
  double lineHeight = 1.2;
  double letterSpacing = 0;
  std::string cursorStyle = "block";
  bool cursorBlink = true;

  bool operator==(const TerminalConfig&) const = default;
};

// The program's settings, as config.yaml holds them.
struct Config {
  ServerConfig server;
  std::shared_ptr<WebConfig> web;  // absent unless the file has the section; Save drops it
  SSHConfig ssh;
  AuthConfig auth;
  LogConfig log;
  // Always present after Load; null only when a caller clears it (Save then writes null).
  std::shared_ptr<UpdateConfig> update = std::make_shared<UpdateConfig>();
  TerminalConfig terminal;

  // True iff debug mode is selected by the configuration.
  bool isDebug() const { return server.mode == "debug"; }
  // True iff the status bar is shown: unset counts as shown.
  bool isShowStatusBar() const { return server.showStatusBar.value_or(true); }
  bool isDisableGPU() const { return server.disableGpu; }

  // Compares the sections by value, `web` and `update` by what they point at.
  friend bool operator==(const Config& a, const Config& b);
};

// The built-in configuration, used whole when the file cannot be read. It never takes
// KELDARO_SECRET_KEY: only a configuration loaded from a file does.
Config defaultConfig();

}  // namespace keldaro::config
