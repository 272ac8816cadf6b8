/*
 * Collects what Beast's parser reports through its callbacks: the head is copied into members,
 * body bytes go to the buffer the caller lent.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <cstring>

namespace keldaro::http {

namespace beast = boost::beast;

RequestParser::RequestParser(std::uint32_t headerLimit) {
  header_limit(headerLimit);
  // Lifts Beast's default body limit, which would otherwise end a large upload with an error.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                                    int version, boost::system::error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                                  boost::system::error_code&) {
  // Trailer fields come after the head; nothing reads them, so they are not kept.
  if (!is_header_done()) headers_.add({name.data(), name.size()}, {value.data(), value.size()});
}

std::size_t RequestParser::on_body_impl(beast::string_view body, boost::system::error_code& ec) {
  // Takes only what fits: with 10 bytes offered and 4 free, 4 are copied, need_buffer is set and 4
  // is returned, so the other 6 remain for the next loan.
  std::size_t n = std::min(body.size(), bodyRoom_);
  if (n > 0) {
    std::memcpy(bodyData_, body.data(), n);
    bodyData_ += n;
    bodyRoom_ -= n;
  }
  if (n < body.size()) ec = beast::http::error::need_buffer;
  return n;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace keldaro::http
