/*
 * Rewrites a fetched page as text so that its links, frames, media and styles load through the
 * proxy. rewritePage drives the work: it deletes markup that would disturb the proxied page, runs
 * one pass per row of the attribute table, treats CSS outside script elements, and injects the
 * configuration and runtime last. Each pass goes through replaceEach, whose callback either
 * answers new text or leaves the match as written. Single addresses all end up in proxied, whether
 * they come from a plain attribute, a srcset or CSS. The state kept between calls is the compiled
 * patterns, held in function-local statics that are built once.
 */
#include "browser/rewrite.h"

#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "browser/latin1.h"
#include "browser/resolve_url.h"
#include "browser/runtime_script.h"
#include "utils/ascii_space.h"

namespace keldaro::browser {
namespace {

// Replaces every non-overlapping match of re by what edit answers for its groups (group 0 is the
// whole match); a match for which edit answers nothing stays as it was.
std::string replaceEach(
    std::string_view text, const RE2& re,
    const std::function<std::optional<std::string>(const std::vector<std::string_view>&)>& edit) {
  // One slot for the whole match plus one per capturing group, so the callbacks can index groups
  // by their number in the pattern.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(n);
  std::vector<std::string_view> groups(n);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t pos = 0;
  const re2::StringPiece whole(text.data(), text.size());
  // The test is <= so that a pattern able to match the empty string still gets its try at the very
  // end of the text.
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, pieces.data(), n)) {
    // An unmatched group keeps a null data(), which the edits use to tell alternatives apart.
    for (int i = 0; i < n; ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
    // The groups are views into text itself, so subtracting the pointers gives the offset. Group 0
    // is set whenever Match succeeds.
    size_t start = groups[0].data() - text.data();
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    if (auto replaced = edit(groups)) {
      out += *replaced;
    } else {
      out.append(groups[0]);
    }
    // An empty match would be found again at the same position forever. One character is copied by
    // hand and the search moves past it: on "ab", an empty match at 0 copies "a" and goes on at 1.
    if (end == start) {
      if (end < text.size()) out += text[end];
      ++end;
    }
    pos = end;
  }
  // After an empty match at the end, pos is text.size() + 1, for which substr would throw; hence
  // the test before the tail is copied.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The edit answers a string for every match, so nothing matched survives. The text in with is
// inserted literally, and its empty default deletes the match.
std::string removeAll(std::string_view text, const RE2& re, std::string_view with = {}) {
  return replaceEach(text, re, [&](const auto&) { return std::string(with); });
}

void appendUtf8(std::string& out, unsigned long cp) {
  // Zero, surrogates and values above the Unicode range become U+FFFD here, before the length is
  // chosen, so that the branches below encode valid code points. For example 0x20AC falls in the
  // three-byte branch and gives E2 82 AC.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character references real pages put in addresses ("?a=1&amp;b=2", "&#47;"). The browser
// decodes them before it uses the address, so the proxy must too, or the fetch would carry
// "&amp;" literally.
std::string decodeReferences(std::string_view s) {
  // The names carry their semicolon, so a query such as "?a=1&lt=2" keeps its "&lt" as a parameter
  // instead of turning into "<".
  static constexpr std::array<std::pair<std::string_view, char>, 6> kNamed{{
      {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}, {"lt;", '<'}, {"gt;", '>'}, {"sol;", '/'}}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    bool done = false;
    for (const auto& [name, c] : kNamed) {
      if (rest.starts_with(name)) {
        out += c;
        // This leaves i on the semicolon, and the loop's own increment steps over it. Decoded
        // output is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done && rest.starts_with('#')) {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t digits = hex ? 2 : 1;
      size_t end = digits;
      // Reading at most seven digits keeps the value within unsigned long, so std::stoul below
      // cannot throw for range. With an eighth digit, no digit at all or no semicolon, the
      // reference stays as written.
      while (end < rest.size() && end < digits + 7 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(rest[end]))
                  : std::isdigit(static_cast<unsigned char>(rest[end])))) {
        ++end;
      }
      if (end > digits && end < rest.size() && rest[end] == ';') {
        appendUtf8(out, std::stoul(std::string(rest.substr(digits, end - digits)), nullptr,
                                   hex ? 16 : 10));
        // For "&#47;" digits is 1 and end is 3, so i moves four places from the "&" to the
        // semicolon.
        i += end + 1;
        done = true;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

// The proxy address for one reference, or nothing when it stays as written.
std::optional<std::string> proxied(std::string_view reference, std::string_view pageAddress,
                                   const ProxyContext& ctx, ProxyKind kind) {
  // Tested before resolving, since an address that is already proxied could resolve like any other
  // and be wrapped a second time.
  if (utils::trimHtmlSpace(reference).starts_with(proxyPrefix(ctx.apiBase))) return std::nullopt;
  auto absolute = resolveURL(pageAddress, reference);
  if (!absolute) return std::nullopt;
  return proxyURL(ctx, kind, *absolute);
}

// Groups are the opening quote, the address and the closing quote; both quotes may be empty. RE2
// has no backreferences, so the closing quote is captured separately instead of being tied to the
// first.
const RE2& cssURLPattern() {
  static const RE2 re(R"re((?is)url\(\s*(["']?)([^"')]+)(["']?)\s*\))re", latin1Options());
  return re;
}
// Covers the quoted form. "@import url(...)" has no quote after the keyword and is left to
// cssURLPattern.
const RE2& cssImportPattern() {
  static const RE2 re(R"re((?is)@import\s+(["'])(.*?)(["']))re", latin1Options());
  return re;
}

// Says how rewriteAttr reads a value: Page and Resource are one address each and differ in the
// proxy kind, while Srcset and Style may hold several addresses inside other text.
enum class AttrRule { Page, Resource, Srcset, Style };

struct AttrPass {
  const char* prefix;  // from "<" through "=" and the white space after it
  AttrRule rule;
};

// Alternatives use non-capturing groups because attrPatterns wraps the prefix in group 1 and reads
// the value from groups 2 and 3; a capturing group added here would shift those numbers. The \s
// before an attribute name keeps the "src" rows from matching inside "data-src".
constexpr std::array<AttrPass, 9> kAttrPasses{{
    {R"re(<(?:a|area)\b[^>]*?\shref)re", AttrRule::Page},
    {R"re(<form\b[^>]*?\saction)re", AttrRule::Page},
    {R"re(<(?:iframe|frame)\b[^>]*?\ssrc)re", AttrRule::Page},
    {R"re(<link\b[^>]*?\shref)re", AttrRule::Resource},
    {R"re(<(?:img|script|source|audio|video|embed|track|input)\b[^>]*?\ssrc)re",
     AttrRule::Resource},
    {R"re(<video\b[^>]*?\sposter)re", AttrRule::Resource},
    {R"re(<[a-z0-9]+\b[^>]*?\s(?:data-src|data-original|data-lazy-src))re", AttrRule::Resource},
    {R"re(<[a-z0-9]+\b[^>]*?\s(?:srcset|data-srcset))re", AttrRule::Srcset},
    {R"re(<[a-z0-9]+\b[^>]*?\sstyle)re", AttrRule::Style},
}};

// The value is "[^"]*" or '[^']*' with the quote it opened with, so that an apostrophe inside a
// double-quoted address (/wiki/O'Brien) does not end it.
const std::vector<std::unique_ptr<RE2>>& attrPatterns() {
  // Holds one pattern per row of kAttrPasses in the same order, which rewritePage relies on when
  // it indexes both with i. RE2 objects cannot be copied or moved, hence the pointers.
  static const std::vector<std::unique_ptr<RE2>> res = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (const auto& p : kAttrPasses) {
      v.push_back(std::make_unique<RE2>(std::string("(?is)(") + p.prefix +
                                            R"re(\s*=\s*)(?:"([^"]*)"|'([^']*)'))re",
                                        latin1Options()));
    }
    return v;
  }();
  return res;
}

// Takes the raw value between the quotes and answers it decoded and rewritten, so the caller has
// to escape it again before putting it back. Answering nothing keeps the page's own markup for
// that attribute.
std::optional<std::string> rewriteAttr(std::string_view raw, AttrRule rule,
                                       std::string_view pageAddress, const ProxyContext& ctx) {
  std::string value = decodeReferences(raw);
  switch (rule) {
    case AttrRule::Page:
      return proxied(value, pageAddress, ctx, ProxyKind::Page);
    case AttrRule::Resource:
      return proxied(value, pageAddress, ctx, ProxyKind::Resource);
    case AttrRule::Srcset: {
      std::string out = rewriteSrcset(value, pageAddress, ctx);
      // The comparison is with the decoded value, so an unchanged srcset keeps its original
      // spelling instead of coming back re-escaped.
      if (out == value) return std::nullopt;
      return out;
    }
    case AttrRule::Style: {
      std::string out = rewriteCSS(value, pageAddress, ctx);
      if (out == value) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

// Script string literal: JSON escapes plus "<", ">" and "&" as \u escapes so that no value can
// close the script element or open a comment, and U+2028/2029 which older engines reject.
std::string scriptString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    switch (s[i]) {
      // These continue statements belong to the for loop: a character with a short escape skips
      // the tests after the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (u < 0x20 || s[i] == '<' || s[i] == '>' || s[i] == '&' || u == 0x7f) {
      out += "\\u00";
      out += kHex[u >> 4];
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The length test keeps a cut-off
      // sequence at the end from being read past, and other non-ASCII bytes are copied unchanged.
      out += kHex[u & 15];
    } else if (u == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  out += '"';
  return out;
}

// Position just past the ">" of the first tag starting with name, case-insensitively.
std::optional<size_t> afterFirstTag(std::string_view html, std::string_view name) {
  for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    // Later "<" characters have even less text after them, so the search can stop. The name must
    // be given in lower case, as the page's side alone is lowered.
    if (html.size() - i < name.size()) break;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(html[i + k])) == name[k];
    }
    if (!same) continue;
    size_t close = html.find('>', i);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Script text is left out of the document-wide CSS pass: code like
// el.style.background = "url(" + src + ")" reads to the pattern as url("...") and would become a
// syntax error. What scripts set at run time goes through the runtime's own CSS fixer instead.
std::string rewriteCSSOutsideScripts(std::string_view html, std::string_view pageAddress,
                                     const ProxyContext& ctx) {
  static const RE2 scriptElement(R"re((?is)<script\b[^>]*>.*?</script\s*>)re", latin1Options());
  std::string out;
  out.reserve(html.size() + html.size() / 8);
  re2::StringPiece whole(html.data(), html.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < html.size() &&
         scriptElement.Match(whole, pos, html.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = match.data() - html.data();
    out += rewriteCSS(html.substr(pos, start - pos), pageAddress, ctx);
    out.append(match.data(), match.size());
    pos = start + match.size();
  }
  // Handles the text after the last script, or the whole page when there is none. pos is at most
  // html.size(), so substr cannot throw.
  out += rewriteCSS(html.substr(pos), pageAddress, ctx);
  return out;
}

}  // namespace

// Makes a single pass over the source, so the "&" of an inserted "&lt;" is not escaped again.
std::string htmlAttrEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string rewriteSrcset(std::string_view value, std::string_view pageAddress,
                          const ProxyContext& ctx) {
  // Candidates are read as browsers read them: an address runs to the next white space, so a
  // comma inside a data address does not split it; descriptors run to the next comma outside
  // parentheses.
  std::string out;
  size_t i = 0;
  const size_t n = value.size();
  while (true) {
    while (i < n && (utils::isHtmlSpace(value[i]) || value[i] == ',')) ++i;
    if (i >= n) break;
    size_t start = i;
    while (i < n && !utils::isHtmlSpace(value[i])) ++i;
    std::string_view address = value.substr(start, i - start);
    std::string descriptors;
    // A comma stuck to the address ends the candidate without descriptors: "a.png, b.png 2x" first
    // reads "a.png," and trims it to "a.png". The address cannot become empty, because the skip
    // above has already passed leading commas.
    if (address.ends_with(',')) {
      while (address.ends_with(',')) address.remove_suffix(1);
    } else {
      int depth = 0;
      size_t from = i;
      for (; i < n; ++i) {
        // The loop stops on the separating comma, which the skip at the top of the next round
        // consumes. A stray ")" does not take depth below zero, so later commas still separate.
        if (value[i] == '(') ++depth;
        else if (value[i] == ')' && depth > 0) --depth;
        else if (value[i] == ',' && depth == 0) break;
      }
      std::string_view rest = value.substr(from, i - from);
      // Each descriptor is added with one space in front, so it can follow the address directly
      // whatever white space the page used.
      for (size_t k = 0; k < rest.size();) {
        while (k < rest.size() && utils::isHtmlSpace(rest[k])) ++k;
        size_t e = k;
        while (e < rest.size() && !utils::isHtmlSpace(rest[e])) ++e;
        if (e > k) {
          descriptors += ' ';
          descriptors.append(rest.substr(k, e - k));
        }
        k = e;
      }
    }
    if (!out.empty()) out += ", ";
    auto proxy = proxied(address, pageAddress, ctx, ProxyKind::Resource);
    out += proxy ? *proxy : std::string(address);
    out += descriptors;
  }
  return out;
}

std::string rewriteCSS(std::string_view css, std::string_view baseAddress,
                       const ProxyContext& ctx) {
  // The quotes are put back as captured. The @import pass then reads this pass's output; an
  // "@import url(...)" changed here has no quote after its keyword, so it is not matched again.
  std::string pass = replaceEach(css, cssURLPattern(), [&](const auto& g) -> std::optional<std::string> {
    auto address = proxied(g[2], baseAddress, ctx, ProxyKind::Resource);
    if (!address) return std::nullopt;
    return "url(" + std::string(g[1]) + *address + std::string(g[3]) + ")";
  });
  return replaceEach(pass, cssImportPattern(), [&](const auto& g) -> std::optional<std::string> {
    auto address = proxied(g[2], baseAddress, ctx, ProxyKind::Resource);
    if (!address) return std::nullopt;
    return "@import " + std::string(g[1]) + *address + std::string(g[3]);
  });
}

std::string pageConfigScript(std::string_view pageAddress, const ProxyContext& ctx) {
  return "<script>window.__KELD_CFG__={base:" + scriptString(proxyPrefix(ctx.apiBase)) +
         ",sid:" + scriptString(ctx.sessionId) + ",token:" + scriptString(ctx.proxyToken) +
         ",page:" + scriptString(pageAddress) + "};</script>";
}

std::string injectRuntime(std::string_view html, std::string_view pageAddress,
                          const ProxyContext& ctx) {
  // The configuration goes first because the runtime reads it once, as soon as it starts.
  std::string inserted = pageConfigScript(pageAddress, ctx);
  inserted += runtimeScript();
  // Placing the scripts at the start of the head lets the hooks install before the page's own head
  // scripts run. In "<html><head><title>" the offset is 12.
  size_t at = afterFirstTag(html, "<head").or_else([&] { return afterFirstTag(html, "<html"); })
                  .value_or(0);
  std::string out;
  out.reserve(html.size() + inserted.size());
  out.append(html.substr(0, at));
  out += inserted;
  out.append(html.substr(at));
  return out;
}

std::string rewritePage(std::string_view html, std::string_view pageAddress,
                        const ProxyContext& ctx) {
  static const RE2 baseTag(R"re((?is)<base[^>]*>)re", latin1Options());
  static const RE2 policyMeta(
      R"re((?is)<meta[^>]+http-equiv\s*=\s*["']?content-security-policy["']?[^>]*>)re", latin1Options());
  static const RE2 refreshMeta(R"re((?is)<meta[^>]+http-equiv\s*=\s*["']?refresh["']?[^>]*>)re",
                               latin1Options());
  static const RE2 integrityAttr(
      R"re((?is)\s(?:integrity|crossorigin|nonce)\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))re", latin1Options());
  static const RE2 targetAttr(R"re((?is)\starget\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))re", latin1Options());

  // A base tag would change how the browser resolves the relative addresses left in the page. A
  // policy meta tag could block the injected inline script, a refresh would navigate by an address
  // that no attribute pass rewrites, and an integrity hash would not match a style sheet whose
  // text was rewritten.
  std::string text = removeAll(html, baseTag);
  text = removeAll(text, policyMeta);
  text = removeAll(text, refreshMeta);
  text = removeAll(text, integrityAttr);
  const auto& patterns = attrPatterns();
  for (size_t i = 0; i < kAttrPasses.size(); ++i) {
    text = replaceEach(text, *patterns[i], [&](const auto& g) -> std::optional<std::string> {
      // An empty '' still has a non-null data(), so testing group 3 for emptiness would pick the
      // wrong alternative.
      bool single = g[3].data() != nullptr;
      auto value = rewriteAttr(single ? g[3] : g[2], kAttrPasses[i].rule, pageAddress, ctx);
      if (!value) return std::nullopt;
      std::string escaped = htmlAttrEscape(*value);
      if (single) {
        // htmlAttrEscape keeps single quotes; a decoded one would end this attribute early.
        std::string safe;
        for (char c : escaped) c == '\'' ? safe += "&#39;" : safe += c;
        escaped = std::move(safe);
      }
      const char* quote = single ? "'" : "\"";
      return std::string(g[1]) + quote + escaped + quote;
    });
  }
  // Reaches the style elements, which the attribute passes do not cover.
  text = rewriteCSSOutsideScripts(text, pageAddress, ctx);
  // The pattern also takes the white space before the attribute, so a space is put back to keep
  // its neighbours apart.
  text = removeAll(text, targetAttr, " ");
  // Injected after all passes because they would alter the runtime's own code: the target pattern,
  // for one, matches its "var target = new" statement.
  return injectRuntime(text, pageAddress, ctx);
}

}  // namespace keldaro::browser
