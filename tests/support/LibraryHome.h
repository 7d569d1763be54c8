// A test fixture for the device library: every test starts with no current
// connection and a home folder of its own holding System.ini.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TempHome.h"
#include "tarnvale.h"

namespace itarnvale::test {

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
