// A worker thread that drives its own terminal hands work to the main thread
// and waits for it; meanwhile a client's call arrives on the main thread and
// uses the device library. The worker holds no library lock while it waits,
// so the call goes through, and the worker's next call finds its terminal
// current again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Apartment.h"
#include "DataController.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"
#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/SimTerminal.h"
#include "TarnvaleDevControl.h"
#include "support/TempHome.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;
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

}  // namespace

TEST(HandOver, AMainThreadCallWhileAWorkerWaitsForTheMainThread) {
  ASSERT_STREQ(std::getenv("ITARNVALE_LOOPBACK_ONLY"), "1");
  test::TempHome home;
  home.Write("System.ini", "[Device]\nTimeout=1000\nRetries=3\n");
  ::setenv("ITARNVALE_HOME", home.path().c_str(), 1);
  struct Channel {
    const char* name;
    ChannelKind kind;
    int32_t comm_type;
  } channels[] = {{"TCP", ChannelKind::kTcp, ctTCP}, {"UDP", ChannelKind::kUdp, ctUDP}};

  for (const auto& worker_channel : channels) {
    SCOPED_TRACE(worker_channel.name);
    // Terminal 5 answers the client's call on the main thread, terminal 6
    // the worker.
    Simulator sim({SimTerminal(5, ChannelKind::kTcp), SimTerminal(6, worker_channel.kind)});
    TDataController data(home.path());
    ASSERT_EQ(data.SaveDevice(Record(5, ctTCP, sim.Port(0))), 0);
    DeviceLibrary lib = DeviceLibrary::Open(TARNVALE_LIBRARY);
    DeviceCycle cycle(data, lib);
    TDevControl dev(data, cycle);
    Apartment apartment;

    std::atomic<bool> worker_waits{false};
    bool client_call_done = false;  // main thread only
    int32_t client_result = -1;
    bool handed_over_job_saw_the_call = false;
    int32_t worker_before = -1, worker_after = -1;

    std::jthread worker([&] {
      DeviceLibrary::Caller caller(lib);
      double t = 0;
      worker_before = caller.Connect(Record(6, worker_channel.comm_type, sim.Port(1)).conn);
      if (worker_before == 0) worker_before = caller.CallWithHandle("ReadDeviceTime", &t);
      // Hand work to the main thread and wait for it, as a polling pass does
      // with the events it has to raise. The job itself waits until the
      // client's call has been served.
      apartment.RunOnMain([&] {
        worker_waits = true;
        handed_over_job_saw_the_call =
            apartment.WaitUntil([&] { return client_call_done; }, std::chrono::steady_clock::now() + 20s);
      });
      worker_after = caller.CallWithHandle("ReadDeviceTime", &t);
      apartment.Post([&] { apartment.Stop(); });
    });
    // The client: its call arrives once the worker waits for the main thread.
    std::jthread client([&] {
      while (!worker_waits) std::this_thread::sleep_for(1ms);
      apartment.Post([&] {
        client_result = dev.TestConnection(5);
        client_call_done = true;
      });
    });
    apartment.Run();
    worker.join();
    client.join();

    EXPECT_EQ(worker_before, 0);
    EXPECT_TRUE(handed_over_job_saw_the_call);
    EXPECT_EQ(client_result, 0) << "the main thread's call used the library while the worker waited";
    EXPECT_EQ(worker_after, 0);
    EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 1u);
    EXPECT_EQ(sim.Executed(1, fn::kReadDeviceTime), 2u) << "the worker's call after the wait reached its own terminal";
    cycle.library().CloseAny();
  }
}
