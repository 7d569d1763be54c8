// The decision on a connection's first request, before it becomes a
// WebSocket: it must ask for path /automation, be a WebSocket upgrade
// (GET, HTTP/1.1 or later, `Connection: upgrade`, `Upgrade: websocket`) and,
// where the listener needs one, carry the token, as
// `Authorization: Bearer <token>` or as the query parameter `token`.
//
// A pure function of the request: no socket, no state, so it can be called
// (and fuzzed) on its own. The endpoint answers a refusal with the verdict's
// status and text and closes the connection; an accepted request goes on to
// the WebSocket handshake, which checks the handshake's own headers
// (Sec-WebSocket-Key, Sec-WebSocket-Version) itself.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

namespace itarnvale {

struct UpgradeVerdict {
  bool accept = false;
  // For a refusal: the HTTP status and the short text body to answer with.
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string body;

  static UpgradeVerdict Accept() { return UpgradeVerdict{true, boost::beast::http::status::ok, {}}; }
  static UpgradeVerdict Refuse(boost::beast::http::status status, std::string body) {
    return UpgradeVerdict{false, status, std::move(body)};
  }
};

// The path's verdict first (404 `no such endpoint`), then the token's (401
// `token required`), then the upgrade's (400 `WebSocket upgrade expected`).
// With `needs_token` and an empty `token` every request is refused (401):
// no client can present an empty token.
UpgradeVerdict JudgeUpgrade(const boost::beast::http::request<boost::beast::http::string_body>& request,
                            bool needs_token, const std::string& token);

// Whether `presented` equals `token`, in a time that depends on the length
// of `token` only, not on where the two first differ.
bool TokenMatches(std::string_view presented, std::string_view token);

}  // namespace itarnvale
