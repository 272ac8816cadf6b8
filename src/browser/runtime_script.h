#pragma once

#include <string_view>

namespace keldaro::browser {

// The runtime injected into every proxied page, as one <script> element. It is the same for every
// page; it reads window.__KELD_CFG__ (written just before it) and keeps the page's later
// requests, element addresses and navigation inside the proxy. It posts to the parent window
// {type:"keld-navigate",url} when the page wants another document, and
// {type:"keld-state",url,title} when it is ready, loaded, or moved through the history interface.
[[nodiscard]] std::string_view runtimeScript();

}  // namespace keldaro::browser
