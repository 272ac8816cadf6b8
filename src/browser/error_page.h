#pragma once

#include <string>
#include <string_view>

namespace keldaro::browser {

// `text` with "&", "<" and ">" escaped, in that order; quotes stay, since the text only ever
// lands between tags.
std::string htmlTextEscape(std::string_view text);

// The self-contained page the frame shows when a fetch fails: the heading "无法访问该页面" and
// `message`, escaped, on the front end's dark background. Served as "text/html; charset=utf-8".
std::string errorPageHTML(std::string_view message);

}  // namespace keldaro::browser
