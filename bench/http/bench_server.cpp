// The API server with one small JSON route, for wrk. Usage: bench_http_server PORT LOGFILE
#include <csignal>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "config/config_service.h"
#include "server/server.h"

using namespace keldaro;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // The request log goes to a file, as in release mode.
  auto logger = spdlog::basic_logger_mt("bench", argv[2]);
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  spdlog::set_default_logger(logger);
  auto cfg = config::defaultConfig();
  cfg.server.mode = "debug";  // no static front end
  auto server = server::Server::New(std::make_shared<config::ConfigService>(std::move(cfg), "config.yaml"));
  server->engine().get("/api/v1/system/runtime", [](http::Context& ctx) {
    ctx.json(200, nlohmann::ordered_json{{"version", "1.0.0"}, {"api_port", 9961}, {"web_port", 9961}, {"mode", "release"}});
  });
  auto r = server->Start(std::string("127.0.0.1:") + argv[1]);
  return r || r.error().is(ErrorKind::Closed) ? 0 : 1;
}
