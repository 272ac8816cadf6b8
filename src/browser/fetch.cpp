#include "browser/fetch.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <re2/re2.h>

#include "ssh/manager.h"
#include "ssh/shell_quote.h"
#include "utils/ascii_space.h"
#include "utils/base64.h"

namespace keldaro::browser {
namespace {

constexpr int kDefaultTimeoutSeconds = 25;
// What the SSH round trip may add to curl's own --max-time before the command is given up.
constexpr std::chrono::seconds kCommandMargin{10};
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36";
constexpr int kCurlFileTooLarge = 63;

const RE2& addressPattern() {
  static const RE2 re(R"re(^[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+$)re");
  return re;
}

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::InvalidArgument); }

// Splits "user@host:port" into the host alone; an error names what a parser would refuse.
Result<std::string> hostOf(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(Error("missing ']' in host"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(Error("invalid port after host"));
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(Error("invalid port \":" + std::string(port) + "\" after host"));
  }
  return std::string(host);
}

bool isHeaderNameChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Result<TargetURL> validateTargetURL(std::string_view text) {
  text = utils::trimAsciiSpace(text);
  if (text.empty()) return std::unexpected(invalid("URL 不能为空"));
  if (text.front() == '-' || !RE2::FullMatch(text, addressPattern())) {
    return std::unexpected(invalid("URL 含有非法字符"));
  }
  TargetURL url;
  size_t colon = text.find(':');
  size_t firstSlash = text.find('/');
  if (colon == 0) return std::unexpected(invalid("URL 解析失败: missing protocol scheme"));
  if (colon == std::string_view::npos || (firstSlash != std::string_view::npos && firstSlash < colon)) {
    return std::unexpected(invalid("仅支持 http/https 协议"));
  }
  url.scheme = utils::lowerAscii(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::unexpected(invalid("仅支持 http/https 协议"));
  std::string_view after = text.substr(colon + 1);
  if (!after.starts_with("//")) return std::unexpected(invalid("URL 缺少主机名"));
  after.remove_prefix(2);
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  auto host = hostOf(authority);
  if (!host) return std::unexpected(invalid("URL 解析失败: " + host.error().message()));
  if (host->empty()) return std::unexpected(invalid("URL 缺少主机名"));
  url.authority = std::string(authority);
  url.host = std::move(*host);
  url.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  return url;
}

std::string refererOrigin(const TargetURL& url) {
  std::string_view hostPort = url.authority;
  if (size_t at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  return url.scheme + "://" + std::string(hostPort) + "/";
}

std::string sanitizeID(std::string_view sessionId) {
  std::string out;
  for (char c : sessionId) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) out += c;
    if (out.size() == 40) break;
  }
  return out.empty() ? "default" : out;
}

std::string decodeB64(std::string_view text) {
  return utils::decodeBase64(utils::trimAsciiSpace(text)).value_or(std::string());
}

Result<std::string> buildFetchCommand(const FetchRequest& request) {
  if (request.body.size() > kMaxRequestBody) {
    return std::unexpected(invalid("请求体过大(超过 " + std::to_string(kMaxRequestBody / 1024) + " KB)"));
  }
  for (const auto& [name, value] : request.headers) {
    // A line break in a value would let the caller add header lines of its own.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHeaderNameChar) ||
        value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(invalid("请求头无效: " + name));
    }
  }
  int timeout = request.timeoutSeconds > 0 ? request.timeoutSeconds : kDefaultTimeoutSeconds;
  std::string method = request.method.empty() ? "GET" : request.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  std::string jar = "\"$k/" + sanitizeID(request.sessionId) + "\"";

  // umask 077 keeps the work folder, the jar folder and the jar itself private to the account;
  // the jar lives in the home folder, where no other account can plant a file or link first.
  // Without mktemp the work folder goes into that private folder too, never a guessable /tmp name.
  std::string line =
      "umask 077 ; k=\"$HOME/.keldaro_cookies\" ; mkdir -p \"$k\" && chmod 700 \"$k\" ; "
      "d=$(mktemp -d 2>/dev/null) || { d=\"$k/w$$\" && mkdir \"$d\" ; } || exit 1 ; ";
  // The body goes straight from curl through head into Base64 on standard output, first, with no
  // copy on the host's disk: head stops a body without a length at the cap (--max-filesize alone
  // only refuses announced lengths). The final address goes to standard error for that reason,
  // and curl's status is kept: a cut-off transfer is no success. GNU and BusyBox base64 write one
  // line with -w0; another base64 has its line breaks removed.
  line += "{ curl -s -g --proto =http,https --proto-redir =http,https -L --max-redirs 8 --compressed";
  line += " --max-time " + std::to_string(timeout) + " --max-filesize " + std::to_string(kMaxResponseBody);
  line += " -A " + ssh::shellQuoteSingle(kUserAgent);
  line += " -b " + jar + " -c " + jar;
  line += " -D \"$d/h\" -o - -w " + ssh::shellQuoteSingle("%{stderr}%{url_effective}");
  for (const auto& [name, value] : request.headers) {
    if (value.empty()) continue;
    line += " -H " + ssh::shellQuoteSingle(name + ": " + value);
  }
  if (!request.body.empty()) line += " --data-binary @-";
  if (method != "GET") line += " -X " + ssh::shellQuoteSingle(method);
  line += " " + ssh::shellQuoteSingle(request.url);
  line += " 2>\"$d/u\" ; echo $? > \"$d/e\" ; } | head -c " + std::to_string(kMaxResponseBody + 1) + " | ";

  std::string sep = ssh::shellQuoteSingle(kFetchSeparator);
  auto base64 = [](const std::string& input) {
    return "{ base64 -w0 " + input + " 2>/dev/null || base64 " + input + " 2>/dev/null | tr -d '\\n' ; }";
  };
  line += base64("") + " ; printf %s " + sep + " ; ";
  for (const char* file : {"h", "u"}) {
    line += base64(std::string("< \"$d/") + file + "\"") + " ; printf %s " + sep + " ; ";
  }
  line += "cat \"$d/e\" 2>/dev/null ; rm -rf \"$d\"";
  return line;
}

Result<remoteResponse> parseFetchOutput(std::string_view output, const std::string& requestedURL) {
  output = utils::trimAsciiSpace(output);
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = output.find(kFetchSeparator);
    pieces.push_back(output.substr(0, at));
    if (at == std::string_view::npos) break;
    output.remove_prefix(at + kFetchSeparator.size());
  }
  int curlStatus = -1;
  if (pieces.size() == 4) {
    std::string_view code = utils::trimAsciiSpace(pieces[3]);
    auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), curlStatus);
    if (ec != std::errc() || ptr != code.data() + code.size()) curlStatus = -1;
  }
  if (pieces.size() != 4 || curlStatus < 0) {
    return std::unexpected(Error("远程响应格式异常(远程主机可能缺少 curl 或 base64 命令)"));
  }

  remoteResponse response;
  response.body = decodeB64(pieces[0]);
  HeaderBlock block = parseHeaderBlock(decodeB64(pieces[1]));
  response.status = block.status;
  response.header = std::move(block.header);
  response.finalURL = decodeB64(pieces[2]);
  if (response.finalURL.empty()) response.finalURL = requestedURL;

  if (curlStatus == kCurlFileTooLarge || response.body.size() > kMaxResponseBody) {
    return std::unexpected(Error("目标站点响应过大(超过 " + std::to_string(kMaxResponseBody >> 20) + " MB)"));
  }
  if (response.status == 0 && response.body.empty()) {
    return std::unexpected(Error("目标站点无响应(超时, 或远程主机无法出网)"));
  }
  if (curlStatus != 0) {
    return std::unexpected(Error("目标站点响应不完整(curl 退出码 " + std::to_string(curlStatus) + ")"));
  }
  return response;
}

Result<remoteResponse> doRemote(ssh::SSHManager& manager, const FetchRequest& request) {
  auto command = buildFetchCommand(request);
  if (!command) return std::unexpected(std::move(command.error()));
  int timeout = request.timeoutSeconds > 0 ? request.timeoutSeconds : kDefaultTimeoutSeconds;
  auto ran = manager.ExecuteWithInput(request.sessionId, *command, request.body,
                                      std::chrono::seconds(timeout) + kCommandMargin);
  if (!ran) return std::unexpected(std::move(ran.error()).wrap("远程主机执行失败: "));
  return parseFetchOutput(ran->out, request.url);
}

}  // namespace keldaro::browser
