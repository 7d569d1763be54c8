// The device workers: lanes in order, terminals at once, bounded queues, and
// a worker that hands work to the main thread and waits for it while other
// terminals' work goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Apartment.h"
#include "DataController.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"
#include "DeviceProtocol.h"
#include "DeviceWorkers.h"
#include "Simulator.h"
#include "support/SimTerminal.h"
#include "support/TempHome.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
namespace fn = itarnvale::sdk::fn;
using namespace std::chrono_literals;

namespace {

using itarnvale::test::SimTerminal;

TDeviceInfoRec Record(int32_t id, int32_t comm_type, int port) {
  TDeviceInfoRec r;
  r.conn.Dev_ID = id;
  r.conn.IPAddress = "127.0.0.1";
  r.conn.IPPort = port;
  r.conn.CommType = comm_type;
  return r;
}

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("ITARNVALE_LOOPBACK_ONLY"), "1");
    home.Write("System.ini", "[Device]\nTimeout=1000\nRetries=3\n");
    ::setenv("ITARNVALE_HOME", home.path().c_str(), 1);
    data = std::make_unique<TDataController>(home.path());
    lib = DeviceLibrary::Open(TARNVALE_LIBRARY);
  }
  test::TempHome home;
  std::unique_ptr<TDataController> data;
  DeviceLibrary lib;
};

}  // namespace

TEST_F(WorkersTest, OneLaneRunsInOrderAndLanesRunAtOnce) {
  ASSERT_TRUE(lib.PerThreadConnections());
  DeviceWorkers workers(*data, lib, {.threads = 4, .terminal_queue_limit = 64});
  ASSERT_EQ(workers.threads(), 4u);
  // Two lanes whose first jobs wait for each other: they finish only when
  // both run at the same time.
  std::promise<void> a_started, b_started;
  auto a_seen = a_started.get_future().share(), b_seen = b_started.get_future().share();
  std::atomic<bool> met_a{false}, met_b{false};
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running_in_lane_1{0}, overlap{0};
  std::promise<void> done;
  std::atomic<int> left{2 + 50};
  auto finish = [&] {
    if (--left == 0) done.set_value();
  };
  ASSERT_EQ(workers.Submit(1, [&](DeviceCycle&) {
    a_started.set_value();
    met_a = b_seen.wait_for(10s) == std::future_status::ready;
    finish();
  }), DeviceWorkers::Queued::kAccepted);
  ASSERT_EQ(workers.Submit(2, [&](DeviceCycle&) {
    b_started.set_value();
    met_b = a_seen.wait_for(10s) == std::future_status::ready;
    finish();
  }), DeviceWorkers::Queued::kAccepted);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(workers.Submit(1, [&, i](DeviceCycle&) {
      if (++running_in_lane_1 > 1) ++overlap;
      {
        std::lock_guard g(mu);
        order.push_back(i);
      }
      std::this_thread::yield();
      --running_in_lane_1;
      finish();
    }), DeviceWorkers::Queued::kAccepted);
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(met_a && met_b) << "two terminals' jobs ran at the same time";
  EXPECT_EQ(overlap.load(), 0) << "one lane's jobs never overlap";
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, want) << "one lane's jobs run in the order they came";
}

TEST_F(WorkersTest, AFullLaneRefusesAtOnce) {
  DeviceWorkers workers(*data, lib, {.threads = 2, .terminal_queue_limit = 3});
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_EQ(workers.Submit(7, [gate](DeviceCycle&) { gate.wait(); }), DeviceWorkers::Queued::kAccepted);
  // The first job is running, or counts as running until a worker takes it:
  // three more may wait.
  int accepted = 0, full = 0;
  for (int i = 0; i < 5; ++i) {
    auto q = workers.Submit(7, [](DeviceCycle&) {});
    accepted += q == DeviceWorkers::Queued::kAccepted;
    full += q == DeviceWorkers::Queued::kFull;
  }
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(full, 2);
  EXPECT_EQ(workers.Submit(8, [](DeviceCycle&) {}), DeviceWorkers::Queued::kAccepted) << "other terminals are not held";
  release.set_value();
  workers.Stop();
  EXPECT_EQ(workers.Submit(7, [](DeviceCycle&) {}), DeviceWorkers::Queued::kStopped);
}

// A worker drives terminal 6 and hands work to the main thread, waiting for
// it; meanwhile the main thread serves a call that terminal 5's worker
// answers. The connection of each worker stays with its terminal.
TEST_F(WorkersTest, AWorkerWaitingForTheMainThreadHoldsNoOtherTerminal) {
  for (auto [name, kind, comm] : {std::tuple{"TCP", ChannelKind::kTcp, ctTCP}, std::tuple{"UDP", ChannelKind::kUdp, ctUDP}}) {
    SCOPED_TRACE(name);
    Simulator sim({SimTerminal(5, ChannelKind::kTcp), SimTerminal(6, kind)});
    ASSERT_EQ(data->SaveDevice(Record(5, ctTCP, sim.Port(0))), 0);
    ASSERT_EQ(data->SaveDevice(Record(6, comm, sim.Port(1))), 0);
    Apartment apartment;
    DeviceWorkers workers(*data, lib, {.threads = 4, .terminal_queue_limit = 8});
    auto clock_read = [](DeviceCycle& cycle, int32_t id) {
      return cycle.Run(id, {.operation = [](DeviceConnection& l, int32_t& Result) {
                              double t = 0;
                              Result = l.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceTime), &t);
                            }});
    };
    int32_t worker_before = -1, worker_after = -1, client_result = -1;
    bool handed_over_job_saw_the_call = false;
    workers.Submit(6, [&](DeviceCycle& cycle) {
      worker_before = clock_read(cycle, 6);
      apartment.RunOnMain([&] {
        // On the main thread: a client's call for terminal 5 goes to the
        // workers and its end comes back here.
        workers.Submit(5, [&](DeviceCycle& c5) {
          int32_t r = clock_read(c5, 5);
          apartment.Post([&, r] { client_result = r; });
        });
        handed_over_job_saw_the_call =
            apartment.WaitUntil([&] { return client_result != -1; }, std::chrono::steady_clock::now() + 20s);
      });
      worker_after = clock_read(cycle, 6);
      apartment.Post([&] { apartment.Stop(); });
    });
    apartment.Run();
    workers.Stop();
    EXPECT_EQ(worker_before, 0);
    EXPECT_TRUE(handed_over_job_saw_the_call);
    EXPECT_EQ(client_result, 0);
    EXPECT_EQ(worker_after, 0);
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 1u);
    EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), 2u);
    EXPECT_EQ(sim.Accepted(1), kind == ChannelKind::kTcp ? 1u : sim.Accepted(1)) << "terminal 6 kept its connection";
    ASSERT_EQ(data->DeleteDevice(5), 0);
    ASSERT_EQ(data->DeleteDevice(6), 0);
  }
}
