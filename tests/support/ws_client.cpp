/*
 * Drives one WebSocket connection with blocking Beast calls, turning error codes into return
 * values instead of exceptions. connect() has to succeed before send() or read() can work. They
 * share the one stream in Impl, which keeps Boost out of the header.
 */
#include "support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace keldaro::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() {
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

bool WsClient::connect(uint16_t port, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  boost::system::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  // Stored even on failure, so a refused upgrade still shows its HTTP status; a failed TCP connect
  // returns earlier and leaves status_ as it was.
  status_ = static_cast<int>(res.result_int());
  return !ec;
}

bool WsClient::send(const std::string& data, bool text) {
  boost::system::error_code ec;
  impl_->ws.text(text);
  impl_->ws.write(net::buffer(data), ec);
  return !ec;
}

std::optional<WsClient::Message> WsClient::read() {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) {
    // Other endings, such as a dropped connection, leave closeCode_ untouched.
    if (ec == websocket::error::closed) closeCode_ = impl_->ws.reason().code;
    return std::nullopt;
  }
  return Message{impl_->ws.got_text(), beast::buffers_to_string(buf.data())};
}

void WsClient::close(uint16_t code) {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_reason(code), ec);
}

}  // namespace keldaro::test
