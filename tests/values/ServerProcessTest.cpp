// The server program end to end: started by process id in a temporary
// home, called through its endpoint, stopped by SIGTERM.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <fstream>

#include "DeviceRecord.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "support/ChildProcess.h"
#include "support/JsonShapes.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;

namespace {

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // ApiPort=0 lets the server choose a free port, so the port is known only from the ready line
    // it prints. EventTimeout=2 caps how long an event waits for a client's reply, and the
    // silent-client test depends on that cap.
    home.Write("ITarnvale.ini", "[Options]\nApiPort=0\nEventTimeout=2\n");
    server = std::make_unique<ChildProcess>(std::vector<std::string>{ITARNVALE_SERVER, "--home", home.path().string()});
    std::string ready = server->ReadLine();
    // rfind with position 0 can match only at the start, so this is a starts-with test. The ASSERT
    // stops SetUp before stoi runs on an unexpected line.
    ASSERT_EQ(ready.rfind("itarnvale ready port=", 0), 0u) << ready;
    // 21 is the length of "itarnvale ready port=", so a line "itarnvale ready port=41234" yields
    // 41234.
    port = static_cast<uint16_t>(std::stoi(ready.substr(21)));
    // The first line of api.token is the bearer token every TCP connection presents. api.port must
    // agree with the ready line, so a client reading only the home's files finds the same
    // endpoint.
    std::ifstream t(home / "api.token");
    std::getline(t, token);
    std::ifstream p(home / "api.port");
    int file_port = 0;
    p >> file_port;
    EXPECT_EQ(file_port, port);
  }
  void TearDown() override {
    // Stopping by SIGTERM is itself under test. Wait reaps the child and returns its wait status,
    // which must be a normal exit with code 0 rather than death by the signal.
    kill(server->pid(), SIGTERM);
    int status = server->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Create keeps only the "object" handle from the reply, and later calls send that handle back.
  Json Create(RpcClient& c, const std::string& cls) { return c.Call("CreateObject", {{"class", cls}})["object"]; }
  // member is either a name or a numeric DISPID, and kind picks "method", "get" or "put". The
  // reply holds "return" and, for in/out parameters, "out".
  Json Invoke(RpcClient& c, const Json& obj, const Json& member, Json args, const char* kind = "method") {
    return c.Call("Invoke", {{"object", obj}, {"member", member}, {"kind", kind}, {"args", std::move(args)}});
  }

  TempHome home;
  std::unique_ptr<ChildProcess> server;
  uint16_t port = 0;
  std::string token;
};

using itarnvale::test::ArrayOfZeros;
using itarnvale::test::Nested;
using itarnvale::test::ObjectOfKeys;

Json RecordJson(int32_t id, double version) {
  TDeviceInfoRec r;
  r.version = version;
  r.conn.Dev_ID = id;
  r.conn.CommType = ctTCP;
  r.conn.IPAddress = "127.0.0.1";
  r.conn.IPPort = 4001;
  auto img = r.Encode();
  return VariantToJson(Variant::Bytes({img.begin(), img.end()}));
}

}  // namespace

TEST_F(ServerProcess, DirectoryThroughTheEndpoint) {
  auto c = RpcClient::ConnectTcp("127.0.0.1", port, token);
  Json dev = Create(*c, "ITarnvaleDrv.DevControl");
  EXPECT_EQ(Invoke(*c, dev, "AddDevice", {RecordJson(5, 3.5)})["return"], 0);
  EXPECT_EQ(Invoke(*c, dev, 0xC9, {RecordJson(6, 4)})["return"], 0);  // by DISPID
  // The lower-case name still reaches AddDevice, so name lookup ignores case. A null argument is
  // not a byte array, so the member itself answers 12 and the call does not fail.
  EXPECT_EQ(Invoke(*c, dev, "adddevice", {nullptr})["return"], 12);   // not an array
  EXPECT_EQ(Invoke(*c, dev, "DeviceCount", Json::array(), "get")["return"], 2);
  // DeviceInfos is a property indexed by device id. For id 5 it returns that record's 367-byte
  // image, and decoding it gives back version 3.5.
  Json info = Invoke(*c, dev, "DeviceInfos", {5}, "get")["return"];
  auto bytes = JsonToVariant(info).bytes();
  ASSERT_EQ(bytes.size(), 367u);
  EXPECT_EQ(TDeviceInfoRec::Decode(bytes).version, 3.5);
  // In/out values: written ones come back, the list holds two records.
  Json all = Invoke(*c, dev, "ReadAllDevice", {"untouched?", 0});
  EXPECT_EQ(all["return"], 0);
  EXPECT_EQ(all["out"]["Count"], 2);
  EXPECT_EQ(JsonToVariant(all["out"]["DevList"]).bytes().size(), 2u * 367);
  // A number that converts: "5" as a long.
  EXPECT_EQ(Invoke(*c, dev, "DelDevice", {"5"})["return"], 0);
  EXPECT_EQ(Invoke(*c, dev, "DelDevice", {6})["return"], 0);
  // Empty directory: Count 0, Result 10, DevList exactly as sent.
  all = Invoke(*c, dev, "ReadAllDevice", {{{"keep", "me"}}, 9});
  EXPECT_EQ(all["return"], 10);
  EXPECT_EQ(all["out"]["Count"], 0);
  EXPECT_EQ(all["out"]["DevList"], (Json{{"keep", "me"}}));
  // DeviceID writes nothing.
  EXPECT_TRUE(Invoke(*c, dev, "DeviceID", {1}, "get")["return"].is_null());
}

// Every failing call raises RpcError. Its data holds the hresult, and its message names the member
// or parameter at fault: an unknown name, a text that does not convert, too many arguments, too
// few, and an unknown DISPID.
TEST_F(ServerProcess, ErrorsAreClear) {
  auto c = RpcClient::ConnectUnix(home / "itarnvale.sock");
  // The calls below use DelDevice on this object, so the braced CLSID must resolve to a class that
  // has that member.
  Json dev = Create(*c, "{145d729c-0ca5-4697-82f4-58ba9b77648f}");  // by CLSID
  struct Case {
    Json member;
    Json args;
    uint32_t hresult;
    const char* text;
  } cases[] = {
      {"NoSuchMember", Json::array(), 0x80020006, "NoSuchMember"},
      {"DelDevice", {"abc"}, 0x80020005, "'Dev_ID'"},
      {"DelDevice", {1, 2}, 0x8002000E, "DelDevice"},
      {"DelDevice", Json::array(), 0x8002000E, "Dev_ID"},
      {0x7FFF, Json::array(), 0x80020003, "DISPID"},
  };
  // ADD_FAILURE records a call that succeeded and lets the loop go on to the remaining cases.
  for (const auto& k : cases) {
    try {
      Invoke(*c, dev, k.member, k.args);
      ADD_FAILURE() << k.member << " succeeded";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.data()["hresult"], k.hresult) << k.member;
      EXPECT_NE(std::string(e.what()).find(k.text), std::string::npos) << e.what();
    }
  }
  try {
    // A class the server will not create is refused at CreateObject, with an hresult different
    // from the member errors above.
    Create(*c, "CollectData");
    ADD_FAILURE() << "CollectData created";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.data()["hresult"], 0x80040154u);
  }
  EXPECT_THROW(Invoke(*c, 999, "DelDevice", {1}), RpcError);  // unknown object
  // Another connection cannot use this connection's object.
  auto other = RpcClient::ConnectUnix(home / "itarnvale.sock");
  EXPECT_THROW(Invoke(*other, dev, "DelDevice", {1}), RpcError);
  // Once the handle is released it no longer exists. The call that worked on this connection
  // before now throws.
  c->Call("Release", {{"object", dev}});
  EXPECT_THROW(Invoke(*c, dev, "DelDevice", {1}), RpcError);
  // The wrong token makes ConnectTcp itself fail. Any exception type is accepted here, unlike the
  // RpcError checks above.
  EXPECT_ANY_THROW(RpcClient::ConnectTcp("127.0.0.1", port, "not-the-token"));
}

// Records go in and come out as JSON objects of fields. Items returns a copy in which fields never
// set read as their defaults, for example Emp_No "". The same DISPID 0xCB means RemoveAll on one
// list class and Add on another.
TEST_F(ServerProcess, ListsCopyRecordsInAndOut) {
  auto c = RpcClient::ConnectTcp("127.0.0.1", port, token);
  Json list = Create(*c, "TNameListArray");
  Json entry = {{"ListType", 1}, {"CardNo", "00A1"}, {"Emp_Name", "张三"}, {"Week", 127}};
  for (int i = 0; i < 3; ++i) {
    entry["Devid"] = i;
    // Add has no return value, so "return" in the reply is null.
    EXPECT_TRUE(Invoke(*c, list, "Add", {entry})["return"].is_null());
  }
  EXPECT_EQ(Invoke(*c, list, "Count", Json::array(), "get")["return"], 3);
  Json item = Invoke(*c, list, "Items", {2}, "get")["return"];
  EXPECT_EQ(item["Devid"], 2);
  EXPECT_EQ(item["Emp_Name"], "张三");
  EXPECT_EQ(item["Emp_No"], "");
  // With three records, index 3 is one past the last. It answers with an empty record, whose
  // CardNo is "", rather than an error.
  EXPECT_EQ(Invoke(*c, list, "Items", {3}, "get")["return"]["CardNo"], "");
  Invoke(*c, list, "Items", {5, entry}, "put");  // ignored
  EXPECT_EQ(Invoke(*c, list, "Count", Json::array(), "get")["return"], 3);
  EXPECT_THROW(Invoke(*c, list, "Add", {{{"Week", "x"}}}), RpcError);  // a field that does not convert
  Invoke(*c, list, 0xCB, Json::array());  // RemoveAll
  EXPECT_EQ(Invoke(*c, list, "Count", Json::array(), "get")["return"], 0);

  Json data = Create(*c, "TDeviceDataArray");
  Invoke(*c, data, 0xCB, {{{"CardNo", "1"}, {"Dev_ID", 5}}});  // Add here
  // Index 0 reads back the record that the 0xCB call stored.
  EXPECT_EQ(Invoke(*c, data, "Items", {0}, "get")["return"]["Dev_ID"], 5);

  Json infos = Create(*c, "DeviceInfoList");
  Invoke(*c, infos, "Add", {{{"DevHandle", 3}}});
  // Add on this class stores nothing, so Count stays 0.
  EXPECT_EQ(Invoke(*c, infos, "Count", Json::array(), "get")["return"], 0);
  Json got = Invoke(*c, infos, "GetItem", {{{"DevHandle", 7}}});
  // Item is in/out and GetItem leaves it unwritten, so the record sent comes back unchanged.
  EXPECT_EQ(got["out"]["Item"], (Json{{"DevHandle", 7}}));
}

// Events reach the client's OnRequest handler only between Advise and Unadvise. The handler's
// reply {"out": {}} writes back no out-parameters.
TEST_F(ServerProcess, ClockControlEventsReachTheAdvisedClient) {
  auto c = RpcClient::ConnectTcp("127.0.0.1", port, token);
  Json clock = Create(*c, "ClockControl");
  std::vector<Json> events;
  c->OnRequest([&](const std::string& method, const Json& params) {
    EXPECT_EQ(method, "Event");
    events.push_back(params);
    // A call back into the server from inside the handler (once).
    if (events.size() == 1) {
      EXPECT_EQ(Invoke(*c, clock, "EventOnRealState", {0, 0, 0})["return"], 0);
    }
    return Json{{"out", Json::object()}};
  });
  // Nobody advised: nothing is raised.
  Invoke(*c, clock, "EventOnRealState", {5, 1, 10});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(c->Call("Advise", {{"object", clock}})["interface"], "IClockControlEvents");
  // The call passes the time before the device id 5. The event checked below carries Dev_ID ahead
  // of Card_time, so its argument order is not the call's order.
  Invoke(*c, clock, "EventOnReadRecord", {"00A1", "E1", "张三", "2026-12-12 08:00:00", 5, 1});
  ASSERT_GE(events.size(), 1u);
  const Json& e = events[0];
  EXPECT_EQ(e["event"], "OnReadRecord");
  EXPECT_EQ(e["dispid"], 0xCA);
  EXPECT_EQ(e["object"], clock);
  // Dev_ID travels before Card_time in the event.
  std::vector<std::string> order;
  for (auto& [k, v] : e["args"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"CardNo", "Emp_No", "Emp_Name", "Dev_ID", "Card_time", "Flag"}));
  EXPECT_EQ(e["args"]["Emp_Name"], "张三");
  EXPECT_EQ(e["args"]["Dev_ID"], 5);
  // The callback's own EventOnRealState raised a nested event too.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "OnRealState");
  c->Call("Unadvise", {{"object", clock}});
  // After Unadvise, the same call that raised an event before raises none, and the count stays at
  // 2.
  Invoke(*c, clock, "EventOnRealState", {5, 1, 10});
  EXPECT_EQ(events.size(), 2u);
  // Classes without events refuse a sink.
  Json dev = Create(*c, "DevControl");
  EXPECT_THROW(c->Call("Advise", {{"object", dev}}), RpcError);
}

// SendRaw writes an Invoke without waiting for its reply, and this client never answers the Event
// that call raises. Meanwhile a second connection is served. After EventTimeout the pending Invoke
// still ends with a result, not an error.
TEST_F(ServerProcess, AClientThatNeverAnswersDoesNotStallTheServer) {
  auto silent = RpcClient::ConnectTcp("127.0.0.1", port, token);
  Json clock = Create(*silent, "ClockControl");
  silent->Call("Advise", {{"object", clock}});
  // The fixed id 99 identifies this request's reply among the messages read later.
  silent->SendRaw(Json{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "Invoke"},
                       {"params", {{"object", clock}, {"member", "EventOnRealState"}, {"args", {1, 2, 3}}}}}
                      .dump());
  // Others are served while the event waits for its reply.
  auto other = RpcClient::ConnectUnix(home / "itarnvale.sock");
  Json dev = Create(*other, "DevControl");
  EXPECT_EQ(Invoke(*other, dev, "DeviceCount", Json::array(), "get")["return"], 0);
  // The first message to reach the silent client is the Event request, which it leaves unanswered.
  auto event = silent->ReadMessage();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["method"], "Event");
  auto reply = silent->ReadMessage();  // after the event time-out (EventTimeout=2)
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 99);
  // The call succeeds even though its event never got a reply.
  EXPECT_TRUE(reply->contains("result"));
}

TEST_F(ServerProcess, EventsRaisedFromEveryHandlerEndInAnErrorNotACrash) {
  auto c = RpcClient::ConnectTcp("127.0.0.1", port, token);
  Json clock = Create(*c, "ClockControl");
  c->Call("Advise", {{"object", clock}});
  int depth = 0, refused = 0;
  // Each handler calls EventOnRealState again, and that call raises another event into the same
  // handler, so the calls nest inside one another.
  c->OnRequest([&](const std::string&, const Json&) {
    ++depth;
    try {
      Invoke(*c, clock, "EventOnRealState", {depth, 0, 0});
    } catch (const RpcError& e) {
      ++refused;
      EXPECT_NE(std::string(e.what()).find("nested"), std::string::npos) << e.what();
    }
    return Json{{"out", Json::object()}};
  });
  Invoke(*c, clock, "EventOnRealState", {0, 0, 0});
  // Thirty-two handlers ran, and the call made from the thirty-second was the one refused as
  // nested. The chain then unwinds instead of growing without end.
  EXPECT_EQ(depth, 32);
  EXPECT_EQ(refused, 1);
  Json dev = Create(*c, "DevControl");  // the server is still there
  EXPECT_EQ(Invoke(*c, dev, "DeviceCount", Json::array(), "get")["return"], 0);
}

// Object arguments reach a method only as an object of the same connection
// and of the declared class; an event interface takes one sink; an in-only
// text parameter takes null.
TEST_F(ServerProcess, ObjectArgumentsSinksAndNullTexts) {
  auto c = RpcClient::ConnectTcp("127.0.0.1", port, token);
  auto other = RpcClient::ConnectTcp("127.0.0.1", port, token);
  Json lists = Create(*c, "ListControl");
  Json names = Create(*c, "TNameListArray");
  Json dev = Create(*c, "DevControl");
  Json others_names = Create(*other, "TNameListArray");
  // Passes arg as the third argument of DownLoadNameList. It returns {0, "no error"} on success,
  // otherwise the hresult and message from the RpcError.
  auto hresult_of = [&](const Json& arg) -> std::pair<uint32_t, std::string> {
    try {
      Invoke(*c, lists, "DownLoadNameList", {5, 1, arg});
    } catch (const RpcError& e) {
      return {e.data()["hresult"].get<uint32_t>(), e.what()};
    }
    return {0, "no error"};
  };
  struct Case {
    const char* what;
    Json arg;
    uint32_t want;
  } cases[] = {
      // The list passes every check and reaches the member.
      {"a list of this connection", {{"$object", names}}, 0},
      {"an object of another class", {{"$object", dev}}, 0x80020005},
      {"an object of another connection", {{"$object", others_names}}, 0x80020005},
      {"no such object", {{"$object", 987654}}, 0x80020005},
      {"not an object", "text", 0x80020005},
  };
  for (const auto& k : cases) {
    auto [hr, message] = hresult_of(k.arg);
    EXPECT_EQ(hr, k.want) << k.what << ": " << message;
    // Every refusal must name the parameter NameLists in its message.
    if (k.want == 0x80020005) {
      EXPECT_NE(message.find("NameLists"), std::string::npos) << k.what << ": " << message;
    }
  }
  // One sink per object, whoever asks second.
  Json clock = Create(*c, "ClockControl");
  c->Call("Advise", {{"object", clock}});
  // The list holds only c, so this checks a second Advise on the same object from the same
  // connection.
  for (RpcClient* who : {c.get()}) {
    try {
      who->Call("Advise", {{"object", clock}});
      ADD_FAILURE() << "a second Advise succeeded";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.data()["hresult"], 0x80040201u);
    }
  }
  try {
    c->Call("Advise", {{"object", dev}});
    ADD_FAILURE() << "Advise on a class without events succeeded";
  } catch (const RpcError& e) {
    // A class without events gives an hresult different from the already-advised case, so the two
    // refusals can be told apart.
    EXPECT_EQ(e.data()["hresult"], 0x80040200u);
  }
  // A null time text is a text of the wrong length: 12, no connect.
  EXPECT_EQ(Invoke(*c, dev, "SetDeviceDatetime", {5, nullptr})["return"], 12);
}

// Messages nested too deep, too wide or of too many values are refused while
// they are parsed (−32602, naming the bound), promptly, and the server serves
// on.
TEST_F(ServerProcess, DeepOrWideMessagesAreRefusedAndTheServerServesOn) {
  auto c = RpcClient::ConnectTcp("127.0.0.1", port, token);
  Json dev = Create(*c, "DevControl");
  // The message is built as raw text so the oversized argument goes straight to the server's
  // parser without being built as a Json on the client.
  auto invoke = [&](int id, const std::string& args) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"Invoke","params":{"object":)" + dev.dump() +
           R"(,"member":"AddDevice","args":)" + args + "}}";
  };
  const std::string deep = Nested(14500, "[", "", "]");
  struct Case {
    const char* what;
    std::string text;
    const char* bound;
    // This is the reply's expected id. It is the request's id when that was read before the bound
    // was hit, and null when the id itself is what runs too deep.
    Json id;
  } cases[] = {
      {"an argument 14500 deep", invoke(1, "[" + deep + "]"), "64 levels", 1},
      {"the id 14500 deep", R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"Invoke","params":{}})", "64 levels", nullptr},
      {"params 14500 deep", R"({"jsonrpc":"2.0","id":3,"method":"Invoke","params":)" + Nested(14500, R"({"a":)", "0", "}") + "}",
       "64 levels", 3},
      {"an argument of 160000 keys (1.8 MB)", invoke(4, "[" + ObjectOfKeys(160000) + "]"), "1024 keys", 4},
      {"15 MiB of zeros in one array", invoke(5, "[" + ArrayOfZeros(15 * 1024 * 1024 / 2 - 100) + "]"), "262144 elements", 5},
      {"five arrays of 262144 zeros (2.6 MB)",
       invoke(6, "[" + ArrayOfZeros(262144) + "," + ArrayOfZeros(262144) + "," + ArrayOfZeros(262144) + "," +
                     ArrayOfZeros(262144) + "," + ArrayOfZeros(262144) + "]"),
       "1048576 values", 6},
  };
  // How long the refusals take (linear in the message's size) is measured by
  // bench_endpoint, not here.
  for (const auto& k : cases) {
    c->SendRaw(k.text);
    auto reply = c->ReadMessage();
    ASSERT_TRUE(reply) << k.what;
    EXPECT_EQ((*reply)["id"], k.id) << k.what;
    EXPECT_EQ((*reply)["error"]["code"], -32602) << k.what << ": " << reply->dump().substr(0, 300);
    EXPECT_NE((*reply)["error"]["message"].get<std::string>().find(k.bound), std::string::npos)
        << k.what << ": " << (*reply)["error"]["message"];
    // After each refusal the same connection still answers, and nothing was added: DeviceCount
    // stays 0.
    EXPECT_EQ(Invoke(*c, dev, "DeviceCount", Json::array(), "get")["return"], 0) << k.what;
  }
  // An array at the bound reaches the member: AddDevice reads a record from
  // the first of its bytes (all zeros: device 0) and stores it.
  EXPECT_EQ(Invoke(*c, dev, "AddDevice", Json::array({Json::parse(ArrayOfZeros(262144))}))["return"], 0);
  EXPECT_EQ(Invoke(*c, dev, "DeviceCount", Json::array(), "get")["return"], 1);
}

// A DISPID is a signed 32-bit number: a larger one is refused, not cut to 32
// bits (2^32 + 0xCC would otherwise call DeviceCount, 0xCC).
TEST_F(ServerProcess, DispidsBeyond32BitsAreRefused) {
  auto c = RpcClient::ConnectUnix(home / "itarnvale.sock");
  Json dev = Create(*c, "DevControl");
  // 0xCC reached as a plain DISPID answers normally. This is the member a 64-bit value would hit
  // if it were cut to its low 32 bits.
  EXPECT_EQ(Invoke(*c, dev, 0xCC, Json::array(), "get")["return"], 0);
  struct Case {
    Json dispid;
    int code;
    uint32_t hresult;  // for code −32000
  } cases[] = {
      {(uint64_t{1} << 32) + 0xCC, -32602, 0},
      {uint64_t{1} << 31, -32602, 0},
      {UINT64_MAX, -32602, 0},
      {int64_t{INT32_MIN} - 1, -32602, 0},
      {(int64_t{-1} << 32) + 0xCC, -32602, 0},
      {int64_t{INT32_MIN}, -32000, 0x80020003},  // a DISPID, of no member
      {int64_t{INT32_MAX}, -32000, 0x80020003},
  };
  // Values outside [INT32_MIN, INT32_MAX] fail with -32602 and "32-bit" in the message. That
  // includes 1 << 31 = 2147483648, one past INT32_MAX. The two ends of the range pass the check
  // and fail only as DISPIDs of no member.
  for (const auto& k : cases) {
    try {
      Json r = Invoke(*c, dev, k.dispid, Json::array(), "get");
      ADD_FAILURE() << k.dispid << " answered " << r;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code(), k.code) << k.dispid << ": " << e.what();
      if (k.code == -32000) {
        EXPECT_EQ(e.data()["hresult"], k.hresult) << k.dispid;
      } else {
        EXPECT_NE(std::string(e.what()).find("32-bit"), std::string::npos) << e.what();
      }
    }
  }
}

// A message over the server's 16 MiB ends the connection with close code
// 1009 (too big); the server serves on.
TEST_F(ServerProcess, AMessageOver16MiBIsClosedWith1009) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  // A raw Beast WebSocket sends one text frame of 16 MiB + 1 spaces, one byte over the bound. The
  // next read reports the server's close, whose code must be too_big.
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::asio::ip::tcp::resolver resolver(io);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  // The decorator adds the bearer header to the handshake request that the upgrade check on
  // "/automation" examines.
  ws.set_option(websocket::stream_base::decorator(
      [this](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/automation");
  ws.text(true);
  ws.write(boost::asio::buffer(std::string(16 * 1024 * 1024 + 1, ' ')));
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
  // A fresh Unix-socket connection shows the server still serving after the close.
  auto c = RpcClient::ConnectUnix(home / "itarnvale.sock");
  EXPECT_EQ(Invoke(*c, Create(*c, "DevControl"), "DeviceCount", Json::array(), "get")["return"], 0);
}
