/*
 * Builds the page shown in place of one that could not be fetched, by placing the escaped message
 * between fixed pieces of markup.
 */
#include "browser/error_page.h"

namespace keldaro::browser {

std::string htmlTextEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once and the output is never read again, so the ampersand of
  // an entity just added is not escaped a second time.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string errorPageHTML(std::string_view message) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>无法访问该页面</title></head>"
      "<body style=\"margin:0;min-height:100vh;display:flex;flex-direction:column;align-items:center;"
      "justify-content:center;background:#0f172a;color:#94a3b8;font-family:sans-serif\">"
      "<h2 style=\"color:#f87171\">无法访问该页面</h2>"
      "<p style=\"max-width:520px;text-align:center;word-break:break-all\">";
  page += htmlTextEscape(message);
  page += "</p></body></html>";
  return page;
}

}  // namespace keldaro::browser
