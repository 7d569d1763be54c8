// Device call cycle round trips, measured side by side in one run:
//  - DevControl.TestConnection against a simulated terminal over TCP and
//    over UDP: the directory lookup, the connect that finds the terminal
//    current, and one clock read through libtarnvale.so;
//  - a raw socket request/response of the same sizes over the same kind of
//    loopback socket, answered by a thread that does nothing else.
// The figure is the cycle's rate as a ratio to the raw rate (goal: at least
// 0.5), so that it does not depend on the machine's speed. Prints figures
// only; nothing here asserts a speed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DataController.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"
#include "DeviceProtocol.h"
#include "Simulator.h"
#include "TarnvaleDevControl.h"
#include "TypeLibrary.h"

using namespace itarnvale;
using Clock = std::chrono::steady_clock;

namespace {

// A clock read: a request frame without payload, a reply with one double.
constexpr size_t kRequestSize = sdk::frame_layout::kOverhead;
constexpr size_t kReplySize = sdk::frame_layout::kOverhead + 8;

template <typename F>
double RatePerSecond(double min_seconds, F&& once) {
  for (int i = 0; i < 200; ++i) once();  // warm-up
  uint64_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 100; ++i) once();
    n += 100;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return static_cast<double>(n) / elapsed;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Raw request/response over one TCP connection on loopback.
double RawTcpRate(double seconds) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  std::jthread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::vector<uint8_t> req(kRequestSize), rep(kReplySize, 0x5A);
    while (ReadFull(fd, req.data(), req.size()))
      if (::write(fd, rep.data(), rep.size()) != static_cast<ssize_t>(rep.size())) break;
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  a = Loopback(BoundPort(listener));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  std::vector<uint8_t> req(kRequestSize, 0xA5), rep(kReplySize);
  double rate = RatePerSecond(seconds, [&] {
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()) ||
        !ReadFull(fd, rep.data(), rep.size()))
      throw std::runtime_error("raw TCP exchange failed");
  });
  ::close(fd);
  server.join();
  ::close(listener);
  return rate;
}

// Raw request/response datagrams on loopback.
double RawUdpRate(double seconds) {
  int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::jthread server([srv] {
    std::vector<uint8_t> req(kRequestSize + 16), rep(kReplySize, 0x5A);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(srv, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 1) break;  // a one-byte datagram ends the server
      ::sendto(srv, rep.data(), rep.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  a = Loopback(BoundPort(srv));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<uint8_t> req(kRequestSize, 0xA5), rep(kReplySize);
  double rate = RatePerSecond(seconds, [&] {
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()) ||
        ::recv(fd, rep.data(), rep.size(), 0) != static_cast<ssize_t>(rep.size()))
      throw std::runtime_error("raw UDP exchange failed");
  });
  uint8_t stop = 0;
  ::send(fd, &stop, 1, 0);
  server.join();
  ::close(fd);
  ::close(srv);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "itv-bench.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path home = tmpl;
  ::setenv("ITARNVALE_HOME", home.c_str(), 1);
  {
    sim::TerminalConfig tcp, udp;
    tcp.id = 5;
    tcp.channel = sim::ChannelKind::kTcp;
    tcp.address = "127.0.0.1:0";
    udp.id = 6;
    udp.channel = sim::ChannelKind::kUdp;
    udp.address = "127.0.0.1:0";
    sim::Simulator sim({tcp, udp});

    TDataController data(home);
    for (auto [id, type, i] : {std::tuple{5, ctTCP, 0}, std::tuple{6, ctUDP, 1}}) {
      TDeviceInfoRec r;
      r.conn.Dev_ID = id;
      r.conn.CommType = type;
      r.conn.IPAddress = "127.0.0.1";
      r.conn.IPPort = sim.Port(static_cast<size_t>(i));
      data.SaveDevice(r);
    }
    DeviceLibrary lib = DeviceLibrary::Open(TARNVALE_LIBRARY);
    DeviceCycle cycle(data, lib);
    // TestConnection as its member row runs it, and the same call written
    // by hand on the same cycle.
    const automation::Member& member =
        *automation::TypeLibrary::Embedded().FindCoClass("DevControl")->iface.Find("TestConnection",
                                                                                    automation::MemberKind::Method);
    const DeviceRow* test_row = nullptr;
    for (const DeviceRow& r : DevControlRows())
      if (r.member == "TestConnection") test_row = &r;
    auto by_row = [&](int32_t id) {
      CallFrame frame(member, {Variant::I4(id)}, {true});
      return RunRowOn(*test_row, cycle, frame);
    };
    auto by_hand = [&](int32_t id) {
      return cycle.Run(id, {.member = "DevControl.TestConnection", .operation = [](DeviceConnection& lib, int32_t& Result) {
                              double scratch = 0;
                              Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceTime), &scratch);
                            }});
    };

    std::printf("call cycle round trips (TestConnection: lookup, connect, clock read), %zu-byte request, %zu-byte reply\n",
                kRequestSize, kReplySize);
    struct Row {
      const char* channel;
      int32_t id;
      double (*raw)(double);
    } rows[] = {{"TCP", 5, RawTcpRate}, {"UDP", 6, RawUdpRate}};
    for (const auto& row : rows) {
      double cycle_rate = RatePerSecond(seconds, [&] {
        if (by_row(row.id) != 0) throw std::runtime_error("TestConnection failed");
      });
      double raw_rate = row.raw(seconds);
      // Where the time goes: the lookup alone, the library call alone.
      double lookup_rate = RatePerSecond(seconds / 4, [&] { data.GetDeviceInfo(row.id); });
      double call_rate = RatePerSecond(seconds / 4, [&] {
        double t = 0;
        cycle.library().CallWithHandle(TARNVALE_FUNCTION(ReadDeviceTime), &t);
      });
      std::printf("  %s: lookup alone %.0f/s, clock read alone %.0f/s\n", row.channel, lookup_rate,
                  call_rate);
      std::printf("  %s: cycle %.0f/s, raw socket %.0f/s, ratio %.2f (goal >= 0.5)\n", row.channel,
                  cycle_rate, raw_rate, cycle_rate / raw_rate);
    }
    // A member row against the same member written by hand: rounds taken in
    // turn, the median of each (goal: at least 0.95).
    std::vector<double> row_rates, hand_rates;
    for (int round = 0; round < 7; ++round) {
      row_rates.push_back(RatePerSecond(seconds / 2, [&] {
        if (by_row(5) != 0) throw std::runtime_error("TestConnection failed");
      }));
      hand_rates.push_back(RatePerSecond(seconds / 2, [&] {
        if (by_hand(5) != 0) throw std::runtime_error("TestConnection failed");
      }));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("member row vs hand-written (TestConnection over TCP, median of 7 rounds each): row %.0f/s, "
                "hand-written %.0f/s, ratio %.2f (goal >= 0.95)\n",
                median(row_rates), median(hand_rates), median(row_rates) / median(hand_rates));
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
