/*
 * Rebuilds addresses with the platform keys and decides whether a download address is acceptable.
 * The two public functions share no state and parse their input afresh at each call. The
 * acceptance check reduces both addresses to scheme, host and port, so that different spellings of
 * one origin compare equal.
 */
#include "update/address.h"

#include <map>
#include <optional>
#include <vector>

#include <boost/url.hpp>

#include "update/platform.h"
#include "utils/ascii_space.h"
#include "utils/form_encode.h"

namespace keldaro::update {
namespace urls = boost::urls;

std::string appendPlatformQuery(const std::string& address) {
  auto parsed = urls::parse_uri_reference(address);
  if (!parsed) return address;
  urls::url url(*parsed);
  std::map<std::string, std::vector<std::string>> keys;
  // Values are grouped per key, so a repeated key keeps all its values in their order, and a key
  // without a value comes back as "key=".
  for (auto param : url.params()) keys[param.key].push_back(param.has_value ? std::string(param.value) : std::string());
  keys["os"] = {kPlatformOs};
  keys["arch"] = {kPlatformArch};
  std::string query;
  for (const auto& [key, values] : keys) {
    for (const auto& value : values) {
      if (!query.empty()) query += '&';
      query += utils::formEncode(key) + "=" + utils::formEncode(value);
    }
  }
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
};

std::optional<Origin> originOf(const std::string& address) {
  auto parsed = urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin o{.scheme = utils::lowerAscii(parsed->scheme()), .host = utils::lowerAscii(parsed->encoded_host())};
  if (parsed->has_port()) {
    o.port = parsed->port_number();
    if (o.port == 0) return std::nullopt;
  } else if (o.scheme == "https") {
    o.port = 443;
  } else if (o.scheme == "http") {
    o.port = 80;
  }
  return o;
}

}  // namespace

bool isTrustedDownloadUrl(const std::string& downloadUrl, const std::string& serviceAddress) {
  auto target = originOf(downloadUrl);
  if (!target || target->host.empty()) return false;
  // Https passes for every host, before the service address is even parsed.
  if (target->scheme == "https") return true;
  auto service = originOf(serviceAddress);
  return service && (target->scheme == "http") && target->scheme == service->scheme && target->host == service->host &&
         target->port == service->port;
}

}  // namespace keldaro::update
