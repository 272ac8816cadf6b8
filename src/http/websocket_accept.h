#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>

#include "http/headers.h"
#include "http/request.h"
#include "http/websocket.h"
#include "utils/result.h"

namespace keldaro::http {

// Answers a WebSocket upgrade on a connection the server has read a request head from.
//
// Called on the handler's thread, which owns `socket` at that moment: the answer is written
// synchronously, then the socket runs asynchronously on a strand of its io_context (a socket on
// any other executor is answered 500), which must keep running while the WebSocket is in use.
//
// `leftover` holds the bytes read after the head (the client's first frames, if it did not wait
// for the answer). `head` and `request` describe the same request: `request` is what the checks
// read, `head` is the parser's view of it (pass `parser.get()`).
//
// The checks run in this order, each refusal written with a text/plain body and
// "Sec-WebSocket-Version: 13" and the connection then closed:
//   no "upgrade" token in Connection, no "websocket" token in Upgrade -> 400 "Bad Request\n";
//   method other than GET -> 405; no "13" token in Sec-WebSocket-Version -> 400;
//   Sec-WebSocket-Extensions in `responseHeaders` -> 500; options.checkOrigin false -> 403;
//   Sec-WebSocket-Key not the base64 form of 16 bytes -> 400.
// The sub-protocol is the first of options.subprotocols the client offers; with none configured
// it is the Sec-WebSocket-Protocol of `responseHeaders`, if any. `responseHeaders` go into the
// answer, refusal or 101, except the fields the handshake itself sets. Compression is never
// negotiated.
//
// `status` receives the status sent (101 or the refusal's). A refusal fails with
// ErrorKind::InvalidArgument, a transport failure with ErrorKind::ConnectionGone; the socket is
// closed in both cases.
[[nodiscard]] Result<std::shared_ptr<WebSocket>> acceptWebSocket(
    boost::asio::ip::tcp::socket&& socket, boost::beast::flat_buffer&& leftover,
    const boost::beast::http::request_header<>& head, const Request& request,
    const WebSocketOptions& options, const Headers& responseHeaders, int& status);

}  // namespace keldaro::http
