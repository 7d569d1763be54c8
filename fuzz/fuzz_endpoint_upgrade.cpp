// Fuzz target: a connection's first request, the one that asks for the
// WebSocket upgrade, read by Beast's request parser within the bounds the
// endpoint reads it with and judged by JudgeUpgrade.
//
// Input: one byte choosing whether the listener needs the token (its low
// bit), then the bytes the client sends.
//
// Invariants checked:
//   - an accepted request asked for /automation with a WebSocket upgrade;
//   - where the token is needed, an accepted request carried it, in the
//     Authorization header or the query; where it is not, the verdict does
//     not depend on the token;
//   - a refusal has a 4xx status and a text to answer with.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "UpgradeRequest.h"

namespace http = boost::beast::http;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

bool CarriesToken(const http::request<http::string_body>& request) {
  const std::string auth(request[http::field::authorization]);
  if (auth == "Bearer " + kToken) return true;
  const std::string_view target(request.target().data(), request.target().size());
  return target.find("token=" + kToken) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool needs_token = (data[0] & 1) != 0;
  http::request_parser<http::string_body> parser;
  // The endpoint reads the request with Beast's default bounds for a
  // request (8 KiB of header, 1 MiB of body).
  boost::system::error_code ec;
  size_t at = 1;
  while (at < size && !parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(data + at, size - at), ec);
    if (ec == http::error::need_more) break;
    if (ec) return 0;  // refused by the parser: the connection just ends
    if (used == 0) break;
    at += used;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  const http::request<http::string_body>& request = parser.get();

  const itarnvale::UpgradeVerdict verdict = itarnvale::JudgeUpgrade(request, needs_token, kToken);
  if (verdict.accept) {
    const std::string_view target(request.target().data(), request.target().size());
    FUZZ_CHECK(target.substr(0, target.find('?')) == "/automation");
    FUZZ_CHECK(boost::beast::websocket::is_upgrade(request));
    if (needs_token) FUZZ_CHECK(CarriesToken(request));
  } else {
    const unsigned status = static_cast<unsigned>(verdict.status);
    FUZZ_CHECK(status >= 400 && status < 500);
    FUZZ_CHECK(!verdict.body.empty());
  }
  if (!needs_token) {
    const itarnvale::UpgradeVerdict other = itarnvale::JudgeUpgrade(request, false, "another token");
    FUZZ_CHECK(other.accept == verdict.accept && other.status == verdict.status);
  }
  return 0;
}
