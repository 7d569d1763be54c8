// itarnvale-ctl: a command-line client of the server's remote endpoint.
//
//   itarnvale-ctl [--home DIR] invoke <class> <member> [JSON args...]
//   itarnvale-ctl [--home DIR] get|put <class> <member> [JSON args...]
//   itarnvale-ctl [--home DIR] typelib
//
// It connects through the Unix socket in the home folder (--home, else
// $ITARNVALE_HOME, else the current folder), creates one object of the
// class, calls the member and prints the JSON answer.
#include <cstdlib>
#include <iostream>

#include "RpcClient.h"

using namespace itarnvale;

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::filesystem::path home = std::getenv("ITARNVALE_HOME") ? std::getenv("ITARNVALE_HOME") : ".";
  if (a.size() >= 2 && a[0] == "--home") {
    home = a[1];
    a.erase(a.begin(), a.begin() + 2);
  }
  auto usage = [] {
    std::cerr << "usage: itarnvale-ctl [--home DIR] invoke|get|put <class> <member> [JSON args...]\n"
                 "       itarnvale-ctl [--home DIR] typelib\n";
    return 2;
  };
  if (a.empty()) return usage();
  try {
    auto client = RpcClient::ConnectUnix(home / "itarnvale.sock");
    if (a[0] == "typelib") {
      std::cout << client->Call("GetTypeLibrary").dump(2) << "\n";
      return 0;
    }
    if ((a[0] != "invoke" && a[0] != "get" && a[0] != "put") || a.size() < 3) return usage();
    Json args = Json::array();
    for (size_t i = 3; i < a.size(); ++i) {
      try {
        args.push_back(Json::parse(a[i]));
      } catch (const std::exception&) {
        args.push_back(a[i]);  // a bare word is a string
      }
    }
    Json created = client->Call("CreateObject", {{"class", a[1]}});
    Json member = a[2];
    if (!a[2].empty() && std::isdigit(static_cast<unsigned char>(a[2][0]))) member = std::stol(a[2], nullptr, 0);
    Json result = client->Call("Invoke", {{"object", created["object"]},
                                          {"member", member},
                                          {"kind", a[0] == "invoke" ? "method" : a[0]},
                                          {"args", args}});
    std::cout << result.dump() << "\n";
    client->Call("Release", {{"object", created["object"]}});
    return 0;
  } catch (const RpcError& e) {
    std::cout << Json{{"error", {{"code", e.code()}, {"message", e.what()}, {"data", e.data()}}}}.dump() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "itarnvale-ctl: " << e.what() << "\n";
    return 1;
  }
}
