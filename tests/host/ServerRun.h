// The server program started by path for one test, with its own
// environment additions (runtime folder, unit folder, NOTIFY_SOCKET),
// optionally a listening socket passed as descriptor 3, and standard error
// in a file that the test reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"

namespace itarnvale::test {

class ServerRun : public ChildProcess {
 public:
  ServerRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            std::filesystem::path stderr_file, int pass_fd = -1)
      : ChildProcess(argv, Options{env, stderr_file, pass_fd}), err_file_(std::move(stderr_file)) {}

  std::string Stderr() const {
    std::ifstream in(err_file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits up to `limit` for standard error to contain `text`.
  bool WaitForStderr(const std::string& text, std::chrono::seconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Stderr().find(text) != std::string::npos;
  }

 private:
  std::filesystem::path err_file_;
};

}  // namespace itarnvale::test
