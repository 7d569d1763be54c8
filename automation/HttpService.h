// Plain HTTP requests on the endpoint's TCP listener, beside the WebSocket
// of /automation: a service that the endpoint hands every request it does
// not serve itself (any path but /automation).
//
// Contract: the endpoint reads the request's header, asks BodyLimit, reads
// the body within that limit (a larger body ends the connection with 413),
// then calls Serve on the main thread. Serve answers through `reply`
// exactly once, at once or later (on the main thread); the connection
// waits for it without a deadline and is closed after the answer is written
// (one request per connection). `reply` holds the connection until it is
// called or destroyed; a connection closed meanwhile (the endpoint stopped)
// makes it do nothing.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>

namespace itarnvale {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpReply = std::function<void(HttpResponse)>;

class HttpService {
 public:
  virtual ~HttpService() = default;
  // The largest body accepted for a request with this header.
  virtual uint64_t BodyLimit(const boost::beast::http::request_header<>& header) const = 0;
  virtual void Serve(HttpRequest request, HttpReply reply) = 0;
};

}  // namespace itarnvale
