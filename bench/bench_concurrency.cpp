// Device calls from many clients at once, through the server program started
// in a temporary home, against simulated terminals in this process over
// loopback, measured side by side in one run:
//   (a) the rate of calls to live terminals from several clients, each with
//       its own terminal, while one more client keeps calling a dead
//       terminal, as a ratio to the same clients' rate without it
//       (goal: at least 0.9: a dead terminal holds up only its own calls);
//   (b) one client pipelining calls to 16 terminals that each answer after
//       20 ms, one object per terminal, as a ratio to 16 times the rate of
//       the same client pipelining to one such terminal
//       (goal: at least 0.8: terminals are driven at the same time).
// Each window lasts a few seconds. Prints figures only; nothing here asserts
// a speed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/RemoteServer.h"
#include "support/SimTerminal.h"

#ifndef ITARNVALE_SERVER
#error "ITARNVALE_SERVER: the server program's path (bench/CMakeLists.txt)"
#endif

using namespace itarnvale;
using namespace itarnvale::test;
using namespace std::chrono_literals;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTimeoutMs = 1000;        // System.ini [Device] Timeout
constexpr auto kWindow = 3s;            // one measurement
constexpr int kLiveClients = 4;         // (a)
constexpr auto kDeadDelay = 10s;        // the dead terminal's replies
constexpr int kDelayedTerminals = 16;   // (b)
constexpr auto kTerminalDelay = 20ms;   // (b): each terminal's answer
constexpr int kDepth = 2;               // (b): calls outstanding per object

// Device numbers: live 1..4, dead 9, delayed 101..116.
constexpr int32_t kDead = 9;
constexpr int32_t kFirstDelayed = 101;

struct Counted {
  uint64_t ok = 0;      // Result 0 before the window ended
  uint64_t failed = 0;  // anything else before the window ended
};

// Each client calls TestConnection on its own terminal, one call at a time,
// until the window ends; the calls answered within it.
Counted LiveRate(std::vector<std::unique_ptr<PipeClient>>& clients, const std::vector<Json>& devs) {
  std::vector<Counted> per(clients.size());
  const auto deadline = Clock::now() + kWindow;
  {
    std::vector<std::jthread> threads;
    for (size_t c = 0; c < clients.size(); ++c)
      threads.emplace_back([&, c] {
        ArrivalOrder order;
        try {
          while (Clock::now() < deadline) {
            clients[c]->Invoke(devs[c], "TestConnection", {static_cast<int32_t>(c + 1)});
            Reply r = clients[c]->ReadOne(order);
            if (Clock::now() > deadline) break;
            const Json& ret = r.message.value("result", Json::object()).value("return", Json(nullptr));
            ++(ret == 0 ? per[c].ok : per[c].failed);
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "live client %zu: %s\n", c + 1, e.what());
          ++per[c].failed;
        }
      });
  }
  Counted all;
  for (const Counted& p : per) {
    all.ok += p.ok;
    all.failed += p.failed;
  }
  return all;
}

// One client keeps `depth` TestConnection calls outstanding on each object
// (object j drives terminal first + j) until the window ends; the calls
// answered within it.
Counted PipelinedRate(PipeClient& client, const std::vector<Json>& devs, int32_t first) {
  ArrivalOrder order;
  std::map<int64_t, size_t> owner;  // request id -> object
  auto send = [&](size_t j) {
    owner[client.Invoke(devs[j], "TestConnection", {first + static_cast<int32_t>(j)})] = j;
  };
  const auto deadline = Clock::now() + kWindow;
  for (size_t j = 0; j < devs.size(); ++j)
    for (int n = 0; n < kDepth; ++n) send(j);
  Counted counted;
  while (client.outstanding() > 0) {
    Reply r = client.ReadOne(order);
    const bool in_window = Clock::now() < deadline;
    auto it = owner.find(r.message.value("id", Json(-1)).get<int64_t>());
    if (it == owner.end()) {
      std::fprintf(stderr, "unexpected reply: %s\n", r.message.dump().c_str());
      continue;
    }
    size_t j = it->second;
    owner.erase(it);
    if (!in_window) continue;  // drained after the window: not counted
    const Json& ret = r.message.value("result", Json::object()).value("return", Json(nullptr));
    ++(ret == 0 ? counted.ok : counted.failed);
    send(j);
  }
  return counted;
}

double PerSecond(const Counted& c) { return static_cast<double>(c.ok) / std::chrono::duration<double>(kWindow).count(); }

}  // namespace

int main() {
  try {
    std::vector<sim::TerminalConfig> site;
    for (int32_t id = 1; id <= kLiveClients; ++id)
      site.push_back(SimTerminal(id, id % 2 == 1 ? ChannelKind::kTcp : ChannelKind::kUdp));
    site.push_back(SimTerminal(kDead, ChannelKind::kTcp));
    for (int32_t j = 0; j < kDelayedTerminals; ++j) site.push_back(SimTerminal(kFirstDelayed + j, ChannelKind::kTcp));
    Simulator sim(site);
    const size_t dead_index = kLiveClients;
    for (int32_t j = 0; j < kDelayedTerminals; ++j) sim.DelayReplies(dead_index + 1 + j, kTerminalDelay);

    RemoteServer server(ITARNVALE_SERVER, "", "Timeout=" + std::to_string(kTimeoutMs) + "\nRetries=3\n",
                        /*log_in_home=*/true);
    PipeClient admin(server.Connect());
    Json admin_dev = admin.NewDevControl();
    RegisterSite(admin.rpc(), admin_dev, sim);

    std::printf("concurrent device calls through the server program (%s), simulated terminals on loopback,\n"
                "clients on the Unix socket, System.ini Timeout=%d ms, default [Options] (DeviceThreads, queue limits),\n"
                "call: DevControl.TestConnection (lookup, connect, one clock read), windows of %.1f s\n",
                ITARNVALE_SERVER, kTimeoutMs, std::chrono::duration<double>(kWindow).count());

    // (a) Live clients with and without a client stuck on a dead terminal.
    std::vector<std::unique_ptr<PipeClient>> live;
    std::vector<Json> live_devs;
    for (int c = 0; c < kLiveClients; ++c) {
      live.push_back(std::make_unique<PipeClient>(server.Connect()));
      live_devs.push_back(live.back()->NewDevControl());
      live.back()->rpc().Call("Invoke", InvokeParams(live_devs.back(), "TestConnection", {c + 1}));  // warm-up
    }
    const Counted alone = LiveRate(live, live_devs);

    sim.DelayReplies(dead_index, kDeadDelay);
    PipeClient dead(server.Connect());
    Json dead_dev = dead.NewDevControl();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> dead_calls{0};
    const auto dead_before = sim.Received(dead_index, sdk::fn::kConnectDevice) +
                             sim.Received(dead_index, sdk::fn::kConnectNewDevice) +
                             sim.Received(dead_index, sdk::fn::kReadDeviceTime);
    std::jthread dead_client([&] {
      ArrivalOrder order;
      try {
        while (!stop) {
          dead.Invoke(dead_dev, "TestConnection", {kDead});
          dead.ReadOne(order);
          ++dead_calls;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "dead client: %s\n", e.what());
      }
    });
    // The dead call is outstanding before the window opens.
    WaitUntil([&] {
      return sim.Received(dead_index, sdk::fn::kConnectDevice) + sim.Received(dead_index, sdk::fn::kConnectNewDevice) +
                 sim.Received(dead_index, sdk::fn::kReadDeviceTime) > dead_before;
    }, 30s);
    const Counted beside_dead = LiveRate(live, live_devs);
    stop = true;
    dead_client.join();

    const double a_ratio = PerSecond(alone) > 0 ? PerSecond(beside_dead) / PerSecond(alone) : 0;
    std::printf("(a) %d clients, each calling its own live terminal (TCP and UDP in turn), one call at a time:\n",
                kLiveClients);
    std::printf("    alone: %.0f calls/s (%llu failed); beside a client calling a dead terminal (TCP, replies %llds "
                "late, %llu dead calls ended): %.0f calls/s (%llu failed)\n",
                PerSecond(alone), static_cast<unsigned long long>(alone.failed),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kDeadDelay).count()),
                static_cast<unsigned long long>(dead_calls.load()), PerSecond(beside_dead),
                static_cast<unsigned long long>(beside_dead.failed));
    std::printf("    ratio %.2f (goal >= 0.9)\n", a_ratio);

    // (b) One client pipelining to 1 and to 16 slow terminals.
    PipeClient piper(server.Connect());
    std::vector<Json> piper_devs;
    for (int32_t j = 0; j < kDelayedTerminals; ++j) {
      piper_devs.push_back(piper.NewDevControl());
      piper.rpc().Call("Invoke", InvokeParams(piper_devs.back(), "TestConnection", {kFirstDelayed + j}));  // warm-up
    }
    const Counted one = PipelinedRate(piper, {piper_devs[0]}, kFirstDelayed);
    const Counted all = PipelinedRate(piper, piper_devs, kFirstDelayed);
    const double b_ratio = PerSecond(one) > 0 ? PerSecond(all) / (kDelayedTerminals * PerSecond(one)) : 0;
    std::printf("(b) one client, %d calls outstanding per object, one object per terminal, terminals (TCP) answering "
                "after %lld ms:\n",
                kDepth, static_cast<long long>(kTerminalDelay.count()));
    std::printf("    1 terminal: %.0f calls/s (%llu failed); %d terminals: %.0f calls/s (%llu failed)\n",
                PerSecond(one), static_cast<unsigned long long>(one.failed), kDelayedTerminals, PerSecond(all),
                static_cast<unsigned long long>(all.failed));
    std::printf("    ratio to %d x 1 terminal %.2f (goal >= 0.8)\n", kDelayedTerminals, b_ratio);

    int status = server.Stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "the server ended with status %d\n", status);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_concurrency: %s\n", e.what());
    return 1;
  }
}
