/*
 * Works on slash-separated paths as text alone: the file system is not consulted, so symbolic
 * links and missing directories make no difference. Cleaning keeps a stack of views into the
 * caller's string, and dirName relies on it, while baseName trims on its own.
 */
#include "utils/posix_path.h"

#include <vector>

namespace keldaro::utils {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingUp = 0;  // ".." elements kept at the start of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name may be popped: "a/../../b" pops "a", then keeps "..", giving "../b".
      if (parts.size() > leadingUp) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leadingUp;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in, so "/a" is cleaned from "/" and gives "/", not ".".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace keldaro::utils
