#pragma once

// The HTTP/1.1 request parser of the server: Beast's parser state machine
// writing the request line, the header fields and the body straight into our
// Request. Included by the server alone (it brings Beast in).

#include "http/http.hpp"

#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>

namespace tarvic::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  // Bytes of the body are counted but not kept (a body nobody read, skipped
  // to reach the next request).
  void DiscardBody() { discard_ = true; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    request_.headers.Add(std::string(name), std::string(value));
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && !discard_) request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }

  std::size_t on_body_impl(string_view data, error_code&) override {
    if (!discard_) request_.body.append(data.data(), data.size());
    return data.size();
  }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override {
    if (!discard_) request_.body.append(data.data(), data.size());
    return data.size();
  }

  void on_finish_impl(error_code&) override {}

  Request& request_;
  bool discard_ = false;
};

}  // namespace tarvic::http
