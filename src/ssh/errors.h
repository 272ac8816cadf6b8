#pragma once

#include "utils/result.h"

namespace keldaro::ssh {

// Returned while a reconnect of the same session runs: "正在重连中，请稍候".
Error errReconnectInProgress();
bool IsReconnectInProgress(const Error& error);

// A channel could not be opened while the connection itself lives: wraps the failure as
// ErrorKind::ChannelRefused, whatever its own kind was, so nobody reconnects over it.
Error channelOnlyError(Error cause);

// The server refused a channel (its per-connection limit, say): the connection is fine.
bool isChannelCapacityError(const Error* error);
// The connection itself is gone: a reconnect may help.
bool isUnderlyingConnError(const Error* error);

}  // namespace keldaro::ssh
