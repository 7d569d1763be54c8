// One HTTP/1.1 request over a fresh loopback TCP connection, answered
// synchronously: what a browser's request looks like to the web console,
// with the headers a test chooses (Host, Origin, Cookie).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <string>

namespace itarnvale::test {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpCall {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::string method = "GET";
  std::string target = "/";
  std::string host;  // empty: address:port
  std::string origin;  // empty: none
  std::string cookie;  // empty: none
  std::string content_type;
  std::string body;
};

inline HttpAnswer Http(const HttpCall& c) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(c.address), c.port});
  http::request<http::string_body> req{http::string_to_verb(c.method), c.target, 11};
  req.set(http::field::host, c.host.empty() ? c.address + ":" + std::to_string(c.port) : c.host);
  if (!c.origin.empty()) req.set(http::field::origin, c.origin);
  if (!c.cookie.empty()) req.set(http::field::cookie, c.cookie);
  if (!c.content_type.empty()) req.set(http::field::content_type, c.content_type);
  req.body() = c.body;
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser);
  HttpAnswer a;
  a.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[name] = std::string(f.value());
  }
  a.body = parser.get().body();
  return a;
}

}  // namespace itarnvale::test
