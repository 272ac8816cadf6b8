#pragma once

#include <string>
#include <string_view>

namespace keldaro::updater {

// The progress page: an icon, a title, a line of description and a progress bar, with the
// page's setProgress(icon, title, desc, percent). Once loaded it calls the bound doUpdate()
// once; when that call is rejected it shows the failure.
const std::string& progressPage();

// The script call that shows one step on the progress page; the texts reach the page as text.
std::string setProgressCall(std::string_view icon, std::string_view title, std::string_view desc, int percent);

// The error window's page: a warning icon, `title` and `message`, both shown as text.
std::string errorHTML(std::string_view title, std::string_view message);

// "data:text/html;base64,..." of `html`.
std::string dataUrl(std::string_view html);

// `text` as a single-quoted script string literal.
std::string scriptString(std::string_view text);

}  // namespace keldaro::updater
