// The server program started by path in a temporary home folder, with the
// settings a test or a benchmark gives, and clients that reach it over its
// Unix socket:
//   - RemoteServer: writes ITarnvale.ini and System.ini, starts the program
//     with its own runtime and unit folders inside the home (so it never
//     meets another server's single-instance lock), waits for the ready
//     line, and stops it with SIGTERM;
//   - PipeClient: sends requests without waiting for their replies and
//     reads the replies in the order they come, each stamped from one
//     ArrivalOrder shared by every connection of a test, so "this reply came
//     before that one" can be compared across connections;
//   - SiteRecord / RegisterSite: every simulated terminal entered into the
//     server's directory with DevControl.AddDevice.
//
// Thread-safety: a RemoteServer may be connected to from any thread; a
// PipeClient is used by one thread at a time; ArrivalOrder is thread-safe.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "DeviceRecord.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "TempHome.h"

namespace itarnvale::test {

class RemoteServer {
 public:
  // `options`: lines added to [Options] of ITarnvale.ini (ApiPort=0 is always
  // there); `device`: the lines of [Device] of System.ini. With `log_in_home`
  // the server's standard error goes to server.log in the home, else to ours;
  // `leading_args` come before "--home" on the command line.
  // Throws std::runtime_error when the program does not say it is ready.
  RemoteServer(const std::string& program, const std::string& options, const std::string& device,
               bool log_in_home = false, const std::vector<std::string>& leading_args = {}) {
    home_.Write("ITarnvale.ini", "[Options]\nApiPort=0\n" + options);
    home_.Write("System.ini", "[Device]\n" + device);
    // The server makes its runtime folder itself, owner-only.
    std::filesystem::create_directories(home_ / "units");
    ChildProcess::Options o;
    o.env["ITARNVALE_RUNTIME_DIR"] = (home_ / "run").string();
    o.env["ITARNVALE_UNIT_DIR"] = (home_ / "units").string();
    o.env["ITARNVALE_LOOPBACK_ONLY"] = "1";
    if (log_in_home) o.stderr_file = home_ / "server.log";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), leading_args.begin(), leading_args.end());
    argv.insert(argv.end(), {"--home", home_.path().string()});
    process_ = std::make_unique<ChildProcess>(argv, o);
    std::string ready = process_->ReadLine();
    if (ready.rfind("itarnvale ready port=", 0) != 0)
      throw std::runtime_error("the server did not start: its first line was '" + ready + "'");
  }
  ~RemoteServer() {
    if (process_ && process_->Running()) Stop();
  }
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  std::unique_ptr<RpcClient> Connect() const { return RpcClient::ConnectUnix(home_ / "itarnvale.sock"); }

  // SIGTERM and the wait status (an ordinary end is WIFEXITED with 0); a
  // server still running 30 s later is killed (WIFSIGNALED then).
  int Stop() {
    kill(process_->pid(), SIGTERM);
    if (auto status = process_->WaitExit(std::chrono::seconds(30))) return *status;
    return process_->Kill();
  }
  const TempHome& home() const { return home_; }

 private:
  TempHome home_;
  std::unique_ptr<ChildProcess> process_;
};

// One counter for every connection of a test: a reply's stamp is taken when
// the test reads it, so a smaller stamp is a reply that was read earlier.
class ArrivalOrder {
 public:
  int64_t Stamp() { return next_.fetch_add(1); }

 private:
  std::atomic<int64_t> next_{0};
};

struct Reply {
  Json message;        // the whole reply: {"jsonrpc", "id", "result" | "error"}
  int64_t stamp = -1;  // from the ArrivalOrder it was read under
};

// The Invoke params of a method call (kind "method") or a property get.
inline Json InvokeParams(const Json& object, const std::string& member, Json args,
                         const std::string& kind = "method") {
  return {{"object", object}, {"member", member}, {"kind", kind}, {"args", std::move(args)}};
}

// A connection that may have many requests outstanding. Its ids are unique
// in the process (replies of several connections may be kept in one map)
// and far above the ones RpcClient::Call uses, so both may be used on it
// (Call only while nothing is outstanding: it skips replies that are not
// its own).
class PipeClient {
 public:
  explicit PipeClient(std::unique_ptr<RpcClient> rpc) : rpc_(std::move(rpc)) {}

  RpcClient& rpc() { return *rpc_; }
  // A new DevControl object of this connection.
  Json NewDevControl() { return rpc_->Call("CreateObject", {{"class", "ITarnvaleDrv.DevControl"}})["object"]; }

  // The request as one text frame; its id.
  int64_t Send(const std::string& method, Json params) {
    int64_t id = NextId();
    rpc_->SendRaw(Request(id, method, std::move(params)).dump());
    ++outstanding_;
    return id;
  }
  int64_t Invoke(const Json& object, const std::string& member, Json args, const std::string& kind = "method") {
    return Send("Invoke", InvokeParams(object, member, std::move(args), kind));
  }
  // A request with a fresh id, not sent (for batches).
  Json Request(int64_t id, const std::string& method, Json params) const {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  }
  static int64_t NextId() {
    static std::atomic<int64_t> next{1000000};
    return next.fetch_add(1);
  }

  // The next message that is not a request from the server, stamped. Throws
  // std::runtime_error when the connection closes or nothing comes within
  // the client's read limit.
  Reply ReadOne(ArrivalOrder& order) {
    for (;;) {
      std::optional<Json> msg = rpc_->ReadMessage();
      if (!msg) throw std::runtime_error("the server closed the connection");
      if (msg->is_object() && msg->contains("method")) continue;  // no sinks are advised here
      if (outstanding_ > 0) --outstanding_;
      return Reply{std::move(*msg), order.Stamp()};
    }
  }
  // Reads until every sent request is answered; the replies by id (an
  // array or id-less reply is kept under id -1).
  std::map<int64_t, Reply> Collect(ArrivalOrder& order) {
    std::map<int64_t, Reply> by_id;
    while (outstanding_ > 0) {
      Reply r = ReadOne(order);
      int64_t id = r.message.is_object() && r.message.contains("id") && r.message["id"].is_number_integer()
                       ? r.message["id"].get<int64_t>()
                       : -1;
      by_id[id] = std::move(r);
    }
    return by_id;
  }
  size_t outstanding() const { return outstanding_; }

 private:
  std::unique_ptr<RpcClient> rpc_;
  size_t outstanding_ = 0;
};

// The directory record (TDeviceInfo bytes) of terminal `id` on a loopback
// port, of model `model` (0: none entered).
inline Json SiteRecord(int32_t id, int32_t comm_type, int port, int32_t model = 0) {
  TDeviceInfoRec r;
  r.devtype = model;
  r.serial_num = "SN-" + std::to_string(id);
  r.conn.Dev_ID = id;
  r.conn.CommType = comm_type;
  r.conn.IPAddress = "127.0.0.1";
  r.conn.IPPort = port;
  auto img = r.Encode();
  return VariantToJson(Variant::Bytes({img.begin(), img.end()}));
}

// Enters every TCP and UDP terminal of `sim` into the server's directory
// through `dev` (a DevControl of `client`). Throws std::runtime_error when
// AddDevice refuses one.
inline void RegisterSite(RpcClient& client, const Json& dev, const sim::Simulator& sim) {
  for (size_t i = 0; i < sim.size(); ++i) {
    int32_t type = sim.Channel(i) == sim::ChannelKind::kTcp ? ctTCP : ctUDP;
    Json r = client.Call("Invoke", InvokeParams(dev, "AddDevice", {SiteRecord(sim.DeviceId(i), type, sim.Port(i))}));
    if (r["return"] != 0)
      throw std::runtime_error("AddDevice refused terminal " + std::to_string(sim.DeviceId(i)) + ": " + r.dump());
  }
}

// Polls `done` every few milliseconds until it holds or `limit` passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace itarnvale::test
