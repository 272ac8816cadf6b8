#pragma once

#include <string>
#include <string_view>

namespace keldaro::http {

// The Content-Disposition of a download named `name`: "attachment; filename=<name>" with the bare
// name, for clients that read only that, then "; filename*=UTF-8''<name percent-encoded>" (RFC
// 6266, RFC 8187), which clients that know it prefer, so names outside ASCII survive. Control
// characters (CR and LF among them) become "_" in the bare form and are encoded in the other, so
// a name can never end the header or start another.
std::string attachmentDisposition(std::string_view name);

}  // namespace keldaro::http
