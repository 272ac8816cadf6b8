#pragma once

#include <string>
#include <string_view>

namespace keldaro::update {

// `address` with the query keys `os` and `arch` set to this build's platform (other keys stay; the
// query is written again with its keys in sorted order). An address that does not parse comes
// back unchanged.
std::string appendPlatformQuery(const std::string& address);

// True iff the archive address the update service named may be fetched: https, or the same
// scheme, host and port as `serviceAddress`, the configured service. Anything else could make
// the service's answer point the download at a plain-text or local address.
bool isTrustedDownloadUrl(const std::string& downloadUrl, const std::string& serviceAddress);

}  // namespace keldaro::update
