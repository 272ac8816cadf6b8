/*
 * Holds the script that runs inside a proxied page and catches addresses created at run time. It
 * wraps request functions, property setters and setAttribute, while a MutationObserver scans
 * markup that arrives by other routes. Window opening, history changes and some clicks and form
 * submissions are reported to the parent window as messages. The hooks share the page variable,
 * the base for resolving, which history changes update. They also share __keldOrig, which keeps
 * the values the page set so that reads return those, and __keldFixed, which marks scanned
 * elements. The configuration must exist before the script starts.
 */
#include "browser/runtime_script.h"

namespace keldaro::browser {
namespace {

// Kept free of the text "</script" except for its own end tag: the element is pasted into the
// page's markup. Every hook catches its own errors and falls back to the original behaviour, so
// a page our hooks do not understand still works as it would unproxied.
constexpr std::string_view kRuntime = R"KELDJS(<script>(function(){
"use strict";
if (window.__KELD_READY__) return;
window.__KELD_READY__ = true;
var cfg = window.__KELD_CFG__ || {};
var base = cfg.base || "";
var sid = cfg.sid || "";
var token = cfg.token || "";
var page = cfg.page || String(location.href);
var skip = /^(data:|blob:|javascript:|about:|mailto:|tel:|sms:|ftp:|chrome:|#)/i;
var urlAttrs = ["src", "href", "srcset", "poster", "action", "data-src", "data-original", "data-srcset", "style"];

function post(msg) { try { window.parent.postMessage(msg, "*"); } catch (e) {} }
function resolve(u) {
  if (u === null || u === undefined) return null;
  u = String(u).trim();
  if (!u || skip.test(u)) return null;
  if (base && u.indexOf(base) === 0) return null;
  try { return new URL(u, page).href; } catch (e) { return null; }
}
function proxy(kind, abs) {
  var s = base + "/" + kind + "?sessionId=" + encodeURIComponent(sid) + "&url=" + encodeURIComponent(abs);
  if (token) s += "&token=" + encodeURIComponent(token);
  return s;
}
function res(u) { var a = resolve(u); return a ? proxy("resource", a) : u; }
function pg(u) { var a = resolve(u); return a ? proxy("page", a) : u; }
function isProxied(u) { return !!base && typeof u === "string" && u.indexOf(base) === 0; }
function fixCSS(t) {
  if (typeof t !== "string" || t.indexOf("url(") < 0) return t;
  return t.replace(/url\(\s*(["']?)([^"')]+)\1\s*\)/g, function (m, q, u) {
    var r = res(u.trim());
    return r === u.trim() ? m : "url(" + q + r + q + ")";
  });
}
// Browsers' own reading of candidates: a comma inside a data address does not split it.
function fixSrcset(v) {
  if (typeof v !== "string") return v;
  var out = [], i = 0, n = v.length, sp = /[\s]/;
  while (true) {
    while (i < n && (sp.test(v[i]) || v[i] === ",")) i++;
    if (i >= n) break;
    var s = i;
    while (i < n && !sp.test(v[i])) i++;
    var u = v.slice(s, i), d = "";
    if (u.charAt(u.length - 1) === ",") {
      u = u.replace(/,+$/, "");
    } else {
      var from = i, depth = 0;
      for (; i < n; i++) {
        if (v[i] === "(") depth++;
        else if (v[i] === ")" && depth > 0) depth--;
        else if (v[i] === "," && depth === 0) break;
      }
      d = v.slice(from, i).trim().split(/\s+/).filter(Boolean).join(" ");
    }
    out.push(d ? res(u) + " " + d : res(u));
  }
  return out.join(", ");
}
function tagOf(el) { return el && el.tagName ? el.tagName.toLowerCase() : ""; }
function rewriteFor(el, name, v) {
  var t = tagOf(el);
  switch (name) {
    case "style": return fixCSS(v);
    case "srcset": case "data-srcset": return fixSrcset(v);
    case "href": return (t === "a" || t === "area") ? pg(v) : res(v);
    case "src": return (t === "iframe" || t === "frame") ? pg(v) : res(v);
    case "poster": case "data-src": case "data-original": case "xlink:href": return res(v);
    case "action": case "formaction": return pg(v);
  }
  return undefined;
}
function remember(el, name, v) {
  try { (el.__keldOrig || (el.__keldOrig = {}))[name] = v; } catch (e) {}
}

// Requests made by the page's scripts.
try {
  var origFetch = window.fetch;
  if (origFetch) window.fetch = function (input, init) {
    try {
      if (typeof input === "string" || input instanceof URL) input = res(String(input));
      else if (input && input.url) { var r = res(input.url); if (r !== input.url) input = new Request(r, input); }
    } catch (e) {}
    return origFetch.call(this, input, init);
  };
} catch (e) {}
try {
  var origOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, u) {
    var args = Array.prototype.slice.call(arguments);
    try { args[1] = res(String(u)); } catch (e) {}
    return origOpen.apply(this, args);
  };
} catch (e) {}
try {
  if (navigator.sendBeacon) {
    var origBeacon = navigator.sendBeacon.bind(navigator);
    navigator.sendBeacon = function (u, data) {
      try { u = res(String(u)); } catch (e) {}
      return origBeacon(u, data);
    };
  }
} catch (e) {}
["Worker", "EventSource"].forEach(function (name) {
  try {
    var Orig = window[name];
    if (!Orig) return;
    var Wrapped = function (u, opts) {
      try { u = res(String(u)); } catch (e) {}
      return new Orig(u, opts);
    };
    Wrapped.prototype = Orig.prototype;
    window[name] = Wrapped;
  } catch (e) {}
});

// Element properties the page's scripts set directly.
function hookProp(Ctor, prop, fix) {
  try {
    if (!Ctor) return;
    var d = Object.getOwnPropertyDescriptor(Ctor.prototype, prop);
    if (!d || !d.set || !d.configurable) return;
    Object.defineProperty(Ctor.prototype, prop, {
      configurable: true, enumerable: d.enumerable,
      get: function () {
        var o = this.__keldOrig;
        return o && Object.prototype.hasOwnProperty.call(o, prop) ? o[prop] : d.get.call(this);
      },
      set: function (v) {
        var out = v;
        try { remember(this, prop, v); out = fix(v); } catch (e) {}
        d.set.call(this, out);
      }
    });
  } catch (e) {}
}
[window.HTMLImageElement, window.HTMLScriptElement, window.HTMLMediaElement, window.HTMLSourceElement,
 window.HTMLEmbedElement, window.HTMLTrackElement].forEach(function (C) { hookProp(C, "src", res); });
hookProp(window.HTMLLinkElement, "href", res);
hookProp(window.HTMLImageElement, "srcset", fixSrcset);
hookProp(window.HTMLIFrameElement, "src", pg);
hookProp(window.HTMLAnchorElement, "href", pg);
hookProp(window.HTMLFormElement, "action", pg);

// Attributes.
var origSet = Element.prototype.setAttribute;
var origGet = Element.prototype.getAttribute;
try {
  Element.prototype.setAttribute = function (name, value) {
    var v = value;
    try {
      var n = String(name).toLowerCase();
      var r = rewriteFor(this, n, String(value));
      if (r !== undefined) { remember(this, n, value); v = r; }
    } catch (e) {}
    return origSet.call(this, name, v);
  };
  Element.prototype.getAttribute = function (name) {
    try {
      var o = this.__keldOrig, n = String(name).toLowerCase();
      if (o && Object.prototype.hasOwnProperty.call(o, n)) return o[n];
    } catch (e) {}
    return origGet.call(this, name);
  };
} catch (e) {}

// What neither hook sees: markup set as text, frameworks writing the DOM directly.
function scanEl(el) {
  try {
    if (!el || el.nodeType !== 1 || el.__keldFixed) return;
    el.__keldFixed = true;
    for (var i = 0; i < urlAttrs.length; i++) {
      var n = urlAttrs[i];
      var v = origGet.call(el, n);
      if (!v) continue;
      var r = rewriteFor(el, n, v);
      if (r !== undefined && r !== v) {
        if (!(el.__keldOrig && n in el.__keldOrig)) remember(el, n, v);
        origSet.call(el, n, r);
      }
    }
    if (tagOf(el) === "style" && el.textContent) {
      var css = fixCSS(el.textContent);
      if (css !== el.textContent) el.textContent = css;
    }
  } catch (e) {}
}
var selector = "[src],[href],[srcset],[poster],[action],[data-src],[data-original],[data-srcset],[style],style";
function scanTree(root) {
  try {
    if (!root) return;
    scanEl(root);
    if (root.querySelectorAll) {
      var all = root.querySelectorAll(selector);
      for (var i = 0; i < all.length; i++) scanEl(all[i]);
    }
  } catch (e) {}
}
try {
  new MutationObserver(function (records) {
    records.forEach(function (m) {
      try {
        if (m.type === "attributes") {
          // Our own write-back changes the attribute too; the rewrite of a proxy address is a no-op.
          m.target.__keldFixed = false;
          scanEl(m.target);
        } else {
          for (var i = 0; i < m.addedNodes.length; i++) scanTree(m.addedNodes[i]);
        }
      } catch (e) {}
    });
  }).observe(document.documentElement || document, {
    subtree: true, childList: true, attributes: true, attributeFilter: urlAttrs
  });
} catch (e) {}

// Navigation stays in the frame.
try {
  var origWindowOpen = window.open;
  window.open = function (u) {
    try {
      var a = resolve(u);
      if (a) { post({type: "keld-navigate", url: a}); return null; }
    } catch (e) {}
    return origWindowOpen.apply(this, arguments);
  };
} catch (e) {}
["pushState", "replaceState"].forEach(function (name) {
  try {
    var orig = history[name];
    history[name] = function (state, title, u) {
      try {
        var a = resolve(u);
        if (a) { page = a; post({type: "keld-state", url: a, title: document.title || ""}); }
      } catch (e) {}
      return orig.apply(this, arguments);
    };
  } catch (e) {}
});
document.addEventListener("click", function (ev) {
  try {
    var t = ev.target;
    var link = t && t.closest ? t.closest("a,area") : null;
    if (!link) return;
    var set = link.getAttribute("href");
    if (!set || skip.test(set.trim())) return;
    var a = resolve(set);
    if (!a || isProxied(origGet.call(link, "href"))) return;
    ev.preventDefault();
    post({type: "keld-navigate", url: a});
  } catch (e) {}
}, true);
document.addEventListener("submit", function (ev) {
  try {
    var f = ev.target;
    if (!f || tagOf(f) !== "form") return;
    var stored = origGet.call(f, "action");
    if (String(f.method || "get").toLowerCase() === "get") {
      // A GET submission replaces the action's query with the fields, which would drop the
      // proxy's own parameters; navigate to the real address with the fields instead.
      var real = !stored ? page : isProxied(stored) ? new URL(stored).searchParams.get("url") : resolve(stored);
      if (!real) return;
      var target = new URL(real);
      target.search = new URLSearchParams(new FormData(f)).toString();
      ev.preventDefault();
      post({type: "keld-navigate", url: target.href});
      return;
    }
    if (!stored) origSet.call(f, "action", proxy("page", page));
    else if (!isProxied(stored)) origSet.call(f, "action", pg(stored));
  } catch (e) {}
}, true);

function report() {
  scanTree(document.documentElement);
  post({type: "keld-state", url: page, title: document.title || ""});
}
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", report);
else report();
window.addEventListener("load", report);
})();</script>)KELDJS";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and
// callers need not copy it. When changing the script, keep resolve answering null for addresses
// that begin with base: the observer reacts to the script's own attribute writes too, and this is
// what makes the second scan change nothing. __KELD_READY__ makes a second copy in the same window
// return at once. Links whose stored href is already proxied navigate normally, while other
// resolvable ones are cancelled and sent to the parent as "keld-navigate".
std::string_view runtimeScript() { return kRuntime; }

}  // namespace keldaro::browser
