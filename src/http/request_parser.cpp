#include "http/request_parser.hpp"

namespace http {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb method, string_view method_string, string_view target, int version,
                                    error_code&) {
  method_ = method;
  version_ = version;
  request_.method = method_string;
  request_.target = target;
  request_.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

void RequestParser::on_response_impl(int, string_view, int, error_code&) {}  // a request parser reads no status line

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code&) {
  if (name == bhttp::field::host) {
    request_.host = value;
  } else {
    request_.headers.Add(std::string(name_string), std::string(value));
  }
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  if (content_length) request_.content_length = *content_length;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace http
