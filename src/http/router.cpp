/*
 * Registers handler chains in one tree of path segments per HTTP method and serves requests by
 * walking that tree. Groups put their prefix and middleware in front of a route before it is
 * added, so a stored chain is complete and nothing is assembled while serving. A lookup fills a
 * local match, which serving hands to the context before running the chain. When nothing matches,
 * the path is tried with its trailing slash toggled, and after that the prebuilt fallback chain
 * runs.
 */
#include "http/router.h"

#include <map>

#include <spdlog/spdlog.h>

namespace keldaro::http {
namespace {

// Drops one leading slash and keeps empty segments, so "/a/" gives "a" and "" while "/a" gives
// only "a"; this is what makes the two spellings different routes. Both "/" and "" give no
// segments. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Joins with exactly one slash at the seam: "/api/" and "/x" give "/api/x", as do "/api" and "x".
// An empty rel leaves base as it is, trailing slash included.
std::string joinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace

struct Router::Tree {
  struct Node {
    // The transparent comparator lets a lookup use a string_view without building a string.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string paramName;
    std::shared_ptr<const HandlerChain> wildcardChain;  // "*name" as the last segment
    std::string wildcardName;
    std::string wildcardPath;
    bool wildcardQuick = false;
    std::shared_ptr<const HandlerChain> chain;  // a route ends here
    std::string fullPath;
    bool quick = false;
  };
  std::map<std::string, Node, std::less<>> methods;

  struct Match {
    const HandlerChain* chain = nullptr;
    std::shared_ptr<const HandlerChain> chainPtr;
    std::string fullPath;
    Context::Params params;
    bool quick = false;
  };

  // Depth-first search with backtracking: a static child that leads nowhere further down still
  // leaves the parameter and wildcard branches to try. The params vector is shared by all levels,
  // so a failed branch must leave it as it found it; out is written only on success.
  static bool match(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
                    Context::Params& params, Match& out) {
    if (i == segs.size()) {
      if (!node.chain) return false;
      out.chainPtr = node.chain;
      out.fullPath = node.fullPath;
      out.params = params;
      out.quick = node.quick;
      return true;
    }
    std::string_view seg = segs[i];
    if (auto it = node.statics.find(seg); it != node.statics.end()) {
      if (match(*it->second, segs, i + 1, params, out)) return true;
    }
    // An empty segment does not bind a parameter, so "/users/" does not reach "/users/:id" with an
    // empty id.
    if (node.param && !seg.empty()) {
      params.emplace_back(node.paramName, std::string(seg));
      if (match(*node.param, segs, i + 1, params, out)) return true;
      params.pop_back();
    }
    if (node.wildcardChain) {
      std::string rest;
      for (std::size_t k = i; k < segs.size(); ++k) {
        rest += '/';
        rest += segs[k];
      }
      out.chainPtr = node.wildcardChain;
      out.fullPath = node.wildcardPath;
      out.params = params;
      out.params.emplace_back(node.wildcardName, std::move(rest));
      out.quick = node.wildcardQuick;
      return true;
    }
    return false;
  }

  bool find(std::string_view method, std::string_view path, Match& out) const {
    auto it = methods.find(method);
    if (it == methods.end()) return false;
    Context::Params params;
    return match(it->second, splitSegments(path), 0, params, out);
  }
};

// Building the fallback chain at once means serve() has one even if neither use() nor noRoute() is
// called.
Router::Router() : tree_(std::make_unique<Tree>()) { noRoute({}); }
Router::~Router() = default;

void Router::use(Handler middleware) {
  global_.push_back(std::move(middleware));
  // The fallback chain holds a copy of the global middleware, so it is rebuilt to include the new
  // one.
  noRoute(std::move(noRouteHandlers_));
}

void Router::noRoute(HandlerChain handlers) {
  noRouteHandlers_ = std::move(handlers);
  auto chain = std::make_shared<HandlerChain>(global_);
  chain->insert(chain->end(), noRouteHandlers_.begin(), noRouteHandlers_.end());
  noRouteChain_ = std::move(chain);
}

// The group copies the global middleware as it is now; a later use() does not reach a group
// already made.
Router::Group Router::root() const { return Group(const_cast<Router*>(this), "/", global_); }

Router::Group Router::Group::group(std::string_view prefix, HandlerChain middleware) const {
  // Outer middleware comes first, so nested groups run from the outside in.
  HandlerChain chain = middleware_;
  chain.insert(chain.end(), middleware.begin(), middleware.end());
  return Group(router_, joinPaths(prefix_, prefix), std::move(chain));
}

void Router::Group::handle(std::string_view method, std::string_view path, HandlerChain chain,
                           RouteOptions options) const {
  HandlerChain full = middleware_;
  full.insert(full.end(), chain.begin(), chain.end());
  router_->add(method, joinPaths(prefix_, path), std::move(full), options);
}

void Router::Group::any(std::string_view path, Handler h) const {
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    handle(m, path, {h});
  }
}

void Router::add(std::string_view method, const std::string& path, HandlerChain chain, RouteOptions options) {
  Tree::Node* node = &tree_->methods[std::string(method)];
  auto segs = splitSegments(path);
  auto shared = std::make_shared<const HandlerChain>(std::move(chain));
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      node->wildcardChain = shared;
      node->wildcardName = std::string(seg.substr(1));
      node->wildcardPath = path;
      node->wildcardQuick = options.quick;
      // The empty pointer tells the code after the loop that the route is already stored, so it
      // does not also become a plain route on this node.
      shared.reset();
      break;
    }
    if (!seg.empty() && seg.front() == ':') {
      if (!node->param) {
        node->param = std::make_unique<Tree::Node>();
        node->paramName = std::string(seg.substr(1));
      }
      node = node->param.get();
      continue;
    }
    auto& child = node->statics[std::string(seg)];
    if (!child) child = std::make_unique<Tree::Node>();
    node = child.get();
  }
  if (shared) {
    node->chain = shared;
    node->fullPath = path;
    node->quick = options.quick;
  }
  std::size_t count = node->chain ? node->chain->size() : 0;
  routes_.push_back({std::string(method), path, count});
  if (debugLog_) spdlog::info("[HTTP-debug] {:<6} {:<40} --> {} handlers", method, path, count);
}

bool Router::isQuick(std::string_view method, std::string_view path) const {
  Tree::Match m;
  return tree_->find(method, path, m) && m.quick;
}

void Router::serve(Context& ctx) const {
  Tree::Match m;
  std::string_view path = ctx.path();
  if (tree_->find(ctx.method(), path, m)) {
    ctx.setRoute(std::move(m.fullPath), std::move(m.params), std::move(m.chainPtr));
    ctx.run();
    return;
  }
  // Missing only by a trailing slash: send the client to the route's own spelling.
  if (ctx.method() != "CONNECT" && path != "/") {
    std::string alt(path);
    if (alt.ends_with('/')) alt.pop_back();
    else alt += '/';
    Tree::Match m2;
    if (tree_->find(ctx.method(), alt, m2)) {
      // Edits the path as sent, not the decoded one, so escapes survive in the redirect: "/a%20b/"
      // becomes "/a%20b".
      std::string raw = ctx.request().rawPath;
      if (raw.ends_with('/')) raw.pop_back();
      else raw += '/';
      if (!ctx.request().rawQuery.empty()) raw += "?" + ctx.request().rawQuery;
      // A 307 makes the client repeat the same method and body; after a 301 many clients turn a
      // POST into a GET.
      ctx.redirect(ctx.method() == "GET" ? 301 : 307, raw);
      return;
    }
  }
  // Set before the chain runs, so middleware and NoRoute handlers see 404 and may change it.
  ctx.setStatus(404);
  ctx.setRoute("", {}, noRouteChain_);
  ctx.run();
  // The default text is sent only if the chain wrote nothing and left the status at 404; a handler
  // that merely set another status keeps it.
  if (!ctx.written() && ctx.status() == 404) {
    ctx.data(404, "text/plain", "404 page not found");
  }
}

}  // namespace keldaro::http
