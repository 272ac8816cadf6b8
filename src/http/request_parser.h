#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "http/headers.h"

namespace keldaro::http {

// Beast's request parser with our own field storage, for the server's connections.
//
// Beast's message fields hold at most 64 KiB per name or value and throw beyond; here a single
// field may be as long as the head limit allows. The body is parsed into memory the caller
// lends with lendBody(), as Beast's buffer_body does: once the loan is used up, put() stops with
// error::need_buffer. Fields of a chunked body's trailer are parsed and dropped.
//
// Thread safety: none; one connection's current owner uses it.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // `headerLimit`: bytes of request line and fields; beyond it put() fails with
  // error::header_limit. The body has no limit.
  explicit RequestParser(std::uint32_t headerLimit);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }  // 10 or 11
  const Headers& headers() const { return headers_; }

  // Body bytes parsed from now on go to [data, data + size).
  void lendBody(char* data, std::size_t size) {
    bodyData_ = data;
    bodyRoom_ = size;
  }
  // Bytes of the current loan still free.
  std::size_t bodyRoom() const { return bodyRoom_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::system::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  std::string method_;
  std::string target_;
  int version_ = 11;
  Headers headers_;
  char* bodyData_ = nullptr;
  std::size_t bodyRoom_ = 0;
};

}  // namespace keldaro::http
