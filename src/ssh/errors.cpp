/*
 * Sorts failures into a refused channel, where the connection still works, and a lost connection,
 * where a reconnect may help. Both tests look at the error's kind first and then search its
 * message for known phrases. The refusal test runs first inside the other, so no error passes
 * both.
 */
#include "ssh/errors.h"

#include <algorithm>
#include <span>
#include <cctype>
#include <string>
#include <string_view>

namespace keldaro::ssh {
namespace {

// Fallbacks for errors whose origin did not set a kind (texts from the SSH or socket layer).
constexpr std::string_view kCapacityTexts[] = {"administratively prohibited", "too many sessions",
                                               "too many channels",           "no more sessions",
                                               "maximum number of sessions",  "channel open failure",
                                               "unable to open new channel",  "open failed"};
constexpr std::string_view kGoneTexts[] = {"use of closed network connection", "connection reset",
                                           "broken pipe",                       "connection aborted",
                                           "ssh: disconnect",                   "ssh: connection lost",
                                           "connection closed",                 "software caused connection abort"};

// Only the message is lowered, so a needle must be written in lower case to match.
bool textHasAny(const Error& error, std::span<const std::string_view> needles) {
  std::string lower = error.message();
  // The unsigned char matters: messages can hold UTF-8 Chinese text, and std::tolower is undefined
  // for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Error errReconnectInProgress() { return Error("正在重连中，请稍候", ErrorKind::ReconnectInProgress); }

bool IsReconnectInProgress(const Error& error) { return error.is(ErrorKind::ReconnectInProgress); }

// The new kind outranks the cause's text: even around "broken pipe", isUnderlyingConnError()
// returns false.
Error channelOnlyError(Error cause) {
  std::string text = "SSH 会话不可用（底层连接仍在）: " + cause.message();
  return Error::around(std::move(text), std::move(cause)).withKind(ErrorKind::ChannelRefused);
}

bool isChannelCapacityError(const Error* error) {
  if (!error) return false;
  return error->is(ErrorKind::ChannelRefused) || textHasAny(*error, kCapacityTexts);
}

bool isUnderlyingConnError(const Error* error) {
  // A refusal phrase in the text wins even over ErrorKind::ConnectionGone.
  if (!error || isChannelCapacityError(error)) return false;
  return error->is(ErrorKind::ConnectionGone) || textHasAny(*error, kGoneTexts);
}

}  // namespace keldaro::ssh
