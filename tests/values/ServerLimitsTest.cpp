// What one client can make the server program hold, and what it gets when
// it asks for more: the upgrade deadline, the connection cap, the accept
// loop at the open-file limit, the outgoing queue of a client that does not
// read, the objects of a connection and the records of a working list. Each
// case runs against the server program over real sockets, and after each
// refusal the server still answers a DeviceCount.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JsonValue.h"
#include "RpcClient.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Polls `done` until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The server program in a temporary home with the given lines in [Options]
// of ITarnvale.ini, its standard error in server.log; stopped by SIGTERM.
class Server {
 public:
  explicit Server(const std::string& options, std::map<std::string, std::string> env = {}) {
    home_.Write("ITarnvale.ini", "[Options]\nApiPort=0\n" + options);
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::create_directories(home_ / "units");
    ChildProcess::Options o;
    o.env = std::move(env);
    o.env["ITARNVALE_RUNTIME_DIR"] = (home_ / "run").string();
    o.env["ITARNVALE_UNIT_DIR"] = (home_ / "units").string();
    o.stderr_file = home_ / "server.log";
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{ITARNVALE_SERVER, "--home", home_.path().string()}, o);
    std::string ready = process_->ReadLine();
    if (ready.rfind("itarnvale ready port=", 0) != 0)
      throw std::runtime_error("the server did not start: '" + ready + "'; its log: " + Log());
    port_ = static_cast<uint16_t>(std::stoi(ready.substr(21)));
    std::ifstream(home_ / "api.token") >> token_;
  }
  ~Server() {
    if (!process_->Running()) return;
    kill(process_->pid(), SIGTERM);
    auto status = process_->WaitExit(std::chrono::seconds(30));
    EXPECT_TRUE(ExitedWith(status, 0)) << "the server did not end well; its log:\n" << Log();
    if (!status) process_->Kill();
  }

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return process_->pid(); }
  std::filesystem::path unix_socket() const { return home_ / "itarnvale.sock"; }
  std::string Log() const { return home_.Read("server.log"); }
  int LinesWith(const std::string& text) const {
    std::istringstream in(Log());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  bool LogEventuallyHas(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return Eventually([&] { return LinesWith(text) > 0; }, limit);
  }
  std::unique_ptr<RpcClient> Tcp() const { return RpcClient::ConnectTcp("127.0.0.1", port_, token_); }
  std::unique_ptr<RpcClient> Unix() const { return RpcClient::ConnectUnix(unix_socket()); }

  // DeviceCount of a fresh DevControl on a fresh Unix-socket connection:
  // 0, the directory being empty. Nothing on any failure.
  std::optional<int> DeviceCount() const {
    try {
      auto c = Unix();
      return DeviceCountOn(*c, c->Call("CreateObject", {{"class", "DevControl"}})["object"]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  static int DeviceCountOn(RpcClient& c, const Json& dev) {
    return c.Call("Invoke", {{"object", dev}, {"member", "DeviceCount"}, {"kind", "get"}, {"args", Json::array()}})["return"]
        .get<int>();
  }

  // A figure of the process from /proc: a line of its status ("VmRSS"), in kB.
  long StatusKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  // CPU time the process has used, user and system.
  std::chrono::milliseconds CpuTime() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // After the name: state is field 3, utime 14 and stime 15.
    const long ticks = std::stol(f.at(11)) + std::stol(f.at(12));
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
  }
  size_t OpenDescriptors() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd")) ++n;
    return n;
  }

 private:
  TempHome home_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
  std::string token_;
};

// A connection of the test's own, written and read as bytes: what a client
// that stalls before its upgrade, or speaks plain HTTP, does.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  explicit RawConnection(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect to " + path.string());
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
  }
  // Reads what comes until the server closes the connection (true) or
  // `limit` passes (false).
  bool ReadUntilClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return false;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;  // the end, or a reset
      received_.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server has closed the connection by now, without waiting.
  bool ClosedByServer() { return ReadUntilClosed(0ms); }
  const std::string& received() const { return received_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

std::string UpgradeRequest(const std::string& target, const std::string& token) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "\r\n";
}

// The status line's code and the body of an HTTP answer.
std::pair<int, std::string> StatusAndBody(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return {0, answer};
  size_t body = answer.find("\r\n\r\n");
  return {std::stoi(answer.substr(9, 3)), body == std::string::npos ? "" : answer.substr(body + 4)};
}

// Opens a connection and calls, the way a client that was kept waiting
// would: `attempt` again and again until it succeeds or `limit` passes.
bool EventuallyServed(const std::function<void()>& attempt, std::chrono::milliseconds limit) {
  return Eventually(
      [&] {
        try {
          attempt();
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      limit);
}

}  // namespace

// A connection that has not completed its upgrade within UpgradeTimeout is
// closed, whether it sent nothing or only part of its request, on either
// listener; an upgraded connection stays.
TEST(ServerLimits, ConnectionsThatDoNotUpgradeAreClosedAtTheDeadline) {
  Server server("UpgradeTimeout=1\n");
  auto upgraded = server.Tcp();
  Json dev = upgraded->Call("CreateObject", {{"class", "DevControl"}})["object"];
  struct Case {
    const char* what;
    bool unix_socket;
    std::string sent;
  } cases[] = {
      {"silent on TCP", false, ""},
      {"silent on the Unix socket", true, ""},
      {"the request line only", false, "GET /automation HTTP/1.1\r\n"},
      {"headers without their end", false, "GET /automation HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"},
      {"the token, and no end", false, "GET /automation HTTP/1.1\r\nAuthorization: Bearer " + server.token() + "\r\n"},
  };
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (const auto& k : cases) {
    connections.push_back(k.unix_socket ? std::make_unique<RawConnection>(server.unix_socket())
                                        : std::make_unique<RawConnection>(server.port()));
    connections.back()->Send(k.sent);
  }
  for (size_t i = 0; i < connections.size(); ++i) {
    EXPECT_TRUE(connections[i]->ReadUntilClosed(30s)) << cases[i].what;
    EXPECT_EQ(connections[i]->received(), "") << cases[i].what << ": closed without an answer";
    EXPECT_EQ(server.DeviceCount(), 0) << cases[i].what;
  }
  EXPECT_EQ(Server::DeviceCountOn(*upgraded, dev), 0) << "the upgraded connection stays open past the deadline";
  EXPECT_TRUE(server.LogEventuallyHas("had not completed its upgrade within 1 s (UpgradeTimeout)")) << server.Log();
}

// Over MaxConnections a connection is answered 503 before any upgrade,
// whatever it asked for, and closed; a flood of them is logged as a line or
// two, not a line each. Connections not yet upgraded count, and each
// listener has its own cap: the Unix socket is served while TCP is full.
TEST(ServerLimits, ConnectionsOverTheCapGet503) {
  Server server("MaxConnections=3\nUpgradeTimeout=2\n");
  std::vector<std::unique_ptr<RpcClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(server.Tcp());
  const std::string kRefusal = "refused a connection on the TCP port: 3 connections are open there (MaxConnections 3)";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"an upgrade with the token", UpgradeRequest("/automation", server.token())},
      {"an upgrade without the token", UpgradeRequest("/automation", "")},
      {"another path", UpgradeRequest("/other", server.token())},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const auto& k : cases) {
      RawConnection over(server.port());
      over.Send(k.request);
      ASSERT_TRUE(over.ReadUntilClosed(30s)) << k.what;
      auto [status, body] = StatusAndBody(over.received());
      EXPECT_EQ(status, 503) << k.what << ": " << over.received();
      EXPECT_EQ(body, "too many connections\n") << k.what;
      EXPECT_EQ(server.DeviceCount(), 0) << k.what << ": the Unix socket has its own cap";
    }
  }
  EXPECT_TRUE(server.LogEventuallyHas(kRefusal)) << server.Log();
  EXPECT_LE(server.LinesWith(kRefusal), 2) << "20 refusals in a few seconds, logged at most once in 10 s:\n" << server.Log();

  // A place comes free when a connection ends.
  held.pop_back();
  EXPECT_TRUE(EventuallyServed([&] { held.push_back(server.Tcp()); }, 30s));
  ASSERT_EQ(held.size(), 3u);

  // Connections that never upgrade fill the places too, until their deadline.
  held.clear();
  std::vector<std::unique_ptr<RawConnection>> silent;
  EXPECT_TRUE(EventuallyServed(
      [&] {
        // The three places come free as the server sees the clients go.
        silent.clear();
        for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
        RawConnection over(server.port());
        over.Send(UpgradeRequest("/automation", server.token()));
        // Taken in (a place was still free), it would be upgraded and stay.
        if (!over.ReadUntilClosed(5s) || StatusAndBody(over.received()).first != 503)
          throw std::runtime_error("not refused");
      },
      30s));
  for (auto& s : silent) EXPECT_TRUE(s->ReadUntilClosed(30s)) << "closed at the upgrade deadline";
  EXPECT_TRUE(EventuallyServed([&] { held.push_back(server.Tcp()); }, 30s));
  EXPECT_EQ(server.DeviceCount(), 0);
}

// At start the server raises its soft open-file limit to the hard limit and
// logs the figure.
TEST(ServerLimits, TheOpenFileLimitIsRaisedAtStart) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max != RLIM_INFINITY && ours.rlim_max <= 256) GTEST_SKIP() << "a hard limit of " << ours.rlim_max;
  // Started with a soft limit of 256; ours is put back at once.
  rlimit low = ours;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>("");
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &ours);
    throw;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &ours), 0);
  rlimit theirs{};
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &theirs), 0);
  EXPECT_EQ(theirs.rlim_cur, theirs.rlim_max);
  EXPECT_EQ(server->LinesWith("open-file limit " + std::to_string(theirs.rlim_cur) + " (raised from 256)"), 1)
      << server->Log();
  EXPECT_EQ(server->DeviceCount(), 0);
}

// With every descriptor taken the accept loop pauses instead of spinning:
// one warning for the episode, little CPU while the clients wait in the
// listen queue, and the waiting clients are served once the connections
// that did not upgrade have gone.
TEST(ServerLimits, AtTheOpenFileLimitAcceptingPausesAndResumes) {
  Server server("UpgradeTimeout=1\n");
  ASSERT_EQ(server.DeviceCount(), 0);
  // Room for a few connections beyond what the server holds open now.
  const rlim_t room = server.OpenDescriptors() + 6;
  const rlimit low{room, room};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 80; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));
  const std::string kEpisode = "cannot accept connections on the TCP port: Too many open files (open-file limit " +
                               std::to_string(room) + ")";
  ASSERT_TRUE(server.LogEventuallyHas(kEpisode)) << server.Log();

  // A fault check with a very loose bound, not a speed goal: an accept loop
  // that retried at once would take a core, or what the machine's load
  // leaves of one.
  const auto cpu_before = server.CpuTime();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto cpu = server.CpuTime() - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  EXPECT_LT(cpu * 2, wall) << "the server used " << cpu.count() << " ms of CPU in " << wall.count() << " ms";

  // The connections it took in are closed at their deadline meanwhile.
  EXPECT_TRUE(Eventually(
      [&] {
        for (auto& s : silent)
          if (s->ClosedByServer()) return true;
        return false;
      },
      30s));
  // The waiting clients go; a new one is served, on either listener.
  silent.clear();
  EXPECT_TRUE(EventuallyServed([&] { server.Tcp()->Call("GetTypeLibrary"); }, 60s)) << server.Log();
  EXPECT_TRUE(Eventually([&] { return server.DeviceCount() == 0; }, 60s)) << server.Log();
  EXPECT_TRUE(server.LogEventuallyHas("accepting connections on the TCP port again")) << server.Log();
  // The decisive sign, whatever the machine's load: the attempts of an
  // episode. Paused, an episode of a few seconds makes a handful; a loop
  // that retried at once, thousands.
  std::istringstream log(server.Log());
  for (std::string line; std::getline(log, line);) {
    const std::string kAfter = "again, after ";
    if (size_t at = line.find(kAfter); at != std::string::npos && line.find("accepting connections") != std::string::npos) {
      EXPECT_LT(std::stol(line.substr(at + kAfter.size())), 100) << line;
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(server.LinesWith("cannot accept connections"), 2 + seconds.count() / 10)
      << "a warning per episode, at most one in 10 s:\n" << server.Log();
}

// A WebSocket client over TCP whose receive buffer is small, so the kernel
// takes little of what the server sends it.
struct SmallWindowClient {
  SmallWindowClient(const Server& server) {
    ws.next_layer().open(asio::ip::tcp::v4());
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    ws.set_option(websocket::stream_base::decorator([token = server.token()](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake("127.0.0.1", "/automation");
    ws.text(true);
  }
  // Whether the server has closed the connection: reads what is left until
  // the end comes (or a generous number of messages has been read).
  bool EndsSoon() {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (int i = 0; i < 100000 && !ec; ++i) {
      ws.read(buffer, ec);
      buffer.clear();
    }
    return static_cast<bool>(ec);
  }
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
};

// The replies held for one client are bounded by OutgoingQueueLimit,
// whether they wait because the client does not read them or because they
// are gathered into one batch reply: past it the connection is closed, the
// log names it with the figure, the others are served meanwhile, and the
// memory goes with the connection.
TEST(ServerLimits, RepliesHeldForAClientAreBounded) {
  constexpr size_t kLimit = 32 * 1024 * 1024;
  // The sanitizer's allocator holds freed memory back (quarantine) before it
  // reuses it; here it reuses it at once, so what the server holds shows.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Server server("OutgoingQueueLimit=" + std::to_string(kLimit) + "\n",
                {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
  auto other = server.Unix();
  Json dev = other->Call("CreateObject", {{"class", "DevControl"}})["object"];
  const size_t reply_size = other->Call("GetTypeLibrary").dump().size();
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"GetTypeLibrary","params":{}})";
  // Far more than the limit takes, with every buffer of the kernel's.
  const size_t most = (kLimit + 64 * 1024 * 1024) / reply_size;
  struct Case {
    const char* what;
    std::function<void(SmallWindowClient&)> send;
  } cases[] = {
      {"requests whose replies are not read",
       [&](SmallWindowClient& c) {
         beast::error_code ec;
         for (size_t i = 0; i < most && !ec; ++i) {
           c.ws.write(asio::buffer(request), ec);
           if (i % 64 == 0) {
             ASSERT_EQ(Server::DeviceCountOn(*other, dev), 0) << "others are served meanwhile";
           }
         }
       }},
      {"a batch whose replies pass the limit",
       [&](SmallWindowClient& c) {
         std::string batch = "[" + request;
         for (size_t i = 1; i < kLimit / reply_size + 16; ++i) batch += "," + request;
         c.ws.write(asio::buffer(batch + "]"));
       }},
  };
  const std::string kLine = "bytes of messages for it would wait, over OutgoingQueueLimit " + std::to_string(kLimit);
  const long rss_start = server.StatusKb("VmRSS");
  std::vector<long> rss_after;
  int closed = 0;
  for (const auto& k : cases) {
    const long rss_before = server.StatusKb("VmRSS");
    long rss_peak = rss_before;
    SmallWindowClient client(server);
    k.send(client);
    // The server works through the requests after they were sent; what it
    // holds is at its largest just before it closes the connection.
    ASSERT_TRUE(Eventually(
        [&] {
          rss_peak = std::max(rss_peak, server.StatusKb("VmRSS"));
          return server.LinesWith(kLine) > closed;
        },
        120s))
        << k.what << "; the log: " << server.Log();
    ++closed;
    EXPECT_TRUE(client.EndsSoon()) << k.what << ": the server closed the connection";
    EXPECT_EQ(Server::DeviceCountOn(*other, dev), 0) << k.what;
    EXPECT_EQ(server.DeviceCount(), 0) << k.what;
    rss_after.push_back(server.StatusKb("VmRSS"));
    std::cout << k.what << ": VmRSS " << rss_before << " kB before, " << rss_peak << " kB at most, "
              << rss_after.back() << " kB after (replies of " << reply_size << " bytes)\n";
    EXPECT_GT(rss_peak, rss_before + static_cast<long>(kLimit / 1024 / 2)) << k.what << ": the replies were held";
  }
  EXPECT_EQ(server.LinesWith("closing connection "), 2) << server.Log();
  // The memory goes with the connection. A sanitized server's allocator does
  // not give freed memory back to the system: there the second client's
  // replies take the first one's place instead of adding to it.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_after[1], rss_after[0] + static_cast<long>(kLimit / 1024 / 4));
  (void)rss_start;
#else
  for (long after : rss_after) EXPECT_LT(after, rss_start + static_cast<long>(kLimit / 1024 / 4));
#endif
}

// A bound on what a connection holds refuses the call with 0x8007000E,
// naming its setting, and changes nothing; once room is made, the same call
// succeeds.
TEST(ServerLimits, ObjectsAndListRecordsHaveTheirBounds) {
  Server server("ConnectionObjectLimit=5\nWorkingListLimit=4\n");
  auto create = [](RpcClient& c, const std::string& cls) { return c.Call("CreateObject", {{"class", cls}})["object"]; };
  auto invoke = [](RpcClient& c, const Json& obj, const std::string& member, Json args, const char* kind = "method") {
    return c.Call("Invoke", {{"object", obj}, {"member", member}, {"kind", kind}, {"args", std::move(args)}});
  };
  struct Case {
    std::string what;
    std::string message;                        // in the refusal
    std::function<void(RpcClient&)> fill;       // reaches the bound
    std::function<void(RpcClient&)> over;       // one more: refused
    std::function<void(RpcClient&)> unchanged;  // checks that nothing changed
    std::function<void(RpcClient&)> room;       // makes room for one more
  };
  auto objects = std::make_shared<std::vector<Json>>();
  auto list_case = [&](const std::string& cls, std::function<Json(int)> record) {
    auto list = std::make_shared<Json>();
    return Case{
        "the records of a " + cls,
        "the list holds 4 elements, as many as it may (WorkingListLimit 4)",
        [=](RpcClient& c) {
          *list = create(c, cls);
          for (int i = 0; i < 4; ++i) invoke(c, *list, "Add", {record(i)});
        },
        [=](RpcClient& c) { invoke(c, *list, "Add", {record(4)}); },
        [=](RpcClient& c) {
          EXPECT_EQ(invoke(c, *list, "Count", Json::array(), "get")["return"], 4) << cls;
          EXPECT_EQ(invoke(c, *list, "Items", {3}, "get")["return"]["CardNo"], record(3)["CardNo"]) << cls;
          EXPECT_EQ(invoke(c, *list, "Items", {4}, "get")["return"]["CardNo"], "") << cls;
        },
        [=](RpcClient& c) { invoke(c, *list, "RemoveAll", Json::array()); },
    };
  };
  Case cases[] = {
      {"the objects of a connection", "this connection holds 5 objects, as many as it may (ConnectionObjectLimit 5)",
       [=](RpcClient& c) {
         for (const char* cls : {"TNameListArray", "TDeviceDataArray", "DeviceInfoList", "ClockControl", "DevControl"})
           objects->push_back(create(c, cls));
       },
       [=](RpcClient& c) { create(c, "DevControl"); },
       [=](RpcClient& c) { EXPECT_EQ(Server::DeviceCountOn(c, objects->back()), 0); },
       [=](RpcClient& c) { c.Call("Release", {{"object", objects->front()}}); }},
      list_case("TNameListArray", [](int i) { return Json{{"CardNo", "N" + std::to_string(i)}, {"Devid", i}}; }),
      list_case("TDeviceDataArray", [](int i) { return Json{{"CardNo", "D" + std::to_string(i)}, {"Dev_ID", i}}; }),
  };
  for (const Case& k : cases) {
    auto c = server.Tcp();
    k.fill(*c);
    try {
      k.over(*c);
      ADD_FAILURE() << k.what << ": one more was taken";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code(), -32000) << k.what;
      EXPECT_EQ(e.data()["hresult"], 0x8007000Eu) << k.what;
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << k.what << ": " << e.what();
    }
    k.unchanged(*c);
    EXPECT_EQ(server.DeviceCount(), 0) << k.what;
    k.room(*c);
    EXPECT_NO_THROW(k.over(*c)) << k.what;
  }
}
