/*
 * Turns a reference found in a page into an absolute http or https address, or into nothing when
 * it cannot be fetched that way. resolveURL cleans the reference, split cuts it and the page
 * address into parts, and the two are merged by the rules of RFC 3986. The merged parts then pass
 * through normalAuthority and encodeLoose, so dot segments must be gone from the path before the
 * address is put together.
 */
#include "browser/resolve_url.h"

#include <cctype>

#include "utils/ascii_space.h"

namespace keldaro::browser {
namespace {

// An absent part differs from an empty one: "/a?" has an empty query and keeps its "?", while "/a"
// has none.
struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool isSchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The split of RFC 3986 appendix B. A colon before any "/", "?" or "#" only makes a scheme when
// the text before it is one; otherwise browsers read the whole thing as a relative path.
Parts split(std::string_view s) {
  Parts p;
  size_t stop = s.find_first_of("/?#");
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon < stop && isSchemeText(s.substr(0, colon))) {
    p.scheme = utils::lowerAscii(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  // The fragment goes first because it may hold a "?", then the query because it may hold a "/".
  // What is left can be searched for the authority and path alone.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find('/');
    p.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  }
  p.path = std::string(s);
  return p;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  // Example: "/a/b/../c" first moves "/a" and "/b" to the output; "/../c" then becomes "/c" and
  // cuts the output back to "/a", which gives "/a/c".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      // With no segment left to drop the output just stays empty, so "/../x" gives "/x" and cannot
      // climb above the root.
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, so that the slash moves along with its segment.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

// Lower-cases the host and checks host and port; nothing when either is not an address part.
std::optional<std::string> normalAuthority(std::string_view authority) {
  std::string_view userinfo;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at + 1);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port[0] != ':') return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    // A "%" is refused as well, so a host with encoded characters yields no address.
    if (u <= 0x20 || u == 0x7f || std::string_view("<>\"\\^`{|}%").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  // At most five digits reach std::stoi, so the number always fits an int.
  if (port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  std::string out(userinfo);
  out += utils::lowerAscii(host);
  // An empty port loses its colon: "host:" becomes "host".
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

// Browsers send these encoded whatever the page wrote; curl refuses a raw space.
std::string encodeLoose(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // "%" is not in this list, so sequences the page has already encoded are not encoded twice.
    if (u >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool isWebScheme(const std::optional<std::string>& scheme) {
  return scheme && (*scheme == "http" || *scheme == "https");
}

}  // namespace

std::optional<std::string> resolveURL(std::string_view pageAddress, std::string_view reference) {
  reference = utils::trimHtmlSpace(reference);
  if (reference.empty() || reference.front() == '#') return std::nullopt;
  std::string ref;
  for (char c : reference) {
    // Dropped before the scheme is checked, so "java", a line break and "script:" is still
    // recognised as "javascript:".
    if (c == '\t' || c == '\n' || c == '\r') continue;
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    ref += c;
  }
  // The longest prefix in the list has 11 characters, so 12 are enough.
  std::string lowered = utils::lowerAscii(ref.substr(0, 12));
  for (std::string_view skip : {"data:", "javascript:", "mailto:", "tel:", "about:", "blob:"}) {
    if (lowered.starts_with(skip)) return std::nullopt;
  }

  Parts base = split(pageAddress);
  // An unusable page address is emptied: absolute references still resolve, and those that need a
  // base return nothing below.
  if (!isWebScheme(base.scheme) || !base.authority) base = Parts{};

  // Backslashes before the query are slashes to a browser in an http(s) address.
  size_t queryAt = ref.find_first_of("?#");
  Parts probe = split(ref);
  if (!probe.scheme || isWebScheme(probe.scheme)) {
    for (size_t i = 0; i < ref.size() && i < queryAt; ++i) {
      if (ref[i] == '\\') ref[i] = '/';
    }
  }
  Parts r = split(ref);
  // On an http page "http:b.html" is thus read as the relative "b.html". With a scheme other than
  // the page's it has no authority and is refused further down.
  if (r.scheme && base.scheme && *r.scheme == *base.scheme && !r.authority) r.scheme.reset();

  Parts t;
  if (r.scheme) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (!base.scheme) return std::nullopt;
    t.scheme = base.scheme;
    t.fragment = r.fragment;
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = base.authority;
      if (r.path.empty()) {
        t.path = base.path;
        // "?p=2" keeps the page's path and replaces its query; without a query of its own the
        // reference takes over the page's.
        t.query = r.query ? r.query : base.query;
      } else {
        if (r.path.starts_with('/')) {
          t.path = removeDotSegments(r.path);
        } else {
          // Everything after the page's last slash is replaced: "/a/b.html" and "c.png" give
          // "/a/c.png". An empty page path gives "/c.png".
          size_t cut = base.path.rfind('/');
          std::string merged = cut == std::string::npos ? "/" + r.path
                                                        : base.path.substr(0, cut + 1) + r.path;
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
    }
  }
  if (!isWebScheme(t.scheme) || !t.authority) return std::nullopt;
  auto authority = normalAuthority(*t.authority);
  if (!authority) return std::nullopt;
  if (t.path.empty()) t.path = "/";

  std::string out = *t.scheme + "://" + *authority + encodeLoose(t.path);
  if (t.query) out += "?" + encodeLoose(*t.query);
  if (t.fragment) out += "#" + encodeLoose(*t.fragment);
  return out;
}

}  // namespace keldaro::browser
