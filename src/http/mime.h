#pragma once

#include <string>
#include <string_view>

namespace keldaro::http {

// The content type for a file extension given with its dot (".html"), case-insensitive; "" when
// the extension is not known. Text types carry "; charset=utf-8". The table is built in rather
// than read from the system's mime.types, so answers do not change from one machine to another.
std::string contentTypeByExtension(std::string_view ext);

// The content type of `data` judged from its first 512 bytes, by the subset of the WHATWG MIME
// sniffing algorithm browsers agree on. Never empty: "application/octet-stream" when nothing
// else fits, "text/plain; charset=utf-8" for data without binary bytes (an empty input included).
std::string detectContentType(std::string_view data);

}  // namespace keldaro::http
