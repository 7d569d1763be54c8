// A test fixture for the device library: every test starts with no current
// connection and a home folder of its own holding System.ini. Also the
// connection blocks the tests hand to the library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Simulator.h"
#include "support/TempHome.h"
#include "tarnvale.h"

namespace itarnvale::test {

// A connection block: all zero but the device number, the channel and, for
// TCP and UDP, the address.
inline TConnParamRec Block(int32_t id, int32_t comm_type, const std::string& ip = "127.0.0.1",
                           int32_t port = 0) {
  TConnParamRec b;
  std::memset(&b, 0, sizeof b);
  b.Dev_ID = id;
  b.CommType = comm_type;
  std::memcpy(b.IPAddress, ip.data(), std::min(ip.size(), sizeof b.IPAddress));
  b.IPPort = port;
  return b;
}

// The block of simulated terminal i, on the channel given.
inline TConnParamRec BlockFor(const sim::Simulator& sim, size_t i, int32_t id, int32_t comm_type) {
  return Block(id, comm_type, "127.0.0.1", sim.Port(i));
}

// The same on the terminal's own channel, TCP or UDP.
inline TConnParamRec BlockFor(const sim::Simulator& sim, size_t i, int32_t id) {
  return BlockFor(sim, i, id, sim.Channel(i) == sim::ChannelKind::kUdp ? 2 : 1);
}

class LibraryHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("ITARNVALE_LOOPBACK_ONLY"), "1");
    WriteSettings("");
    ::setenv("ITARNVALE_HOME", home_.path().c_str(), 1);
    CloseDevice();
  }
  void TearDown() override {
    CloseDevice();
    ::unsetenv("ITARNVALE_HOME");
  }
  // Section Device of System.ini: the defaults, then `extra` lines.
  void WriteSettings(const std::string& extra) {
    home_.Write("System.ini", "[Device]\nTimeout=1000\nRetries=3\n" + extra);
  }

  TempHome home_;
};

}  // namespace itarnvale::test
