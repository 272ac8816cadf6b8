/*
 * Produces the text the updater's windows load and run: two whole HTML pages, the data URL that
 * carries a page into a window, and the script call that shows a step on the progress page. A
 * window is first given a page through dataUrl; after that, each step arrives as a
 * setProgress(...) call whose texts have passed through scriptString. The error page's texts pass
 * through htmlEscape instead, because they land in markup and not in a script. Nothing is kept
 * between calls but the constant progress page.
 */
#include "pages.h"

#include <fmt/format.h>

#include "utils/base64.h"
#include "utils/quote.h"

namespace keldaro::updater {

const std::string& progressPage() {
  // Built on the first call and handed out by reference from then on. This is a plain raw string,
  // not a format string, so its braces stay single, unlike those in errorHTML. The page's own
  // setProgress assigns textContent, so markup in a step's text is displayed and not parsed.
  static const std::string page = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<style>
  * { margin: 0; padding: 0; box-sizing: border-box; }
  html, body { height: 100%; }
  body {
    background: linear-gradient(135deg, #1a1a2e 0%, #16213e 100%);
    color: #fff;
    font-family: system-ui, -apple-system, "Segoe UI", sans-serif;
    display: flex; flex-direction: column; align-items: center; justify-content: center;
    padding: 40px;
    user-select: none; -webkit-user-select: none;
  }
  #icon { font-size: 56px; margin-bottom: 24px; transition: transform 0.3s; }
  #title { font-size: 20px; font-weight: 600; margin-bottom: 8px; }
  #desc { font-size: 13px; color: rgba(255, 255, 255, 0.7); text-align: center; line-height: 1.5; margin-bottom: 32px; }
  .track { width: 100%; max-width: 320px; height: 6px; background: rgba(255, 255, 255, 0.1); border-radius: 3px; overflow: hidden; }
  #bar { height: 100%; width: 0%; background: linear-gradient(90deg, #0078d7, #00a2ed); border-radius: 3px; transition: width 0.4s ease; }
  #percent { font-size: 12px; color: rgba(255, 255, 255, 0.5); margin-top: 12px; }
</style>
</head>
<body>
  <div id="icon">⏳</div>
  <div id="title">正在更新 Keldaro</div>
  <div id="desc">准备中...</div>
  <div class="track"><div id="bar"></div></div>
  <div id="percent">0%</div>
<script>
  function setProgress(icon, title, desc, percent) {
    document.getElementById('icon').textContent = icon;
    document.getElementById('title').textContent = title;
    document.getElementById('desc').textContent = desc;
    document.getElementById('bar').style.width = percent + '%';
    document.getElementById('percent').textContent = percent + '%';
  }
  window.addEventListener('load', function () {
    (async function () {
      try {
        await window.doUpdate();
      } catch (e) {
        setProgress('❌', '更新异常', (e && e.message) || '未知错误', 0);
      }
    })();
  });
</script>
</body>
</html>
)";
  return page;
}

// Works byte by byte and adds the surrounding quotes itself, so callers must not add their own:
// the text it's becomes 'it\'s'.
std::string scriptString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // char may be signed: without the cast, the bytes of non-ASCII UTF-8 characters (0x80 and
        // up) would be negative and be escaped one by one as control characters. Byte 0x1b comes
        // out as \x1b.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  // U+2028 and U+2029 end a line inside a script string in older engines.
  for (std::size_t at; (at = out.find("\u2028")) != std::string::npos;) out.replace(at, 3, "\\u2028");
  // The separator is three bytes long in UTF-8, hence the 3. Its replacement is plain ASCII and
  // cannot match again, so the loop ends.
  for (std::size_t at; (at = out.find("\u2029")) != std::string::npos;) out.replace(at, 3, "\\u2029");
  return out + "'";
}


// The percent goes in as a bare number and is not clamped here; the page uses it both as the bar's
// width and as the label, so 40 gives "40%" twice.
std::string setProgressCall(std::string_view icon, std::string_view title, std::string_view desc, int percent) {
  return fmt::format("setProgress({}, {}, {}, {})", scriptString(icon), scriptString(title), scriptString(desc), percent);
}

// The page is a fmt format string: braces belonging to the CSS must be doubled, and the two single
// pairs take the title and the message in that order.
std::string errorHTML(std::string_view title, std::string_view message) {
  return fmt::format(R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<style>
  * {{ margin: 0; padding: 0; box-sizing: border-box; }}
  html, body {{ height: 100%; }}
  body {{
    background: #1a1a2e; color: #fff;
    font-family: system-ui, -apple-system, "Segoe UI", sans-serif;
    display: flex; flex-direction: column; align-items: center; justify-content: center;
    padding: 40px; text-align: center;
  }}
  .icon {{ font-size: 48px; margin-bottom: 20px; }}
  .title {{ font-size: 18px; font-weight: 600; color: #ff6b6b; margin-bottom: 12px; }}
  .message {{ font-size: 13px; color: rgba(255, 255, 255, 0.7); line-height: 1.6; }}
</style>
</head>
<body>
  <div class="icon">⚠️</div>
  <div class="title">{}</div>
  <div class="message">{}</div>
</body>
</html>
)",
                     utils::htmlEscape(title), utils::htmlEscape(message));
}

// Base64 spares the page any URL escaping: a bare # from its colours would otherwise start the
// URL's fragment and cut the page off.
std::string dataUrl(std::string_view html) { return "data:text/html;base64," + utils::encodeBase64(html); }

}  // namespace keldaro::updater
