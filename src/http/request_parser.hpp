#pragma once
// RequestParser: reads one request straight into a Request. Beast's own
// request parser keeps header fields in a container that throws on a value
// over 64 KiB; this one keeps them in Headers, bounded only by the parser's
// header limit. Internal to the server.

#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>

#include "http/request.hpp"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  Request& request() { return request_; }
  boost::beast::http::verb method() const { return method_; }
  int version() const { return version_; }

 private:
  void on_request_impl(boost::beast::http::verb method, string_view method_string, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int status, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request request_;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  int version_ = 11;
};

}  // namespace http
