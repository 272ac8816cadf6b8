/*
 * Turns the route table into router entries, putting the guard handlers a route asks for ahead of
 * its own. The guards are built once and shared by the routes; static files join after the table,
 * when the configuration calls for them.
 */
#include "server/routes.h"

#include "middleware/auth.h"
#include "middleware/browser_proxy.h"
#include "server/route_table.h"
#include "server/server.h"

namespace keldaro::server {

void setupRoutes(http::Router& engine, const Services& services) {
  const config::Config& config = services.config;
  const http::Handler tokenCheck = middleware::Auth(config.auth.apiToken);
  const http::Handler localHuman = middleware::LocalHumanControl(trustedPorts(config));
  const http::Handler proxyCheck = middleware::BrowserProxyAuth(config.auth.apiToken, services.proxyTokens);
  for (auto& route : routeTable(services)) {
    if (!route.handler) continue;
    http::HandlerChain chain;
    // TokenThenLocalHuman passes both tests, so its chain runs token check, local-human check,
    // handler.
    if (route.guard == Guard::Token || route.guard == Guard::TokenThenLocalHuman) chain.push_back(tokenCheck);
    if (route.guard == Guard::LocalHuman || route.guard == Guard::TokenThenLocalHuman) chain.push_back(localHuman);
    if (route.guard == Guard::BrowserProxy) chain.push_back(proxyCheck);
    chain.push_back(std::move(route.handler));
    const http::RouteOptions options{.quick = route.quick};
    if (route.method == "*") {
      // Passed without a move: the later methods need the same chain intact.
      for (const auto& method : everyMethod()) engine.handle(method, route.path, chain, options);
    } else {
      engine.handle(route.method, route.path, std::move(chain), options);
    }
  }
  if (servesStaticFiles(config)) setupStaticFiles(engine);
}

}  // namespace keldaro::server
