// The upgrade request's verdict, as a function of the request alone.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <string>

#include "UpgradeRequest.h"

using namespace itarnvale;
namespace http = boost::beast::http;

namespace {

// The token is 32 characters long; the cases below cut it to 31 or extend it to 33.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// A request as a client library sends it; `edit` changes it before the verdict.
http::request<http::string_body> Request(const std::string& target) {
  // 11 is HTTP/1.1, which the HTTP/1.0 case changes to 10.
  http::request<http::string_body> r{http::verb::get, target, 11};
  r.set(http::field::host, "127.0.0.1:8710");
  r.set(http::field::connection, "Upgrade");
  r.set(http::field::upgrade, "websocket");
  r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  r.set(http::field::sec_websocket_version, "13");
  return r;
}

}  // namespace

// The verdicts fix the order of the checks. The path is judged first (404 even without a token),
// then the token (401 even with the Connection header removed), then the form of the upgrade
// (400). A matching query token wins over a wrong header, and "Bearer" must be written exactly so.
TEST(UpgradeRequest, Verdicts) {
  using S = http::status;
  struct Case {
    const char* what;
    std::string target;
    std::string authorization;  // empty: no header
    bool needs_token;
    std::string token;          // the server's
    S want;                     // ok: accepted
    const char* body;
    void (*edit)(http::request<http::string_body>&) = nullptr;
  } cases[] = {
      {"bearer token", "/automation", "Bearer " + kToken, true, kToken, S::ok, ""},
      {"query token", "/automation?token=" + kToken, "", true, kToken, S::ok, ""},
      {"query token among others", "/automation?a=1&token=" + kToken + "&b", "", true, kToken, S::ok, ""},
      {"a wrong header beside a right query", "/automation?token=" + kToken, "Bearer nope", true, kToken, S::ok, ""},
      {"no token needed (Unix socket)", "/automation", "", false, "", S::ok, ""},
      {"no token", "/automation", "", true, kToken, S::unauthorized, "token required\n"},
      {"wrong bearer token", "/automation", "Bearer " + kToken + "0", true, kToken, S::unauthorized, "token required\n"},
      {"a prefix of the token", "/automation?token=" + kToken.substr(0, 31), "", true, kToken, S::unauthorized,
       "token required\n"},
      {"empty query token", "/automation?token=", "", true, kToken, S::unauthorized, "token required\n"},
      {"token without Bearer", "/automation", kToken, true, kToken, S::unauthorized, "token required\n"},
      {"lower-case bearer", "/automation", "bearer " + kToken, true, kToken, S::unauthorized, "token required\n"},
      {"the server has no token", "/automation?token=", "Bearer ", true, "", S::unauthorized, "token required\n"},
      {"another path", "/other?token=" + kToken, "", true, kToken, S::not_found, "no such endpoint\n"},
      {"a longer path", "/automation/x", "Bearer " + kToken, true, kToken, S::not_found, "no such endpoint\n"},
      {"the path is looked at before the token", "/", "", true, kToken, S::not_found, "no such endpoint\n"},
      {"no Upgrade header", "/automation", "Bearer " + kToken, true, kToken, S::bad_request,
       "WebSocket upgrade expected\n", [](http::request<http::string_body>& r) { r.erase(http::field::upgrade); }},
      {"POST", "/automation", "", false, "", S::bad_request, "WebSocket upgrade expected\n",
       [](http::request<http::string_body>& r) { r.method(http::verb::post); }},
      {"HTTP/1.0", "/automation", "", false, "", S::bad_request, "WebSocket upgrade expected\n",
       [](http::request<http::string_body>& r) { r.version(10); }},
      {"the token before the upgrade", "/automation", "", true, kToken, S::unauthorized, "token required\n",
       [](http::request<http::string_body>& r) { r.erase(http::field::connection); }},
  };
  for (const auto& k : cases) {
    auto r = Request(k.target);
    if (!k.authorization.empty()) r.set(http::field::authorization, k.authorization);
    if (k.edit) k.edit(r);
    UpgradeVerdict v = JudgeUpgrade(r, k.needs_token, k.token);
    // Status and body are checked only on a refusal; an accepted verdict is not compared further.
    EXPECT_EQ(v.accept, k.want == S::ok) << k.what;
    if (k.want != S::ok) {
      EXPECT_EQ(v.status, k.want) << k.what;
      EXPECT_EQ(v.body, k.body) << k.what;
    }
  }
}

// A match needs the whole token. A 31-character prefix, one extra character, a first or last
// character changed and 32 NUL bytes all fail.
TEST(UpgradeRequest, TokenMatchesOnlyTheWholeToken) {
  struct Case {
    std::string presented;
    bool want;
  } cases[] = {
      {kToken, true}, {"", false}, {kToken.substr(0, 31), false}, {kToken + "0", false},
      {"1" + kToken.substr(1), false}, {kToken.substr(0, 31) + "0", false}, {std::string(32, '\0'), false},
  };
  for (const auto& k : cases) EXPECT_EQ(TokenMatches(k.presented, kToken), k.want) << k.presented;
  // Two empty strings match here. The verdict case "the server has no token" is still refused, so
  // JudgeUpgrade turns away an empty token beyond this comparison.
  EXPECT_TRUE(TokenMatches("", ""));
}
