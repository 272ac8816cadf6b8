#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace keldaro::http {

// How a route is registered.
struct RouteOptions {
  // The route promises that its whole chain, the global middleware included, neither blocks nor
  // waits: no SSH, no child process, no network, no lock held across any of those, and a small
  // answer. The server may then run it on the I/O thread that read the request
  // (HttpServerOptions::quickRequest) instead of handing it to a worker.
  bool quick = false;
};

// Routes requests to handler chains.
//
// Patterns are made of static segments, ":name" (one segment) and, last, "*name" (the rest of the
// path with its leading "/"). Static segments win over parameters, parameters over wildcards.
// Paths match on the decoded path. A path that misses only by a trailing slash is redirected
// (301 for GET, 307 otherwise, query kept) without running any middleware; a method a path does
// not have counts as no match (no 405, no implicit HEAD). Unmatched requests run the global
// middleware and then the NoRoute handlers with status 404 preset; when nothing wrote an answer,
// "404 page not found" is sent as plain text.
//
// Middleware added with use() applies to routes registered after it and to NoRoute, so the order
// of registration is part of the behaviour. Build the router before serving; afterwards it is only
// read and may be shared by every request thread.
class Router {
 public:
  class Group {
   public:
    Group group(std::string_view prefix, HandlerChain middleware = {}) const;
    void handle(std::string_view method, std::string_view path, HandlerChain chain, RouteOptions options = {}) const;
    void get(std::string_view path, Handler h) const { handle("GET", path, {std::move(h)}); }
    void post(std::string_view path, Handler h) const { handle("POST", path, {std::move(h)}); }
    void put(std::string_view path, Handler h) const { handle("PUT", path, {std::move(h)}); }
    void del(std::string_view path, Handler h) const { handle("DELETE", path, {std::move(h)}); }
    void options(std::string_view path, Handler h) const { handle("OPTIONS", path, {std::move(h)}); }
    // Every common method.
    void any(std::string_view path, Handler h) const;
    const std::string& prefix() const { return prefix_; }

   private:
    friend class Router;
    Group(Router* router, std::string prefix, HandlerChain middleware)
        : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
    Router* router_;
    std::string prefix_;
    HandlerChain middleware_;
  };

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware, for routes registered from now on and for NoRoute.
  void use(Handler middleware);
  void noRoute(HandlerChain handlers);
  Group root() const;
  Group group(std::string_view prefix, HandlerChain middleware = {}) const { return root().group(prefix, std::move(middleware)); }
  void handle(std::string_view method, std::string_view path, HandlerChain chain, RouteOptions options = {}) {
    root().handle(method, path, std::move(chain), options);
  }
  void get(std::string_view path, Handler h) { root().get(path, std::move(h)); }
  void post(std::string_view path, Handler h) { root().post(path, std::move(h)); }

  // Logs each route as it is registered (debug mode).
  void setDebugLog(bool on) { debugLog_ = on; }

  // Serves one request on the calling thread.
  void serve(Context& ctx) const;
  // True iff `method` and the decoded `path` reach a route registered as quick. A path that only
  // redirects, or reaches no route, is not quick.
  bool isQuick(std::string_view method, std::string_view path) const;

  struct RouteInfo {
    std::string method;
    std::string path;
    std::size_t handlers;
  };
  // Every registered route in registration order.
  const std::vector<RouteInfo>& routes() const { return routes_; }

 private:
  struct Tree;
  void add(std::string_view method, const std::string& path, HandlerChain chain, RouteOptions options);

  std::unique_ptr<Tree> tree_;
  HandlerChain global_;
  HandlerChain noRouteHandlers_;
  std::shared_ptr<const HandlerChain> noRouteChain_;
  std::vector<RouteInfo> routes_;
  bool debugLog_ = false;
};

}  // namespace keldaro::http
