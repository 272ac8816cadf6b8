#include "server/routes.h"

#include <sys/stat.h>

#include <filesystem>

#include "utils/posix_path.h"

namespace keldaro::server {
namespace {

namespace fs = std::filesystem;

// Chosen once: "./web/dist" unless it is known not to exist.
fs::path frontEndFolder() {
  struct stat st {};
  if (::stat("web/dist", &st) != 0 && errno == ENOENT) return "web";
  return "web/dist";
}

// `rel` (a route's wildcard, "/x/y.js") resolved inside `root`; empty when it names no file there.
fs::path fileInside(const fs::path& root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return {};
  // Cleaning from "/" drops every ".." that would climb out of the folder.
  std::string clean = utils::cleanPath("/" + std::string(rel));
  if (clean == "/") return {};
  fs::path full = root / clean.substr(1);
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) return {};
  return full;
}

void setNoCache(http::Context& ctx) {
  if (!ctx.request().path.starts_with("/api")) {
    auto& h = ctx.responseHeaders();
    h.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    h.set("Pragma", "no-cache");
    h.set("Expires", "0");
  }
  ctx.next();
}

void serveIndex(http::Context& ctx, const fs::path& root) {
  if (ctx.request().path.starts_with("/api")) return;  // the router answers 404
  // As file servers do: ".../index.html" is answered by a redirect to its folder.
  if (ctx.request().path.ends_with("/index.html")) {
    std::string location = "./";
    if (!ctx.request().rawQuery.empty()) location += "?" + ctx.request().rawQuery;
    ctx.responseHeaders().set("Location", location);
    ctx.abortWithStatus(301);
    return;
  }
  ctx.setStatus(200);
  ctx.file(root / "index.html");
}

}  // namespace

bool servesStaticFiles(const config::Config& config) {
  return config.server.mode != "debug" &&
         (config.server.webPort == 0 || config.server.webPort == config.server.port);
}

void setupStaticFiles(http::Router& engine) {
  engine.use(setNoCache);
  const fs::path root = frontEndFolder();

  for (const char* folder : {"assets", "css", "js", "png", "svg", "ico"}) {
    fs::path dir = root / folder;
    auto serveAsset = [dir, root](http::Context& ctx) {
      fs::path file = fileInside(dir, ctx.param("filepath"));
      if (file.empty()) {
        serveIndex(ctx, root);
        return;
      }
      ctx.file(file);
    };
    std::string pattern = std::string("/") + folder + "/*filepath";
    engine.handle("GET", pattern, {serveAsset});
    engine.handle("HEAD", pattern, {serveAsset});
  }
  auto index = [root](http::Context& ctx) { ctx.file(root / "index.html"); };
  auto favicon = [root](http::Context& ctx) { ctx.file(root / "favicon.ico"); };
  for (const char* method : {"GET", "HEAD"}) {
    engine.handle(method, "/", {index});
    engine.handle(method, "/favicon.ico", {favicon});
  }
  engine.noRoute({[root](http::Context& ctx) { serveIndex(ctx, root); }});
}

}  // namespace keldaro::server
