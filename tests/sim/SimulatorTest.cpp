// The simulator on its own: its command line, the program's ready line, and
// how it treats frames that are not well formed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/ChildProcess.h"
#include "support/LoopbackPort.h"
#include "support/TempHome.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::ParseTerminal;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;
namespace fn = itarnvale::sdk::fn;

namespace {

// ParseTerminal reads comma-separated key=value pairs. A description needs an id and one channel
// key (tcp, udp or pty), and the channel key's value becomes address as written. Keys that are not
// given keep defaults, which are checked further down.
TEST(ParseTerminal, AcceptedDescriptions) {
  std::string error;
  auto t = ParseTerminal("id=5,tcp=127.0.0.1:4001", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->id, 5);
  EXPECT_EQ(t->channel, ChannelKind::kTcp);
  EXPECT_EQ(t->address, "127.0.0.1:4001");

  // A negative id and a bracketed IPv6 loopback address with port 0 are accepted. The serial does
  // not fit in 32 bits, so it is held as a 64-bit value.
  t = ParseTerminal(
      "id=-2,udp=[::1]:0,model=17,generation=2.5,version=3.25,serial=1234567890123,"
      "mac=00-11-22-33-44-55,records=40",
      &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->id, -2);
  EXPECT_EQ(t->channel, ChannelKind::kUdp);
  EXPECT_EQ(t->model, 17);
  EXPECT_EQ(t->generation, 2.5);
  EXPECT_EQ(t->version, 3.25);
  EXPECT_EQ(t->serial, 1234567890123LL);
  EXPECT_EQ(t->mac, "00-11-22-33-44-55");
  EXPECT_EQ(t->records, 40);

  // These keys were not given in the description above, so they show the defaults: capacity
  // 100000, no swipes, and the card pattern "10######".
  EXPECT_EQ(t->capacity, 100000);
  EXPECT_EQ(t->swipes, 0.0);
  EXPECT_EQ(t->cards, "10######");

  // Records equal to capacity is allowed; the refused list shows that one record more fails. A
  // card pattern may contain letters among its digits and # marks.
  t = ParseTerminal("id=3,tcp=127.0.0.1:0,records=50,capacity=50,swipes=2.5,cards=88A###", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->records, 50);
  EXPECT_EQ(t->capacity, 50);
  EXPECT_EQ(t->swipes, 2.5);
  EXPECT_EQ(t->cards, "88A###");

  // The channel key may come before id. A pty address is a filesystem path and is kept exactly as
  // given.
  t = ParseTerminal("pty=/tmp/x/tty1,id=1", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->channel, ChannelKind::kPty);
  EXPECT_EQ(t->address, "/tmp/x/tty1");
}

// Each refused description must fail and must also leave a non-empty error message. A refusal
// without a reason would fail the second check.
TEST(ParseTerminal, RefusedDescriptions) {
  // The port 65536 is one past the 16-bit range, and the long id is past the 32-bit range. Card
  // patterns fail here for being empty, for being 16 characters long, for containing a space or a
  // hyphen, and for having ten # marks. The card-number test shows nine # marks are accepted.
  const char* cases[] = {
      "",
      "tcp=127.0.0.1:4001",                    // no id
      "id=5",                                  // no channel
      "id=5,tcp=127.0.0.1:1,udp=127.0.0.1:2",  // two channels
      "id=5,tcp=127.0.0.1",                    // no port
      "id=5,tcp=127.0.0.1:65536",
      "id=5,tcp=localhost:4001",               // names are not looked up
      "id=five,tcp=127.0.0.1:1",
      "id=99999999999,tcp=127.0.0.1:1",
      "id=5,tcp=127.0.0.1:1,generation=x",
      "id=5,tcp=127.0.0.1:1,records=-1",
      "id=5,tcp=127.0.0.1:1,colour=red",
      "id=5,tcp=127.0.0.1:1,junk",
      "id=5,pty=",
      "id=5,tcp=127.0.0.1:1,capacity=-1",
      "id=5,tcp=127.0.0.1:1,records=11,capacity=10",  // more records than room
      "id=5,tcp=127.0.0.1:1,swipes=-1",
      "id=5,tcp=127.0.0.1:1,swipes=x",
      "id=5,tcp=127.0.0.1:1,swipes=10001",
      "id=5,tcp=127.0.0.1:1,cards=",
      "id=5,tcp=127.0.0.1:1,cards=1234567890123456",  // longer than a card number field holds
      "id=5,tcp=127.0.0.1:1,cards=12 34",
      "id=5,tcp=127.0.0.1:1,cards=12-##",
      "id=5,tcp=127.0.0.1:1,cards=##########",  // ten digits
  };
  for (const char* c : cases) {
    std::string error;
    EXPECT_FALSE(ParseTerminal(c, &error)) << c;
    EXPECT_FALSE(error.empty()) << c;
  }
}

// CardNumber writes k in decimal into the # marks, zero-padded to their count, and leaves letters
// and digits in place. Past the largest value it wraps to 1, never to all zeros. For "88####",
// k=10000 gives 880001, the same as k=1; for "9#", k=10 gives 91. A pattern with no # gives itself
// for any k.
TEST(RecordStore, CardNumbersFromAPattern) {
  struct Case {
    const char* pattern;
    int64_t k;
    const char* want;
  } cases[] = {
      {"88####", 1, "880001"},   {"88####", 9999, "889999"}, {"88####", 10000, "880001"},
      {"9#", 9, "99"},           {"9#", 10, "91"},           {"#A#", 12, "1A2"},
      {"12345", 7, "12345"},     {"#########", 123, "000000123"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sim::ValidCardPattern(c.pattern)) << c.pattern;
    EXPECT_EQ(sim::CardNumber(c.pattern, c.k), c.want) << c.pattern << " " << c.k;
  }
}

TEST(RecordStore, SwipeTimesAsText) {
  struct Case {
    double days;
    const char* want;
  } cases[] = {
      {45301.5, "2024-01-10 12:00:00"},
      {45351 + (23 * 3600 + 59 * 60 + 59) / 86400.0, "2024-02-29 23:59:59"},
      {36586.0, "2000-03-01 00:00:00"},
      {45301 + 86399.9 / 86400.0, "2024-01-11 00:00:00"},  // rounds into the next day
      {2.0, "1900-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::DayNumberText(c.days), c.want) << c.days;
}

TEST(Simulator, RefusesAddressesOutsideLoopback) {
  // The test needs the run's environment to set this variable to "1"; it stops here if that is not
  // so.
  ASSERT_STREQ(std::getenv("ITARNVALE_LOOPBACK_ONLY"), "1");
  // The constructor throws runtime_error for a TCP wildcard address and for a UDP address outside
  // loopback, even with port 0.
  TerminalConfig c;
  c.channel = ChannelKind::kTcp;
  c.address = "0.0.0.0:0";
  EXPECT_THROW(Simulator({c}), std::runtime_error);
  c.channel = ChannelKind::kUdp;
  c.address = "192.0.2.1:0";
  EXPECT_THROW(Simulator({c}), std::runtime_error);
}

// The pty terminal comes first in the list and the refused one second. When construction throws,
// the link already made for the first must be gone. A Simulator that starts makes the link, and
// its destructor removes it at the end of the inner block.
TEST(Simulator, FailedStartLeavesNoPtyLinkBehind) {
  test::TempHome home;
  TerminalConfig line;
  line.channel = ChannelKind::kPty;
  line.address = (home / "tty1").string();
  TerminalConfig refused;
  refused.channel = ChannelKind::kTcp;
  refused.address = "192.0.2.1:0";
  EXPECT_THROW(Simulator({line, refused}), std::runtime_error);
  EXPECT_FALSE(std::filesystem::is_symlink(line.address));
  {
    Simulator sim({line});
    EXPECT_TRUE(std::filesystem::is_symlink(line.address));
  }
  EXPECT_FALSE(std::filesystem::is_symlink(line.address));
}

// A bare blocking TCP client on a loopback port. It sends arbitrary bytes, so tests can send
// frames the SDK would never encode, and it reads either frames or text lines.
class RawTcp {
 public:
  explicit RawTcp(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection throws, so a test cannot go on with a socket that is not connected.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect");
  }
  ~RawTcp() { ::close(fd_); }
  void Send(const std::vector<uint8_t>& b) {
    // A short write counts as failure and throws, so a test never goes on with only part of a
    // frame sent.
    if (::write(fd_, b.data(), b.size()) != static_cast<ssize_t>(b.size()))
      throw std::runtime_error("write");
  }
  void SendText(const std::string& text) { Send(std::vector<uint8_t>(text.begin(), text.end())); }
  // The next text line without its newline; empty when the connection closed.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // The next frame, or nullopt when the simulator closed the connection.
  std::optional<sdk::Frame> Next() {
    // Frames already buffered in reader_ are returned first, because one read can carry several
    // frames or only part of one. Only when none is complete does it read up to 512 more bytes.
    // End of stream (0) or a read error gives nullopt.
    for (;;) {
      if (auto f = reader_.Next()) return f;
      uint8_t buf[512];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      reader_.Feed(ConstBytes(buf, static_cast<size_t>(n)));
    }
  }

 private:
  int fd_ = -1;
  // Holds partial bytes between calls, so a frame split across reads is put back together.
  sdk::FrameReader reader_;
};

// Builds a request with designated initializers. Fields that are not named, such as status, keep
// their defaults.
sdk::Frame Request(uint32_t seq, int32_t device, uint16_t function,
                   std::vector<uint8_t> payload = {}) {
  return {.sequence = seq, .device = device, .function = function, .payload = std::move(payload)};
}

// Each malformed stream gets its own connection, and the simulator must close it without replying.
// Afterwards a fresh connection to the same port is still served. The ReadDeviceTime counter
// staying at 0 shows that the frame with the spoiled check was never executed.
TEST(Simulator, StreamWithBrokenFramingIsClosedAndOthersAreServed) {
  TerminalConfig c;
  c.id = 5;
  c.address = "127.0.0.1:0";
  Simulator sim({c});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Only a header is sent, with valid marks and a length of 0x7FFFFFFF. Next can only see the
  // close if the simulator rejects the frame from the announced length, without waiting for that
  // many bytes.
  std::vector<uint8_t> huge(sdk::frame_layout::kHeaderSize, 0);
  huge[0] = sdk::frame_layout::kMark0;
  huge[1] = sdk::frame_layout::kMark1;
  EncodeFixed32(huge, sdk::frame_layout::kLength, 0x7FFFFFFF);
  // A well-formed frame with its last byte inverted; the case relies on that byte lying inside the
  // check.
  auto bad_check = sdk::EncodeFrame(Request(1, 5, fn::kReadDeviceTime));
  bad_check.back() ^= 0xFF;
  // The text is long enough to fill a header, so the rejection comes from the content rather than
  // from too few bytes.
  std::string text = "HELLO TERMINAL\r\n and more text to fill a header";
  Case cases[] = {
      {"announced length above maximum", huge},
      {"bad check", bad_check},
      {"text", std::vector<uint8_t>(text.begin(), text.end())},
  };
  for (const auto& k : cases) {
    // A new client per case; its destructor closes the client side before the next case.
    RawTcp bad(sim.Port(0));
    bad.Send(k.bytes);
    EXPECT_FALSE(bad.Next()) << k.what << ": connection closed without a reply";
  }
  RawTcp good(sim.Port(0));
  good.Send(sdk::EncodeFrame(Request(2, 5, fn::kConnectDevice)));
  auto reply = good.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(sim.Executed(0, fn::kReadDeviceTime), 0u);
}

// One connection serves every case: replies with status 12 (payload does not fit the function's
// row) or 11 (unknown code) leave it open. Each reply must echo its request's sequence and carry
// no payload, including the well-formed SetDeviceTime, which answers 0. Eight bytes is the
// accepted SetDeviceTime payload; 3 and 9 bytes are refused.
TEST(Simulator, PayloadThatDoesNotMatchItsRowAnswers12) {
  TerminalConfig c;
  c.id = 5;
  c.address = "127.0.0.1:0";
  Simulator sim({c});
  RawTcp raw(sim.Port(0));
  struct Case {
    const char* what;
    uint16_t function;
    std::vector<uint8_t> payload;
    int32_t want;
  } cases[] = {
      {"SetDeviceTime short", fn::kSetDeviceTime, {1, 2, 3}, 12},
      {"SetDeviceTime long", fn::kSetDeviceTime, std::vector<uint8_t>(9, 0), 12},
      {"ReadDeviceTime with payload", fn::kReadDeviceTime, {0}, 12},
      {"text length above its buffer", fn::kNewSetDeviceGroupSetup, {0xFF, 0xFF, 0, 0}, 12},
      {"unknown code", 0x4321, {}, 11},
      {"SetDeviceTime well formed", fn::kSetDeviceTime, std::vector<uint8_t>(8, 0), 0},
  };
  // Pre-incremented in the loop, so the first request carries 11, and each reply is compared with
  // the value just sent.
  uint32_t seq = 10;
  for (const auto& k : cases) {
    raw.Send(sdk::EncodeFrame(Request(++seq, 5, k.function, k.payload)));
    auto reply = raw.Next();
    ASSERT_TRUE(reply) << k.what;
    EXPECT_EQ(reply->sequence, seq) << k.what;
    EXPECT_EQ(reply->status, k.want) << k.what;
    EXPECT_TRUE(reply->payload.empty()) << k.what;
  }
}

// The program, started by path and watched by process id.
TEST(Program, PrintsOneReadyLineWithTheBoundPortsAndServes) {
  // Port 0 asks the system for a free port, so the real ports are read back from the ready line.
  // The line lists the terminals in command-line order, so it starts with id=5.
  test::TempHome home;
  std::string pty = (home / "tty7").string();
  test::ChildProcess sim({TARNVALE_SIM, "--terminal", "id=5,tcp=127.0.0.1:0", "--terminal",
                          "id=6,udp=127.0.0.1:0,generation=2", "--terminal",
                          "id=7,pty=" + pty});
  std::string line = sim.ReadLine();
  ASSERT_EQ(line.rfind("tarnvale-sim ready id=5 tcp=127.0.0.1:", 0), 0u) << line;
  // stoi parses the digits after the key and stops at the space that follows.
  size_t at = line.find("tcp=127.0.0.1:") + std::strlen("tcp=127.0.0.1:");
  int port = std::stoi(line.substr(at));
  EXPECT_GT(port, 0);
  EXPECT_NE(line.find(" id=6 udp=127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find(" id=7 pty=" + pty), std::string::npos) << line;
  // The pty link already exists by the time the ready line has been printed.
  EXPECT_TRUE(std::filesystem::is_symlink(pty));

  RawTcp raw(static_cast<uint16_t>(port));
  raw.Send(sdk::EncodeFrame(Request(1, 5, fn::kNewGetDeviceType)));
  auto reply = raw.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  // The reply payload is decoded by the NewGetDeviceType row. Its first value is the generation,
  // and terminal 5 was given none, unlike terminal 6.
  auto values = sdk::DecodeArgs(sdk::Row("NewGetDeviceType"), sdk::Direction::kReply,
                                reply->payload);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[0].d, 1.0);  // the default generation
  ::kill(sim.pid(), SIGTERM);
  int status = sim.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(pty)) << "the pty link goes with the simulator";
}

TEST(ParseSite, OneTerminalALineWithCommentsAndErrorsByLine) {
  std::string error;
  auto site = itarnvale::sim::ParseSite(
      "# the demo site\n\n  id=1,tcp=127.0.0.1:0  \r\nid=2,udp=127.0.0.1:0,records=5\n# end\n", &error);
  ASSERT_TRUE(site) << error;
  ASSERT_EQ(site->size(), 2u);
  EXPECT_EQ((*site)[0].channel, ChannelKind::kTcp);
  EXPECT_EQ((*site)[1].records, 5);
  struct Case {
    const char* text;
    const char* error;
  } refused[] = {
      {"", "no terminal"},
      {"# only comments\n", "no terminal"},
      {"id=1,tcp=127.0.0.1:0\nid=2\n", "line 2: "},
      {"\n\nid=1,tcp=127.0.0.1:0,colour=red", "line 3: "},
  };
  for (const auto& c : refused) {
    error.clear();
    EXPECT_FALSE(itarnvale::sim::ParseSite(c.text, &error)) << c.text;
    // rfind(prefix, 0) == 0 is a starts-with test, so only the start of the message is fixed.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// Terminals from a site file and the command line together, and the shared
// search socket in the ready line.
TEST(Program, SiteFileAndSearchSocket) {
  test::TempHome home;
  // Terminals from the site file come first in the ready line, then those given with --terminal.
  // The search socket appears after them as " search=" with its bound port.
  home.Write("site.txt", "# two terminals\nid=1,tcp=127.0.0.1:0\nid=2,udp=127.0.0.1:0\n");
  test::ChildProcess sim({TARNVALE_SIM, "--site", (home / "site.txt").string(), "--terminal",
                          "id=3,tcp=127.0.0.1:0", "--search", "127.0.0.1:0"});
  std::string line = sim.ReadLine();
  EXPECT_EQ(line.rfind("tarnvale-sim ready id=1 tcp=127.0.0.1:", 0), 0u) << line;
  EXPECT_NE(line.find(" id=2 udp=127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find(" id=3 tcp=127.0.0.1:"), std::string::npos) << line;
  size_t at = line.find(" search=127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_GT(std::stoi(line.substr(at + std::strlen(" search=127.0.0.1:"))), 0);
}

// SetDeviceID's four payload bytes carry the new number 9 in little-endian order, as the id=9 on
// restart shows. The second start reads the state file, and its number wins over the id=5 on the
// command line.
TEST(Program, StateFileKeepsTheDeviceNumberAcrossRestarts) {
  test::TempHome home;
  const std::string state = (home / "sim.state").string();
  const std::vector<std::string> argv{TARNVALE_SIM, "--terminal", "id=5,tcp=127.0.0.1:0",
                                      "--state", state};
  {
    test::ChildProcess sim(argv);
    std::string line = sim.ReadLine();
    ASSERT_EQ(line.rfind("tarnvale-sim ready id=5 tcp=127.0.0.1:", 0), 0u) << line;
    // The ready line lists a single terminal with no control or search entry, so the text after
    // the last ':' is its port.
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    RawTcp raw(static_cast<uint16_t>(port));
    raw.Send(sdk::EncodeFrame(Request(1, 5, fn::kSetDeviceID, {9, 0, 0, 0})));
    auto reply = raw.Next();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 0);
    sim.Kill();  // no clean shutdown: the state was written when it changed
  }
  test::ChildProcess sim(argv);
  std::string line = sim.ReadLine();
  EXPECT_EQ(line.rfind("tarnvale-sim ready id=9 tcp=127.0.0.1:", 0), 0u) << line;
}

// Records made from the command line, read through raw frames, and kept
// with their marks across a kill and a restart (records=N is not made again).
TEST(Program, RecordsFromTheCommandLineSurviveARestart) {
  test::TempHome home;
  const std::string state = (home / "sim.state").string();
  const std::vector<std::string> argv{TARNVALE_SIM, "--terminal",
                                      "id=5,tcp=127.0.0.1:0,records=3,cards=42##", "--state",
                                      state};
  // Two readers of the same records: the batch read hands records out and is acknowledged later,
  // while NotDel reads them and leaves them in place.
  const sdk::FunctionSpec& batch = sdk::Row("NewBatchReadRecord");
  const sdk::FunctionSpec& not_del = sdk::Row("NewReadRecordNotDel");
  std::string format = "CardNo";
  // Sends the field format "CardNo" and a number, then decodes the reply. Value 0 is the record
  // count and value 1 the packed records, 658 bytes each, with the card text in each record's
  // first 16 bytes. A missing reply gives status -1 and no values, so the checks fail without
  // dereferencing an empty optional.
  auto ask = [&](RawTcp& raw, uint32_t seq, const sdk::FunctionSpec& f, int32_t number) {
    raw.Send(sdk::EncodeFrame(Request(
        seq, 5, f.code,
        sdk::EncodeArgs(f, sdk::Direction::kRequest,
                        {sdk::Value{.bytes = {format.begin(), format.end()}},
                         sdk::Value{.i = number}}))));
    auto reply = raw.Next();
    EXPECT_TRUE(reply);
    EXPECT_EQ(reply ? reply->status : -1, 0);
    auto values = reply ? sdk::DecodeArgs(f, sdk::Direction::kReply, reply->payload) : std::nullopt;
    EXPECT_TRUE(values);
    std::vector<std::string> cards;
    // The loop bound also checks values, so nothing is read when decoding failed.
    for (int64_t i = 0; values && i < (*values)[0].i; ++i)
      cards.push_back(DecodeText(ConstBytes((*values)[1].bytes).subspan(i * 658, 658), {0, 16}));
    return cards;
  };
  auto port_of = [](test::ChildProcess& sim) {
    std::string line = sim.ReadLine();
    EXPECT_EQ(line.rfind("tarnvale-sim ready id=5 tcp=127.0.0.1:", 0), 0u) << line;
    return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  };
  // With records=3 and the pattern "42##", k runs from 1 to 3 and gives these cards.
  const std::vector<std::string> all{"4201", "4202", "4203"};
  {
    test::ChildProcess sim(argv);
    RawTcp raw(port_of(sim));
    EXPECT_EQ(ask(raw, 1, batch, 1), all);
    // Kill allows no clean shutdown. The records and their handed-out state must already be in the
    // state file for the second run to see them.
    sim.Kill();
  }
  test::ChildProcess sim(argv);
  RawTcp raw(port_of(sim));
  // The batch was handed out and never acknowledged: it comes again, and the
  // acknowledging read finds nothing more.
  EXPECT_EQ(ask(raw, 1, batch, 1), all) << "kept across the restart";
  // Number 0 acknowledges the batch handed out before and returns nothing. After that, batch reads
  // return nothing, while NotDel still returns all three records.
  EXPECT_EQ(ask(raw, 2, batch, 0), std::vector<std::string>{}) << "acknowledged";
  EXPECT_EQ(ask(raw, 3, batch, 1), std::vector<std::string>{}) << "already collected";
  EXPECT_EQ(ask(raw, 4, not_del, 1), all);
}

// A line-based client of the control channel.
class ControlClient {
 public:
  explicit ControlClient(uint16_t port) : raw_(port) {}
  std::string Ask(const std::string& line) {
    raw_.SendText(line + "\n");
    return raw_.ReadLine();
  }

 private:
  RawTcp raw_;
};

uint16_t PortAfter(const std::string& line, const std::string& key) {
  // Returns 0 when the key is missing, which callers catch with a greater-than-zero check. stoi
  // stops at the first character that is not a digit.
  size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(line.substr(at + key.size())));
}

TEST(Program, ControlChannelInjectsFaultsAndReportsTheTerminals) {
  test::ChildProcess sim({TARNVALE_SIM, "--terminal", "id=5,tcp=127.0.0.1:0", "--terminal",
                          "id=6,udp=127.0.0.1:0", "--control", "127.0.0.1:0"});
  const std::string ready = sim.ReadLine();
  // The ready line ends with the control entry. listing is the text between "tarnvale-sim ready "
  // and " control=", and "terminals" must answer it after "ok ".
  ASSERT_EQ(ready.rfind("tarnvale-sim ready id=5 tcp=127.0.0.1:", 0), 0u) << ready;
  const uint16_t control = PortAfter(ready, " control=127.0.0.1:");
  const uint16_t port5 = PortAfter(ready, "id=5 tcp=127.0.0.1:");
  ASSERT_GT(control, 0) << ready;
  ASSERT_EQ(ready.substr(ready.rfind(' ')), " control=127.0.0.1:" + std::to_string(control));
  const std::string listing = ready.substr(std::strlen("tarnvale-sim ready "),
                                           ready.rfind(" control=") - std::strlen("tarnvale-sim ready "));
  ControlClient ctl(control);

  // Refused commands answer an error line and keep the connection.
  struct Case {
    // Every refused command answers "error ..." and the same connection keeps serving the cases
    // after it. Words may be split by runs of spaces or tabs. A 5000-character line is refused as
    // too long, and the connection still serves afterwards.
    std::string command, reply;
  } cases[] = {
      {"terminals", "ok " + listing},
      {"", "error empty command"},
      {"launch rockets", "error unknown command launch"},
      {"fault 9 drop 1", "error no terminal 9"},
      {"fault 5 drop x", "error bad number: x"},
      {"fault 5 drop -1", "error bad number: -1"},
      {"fault 5 drop", "error usage: fault <id> drop <n>"},
      {"fault 5 drop 1 2", "error usage: fault <id> drop <n>"},
      {"fault 5 refuse maybe", "error expected on or off: maybe"},
      {"stats 5 NoSuchFunction", "error no function NoSuchFunction"},
      {std::string(5000, 'x'), "error line too long"},
      {"fault 6 delay 0", "ok"},
      {"fault 6 refuse on", "ok"},
      {"fault 6 clear", "ok"},
      {"  fault\t5   clear  ", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl.Ask(c.command), c.reply) << c.command.substr(0, 40);

  // A failed call, seen in the counters.
  RawTcp raw(port5);
  // "fail 1 11" makes the next single request answer status 11. That request counts as received
  // but not executed; the following request executes normally.
  EXPECT_EQ(ctl.Ask("fault 5 fail 1 11"), "ok");
  raw.Send(sdk::EncodeFrame(Request(1, 5, fn::kReadDeviceTime)));
  auto reply = raw.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 11);
  EXPECT_EQ(ctl.Ask("stats 5 ReadDeviceTime"), "ok received=1 executed=0");
  raw.Send(sdk::EncodeFrame(Request(2, 5, fn::kReadDeviceTime)));
  reply = raw.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(ctl.Ask("stats 5 ReadDeviceTime"), "ok received=2 executed=1");

  // The clock, as set.
  std::vector<uint8_t> when(8);
  // The time is sent as an 8-byte double day number at offset 0, the layout SetDeviceTime accepted
  // in the payload test.
  EncodeDouble(when, 0, 45884.5);  // 15 August 2025, 12:00
  raw.Send(sdk::EncodeFrame(Request(3, 5, fn::kSetDeviceTime, when)));
  ASSERT_TRUE(raw.Next());
  std::string clock = ctl.Ask("clock 5");
  // The answer gives the day number first, then the time as text. The text check stops at the tens
  // of minutes, so the seconds that pass after the set do not matter.
  EXPECT_EQ(clock.rfind("ok 45884.5", 0), 0u) << clock;
  EXPECT_NE(clock.find(" 2025-08-15 12:0"), std::string::npos) << clock;

  // Vanished: the open connection is closed without a reply; back: served.
  EXPECT_EQ(ctl.Ask("fault 5 vanish"), "ok");
  raw.Send(sdk::EncodeFrame(Request(4, 5, fn::kReadDeviceTime)));
  EXPECT_FALSE(raw.Next()) << "closed without a reply";
  EXPECT_EQ(ctl.Ask("fault 5 back"), "ok");
  RawTcp again(port5);
  again.Send(sdk::EncodeFrame(Request(5, 5, fn::kReadDeviceTime)));
  reply = again.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(ctl.Ask("stats 5 ReadDeviceTime"), "ok received=3 executed=2")
      << "the request it vanished at was read, not received";

  // Commands follow the terminal's current number.
  again.Send(sdk::EncodeFrame(Request(6, 5, fn::kSetDeviceID, {9, 0, 0, 0})));
  ASSERT_TRUE(again.Next());
  EXPECT_EQ(ctl.Ask("stats 9 SetDeviceID"), "ok received=1 executed=1");
  EXPECT_EQ(ctl.Ask("stats 5 SetDeviceID"), "error no terminal 5");
  std::string terminals = ctl.Ask("terminals");
  EXPECT_EQ(terminals.rfind("ok id=9 tcp=127.0.0.1:", 0), 0u) << terminals;
}

// Swipes made through the control channel are stored records, each with its
// own card; a full store keeps fewer.
TEST(Program, ControlChannelMakesSwipes) {
  // With capacity=3 the first two swipes take two places, so "swipe 5 4" asks for four but keeps
  // one. Only "ok" replies add a card, so three cards are collected.
  test::ChildProcess sim({TARNVALE_SIM, "--terminal", "id=5,tcp=127.0.0.1:0,capacity=3", "--control", "127.0.0.1:0"});
  const std::string ready = sim.ReadLine();
  const uint16_t control = PortAfter(ready, " control=127.0.0.1:");
  ASSERT_GT(control, 0) << ready;
  ControlClient ctl(control);
  struct Case {
    std::string command, starts;
  } cases[] = {
      {"swipe 5", "ok kept=1 card="},   {"swipe 5 1", "ok kept=1 card="},     {"swipe 5 4", "ok kept=1 card="},
      {"swipe 9", "error no terminal 9"}, {"swipe 5 x", "error bad number: x"}, {"swipe", "error usage: swipe <id> [n]"},
  };
  std::vector<std::string> cards;
  for (const auto& c : cases) {
    const std::string reply = ctl.Ask(c.command);
    EXPECT_EQ(reply.rfind(c.starts, 0), 0u) << c.command << ": " << reply;
    // The card is the text after "card=". A reply with "-" there would mean that no card was made,
    // as the renumber test shows.
    if (reply.rfind("ok ", 0) == 0) cards.push_back(reply.substr(reply.find("card=") + 5));
  }
  ASSERT_EQ(cards.size(), 3u);
  for (const std::string& card : cards) EXPECT_NE(card, "-");
  EXPECT_NE(cards[0], cards[1]) << "each swipe is a record of its own";
}

// renumber: the terminal's records are replaced by new ones numbered from 1
// whose cards go on from the records made before, and the state file keeps
// both the new numbering and the card count across a restart.
TEST(Program, ControlChannelRestartsTheNumbering) {
  test::TempHome home;
  const std::string state = (home.path() / "sim.state").string();
  const std::vector<std::string> argv{TARNVALE_SIM, "--terminal", "id=5,tcp=127.0.0.1:0,records=3,cards=42##",
                                      "--state", state, "--control", "127.0.0.1:0"};
  // Reads the state file back. It keeps "records " summary lines whole and cuts each "record "
  // line down to its third, fourth and eighth words, which are the sequence, the mark and the
  // card.
  auto record_lines = [&] {
    std::ifstream in(state);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("records ", 0) == 0) out.push_back(line);
      if (line.rfind("record ", 0) == 0) {
        std::istringstream words(line);
        std::string kind, configured, sequ, mark, dev, date, time, card;
        words >> kind >> configured >> sequ >> mark >> dev >> date >> time >> card;
        out.push_back(sequ + " " + mark + " " + card);
      }
    }
    return out;
  };
  {
    test::ChildProcess sim(argv);
    const std::string ready = sim.ReadLine();
    ControlClient ctl(PortAfter(ready, " control=127.0.0.1:"));
    struct Case {
      std::string command, reply;
    } cases[] = {
        {"renumber 5 2", "ok kept=2 card=4205"},
        {"renumber 9 2", "error no terminal 9"},
        {"renumber 5 x", "error bad number: x"},
        {"renumber", "error usage: renumber <id> [n]"},
    };
    for (const auto& c : cases) EXPECT_EQ(ctl.Ask(c.command), c.reply) << c.command;
    EXPECT_EQ(record_lines(), (std::vector<std::string>{"records 5 next=3 deleted-cursor=0 cards=3", "1 n 4204",
                                                        "2 n 4205"}));
    sim.Kill();
  }
  test::ChildProcess sim(argv);
  const std::string ready = sim.ReadLine();
  ControlClient ctl(PortAfter(ready, " control=127.0.0.1:"));
  // renumber with no count leaves no records and answers "card=-". The next swipe is record 1 with
  // the following card, 4207.
  EXPECT_EQ(ctl.Ask("swipe 5"), "ok kept=1 card=4206") << "the cards go on after a restart";
  EXPECT_EQ(ctl.Ask("renumber 5"), "ok kept=0 card=-");
  EXPECT_EQ(ctl.Ask("swipe 5"), "ok kept=1 card=4207");
  EXPECT_EQ(record_lines(), (std::vector<std::string>{"records 5 next=2 deleted-cursor=0 cards=6", "1 n 4207"}));
}

// The control channel shows a terminal's settings by the library's argument
// names and changes them through the Set that keeps them; the state file
// carries what was changed.
TEST(Program, ControlChannelShowsAndChangesSettingsByName) {
  test::TempHome home;
  const std::string state = (home.path() / "sim.state").string();
  test::ChildProcess sim({TARNVALE_SIM, "--terminal", "id=5,tcp=127.0.0.1:0,model=31", "--state",
                          state, "--control", "127.0.0.1:0"});
  const std::string ready = sim.ReadLine();
  const uint16_t control = PortAfter(ready, " control=127.0.0.1:");
  ASSERT_GT(control, 0) << ready;
  ControlClient ctl(control);
  struct Case {
    std::string command, reply;
  } cases[] = {
      {"get 5 CardLength", "ok 10"},
      {"set 5 CardLength 16", "ok 16"},
      {"get 5 ReadDeviceCardLength.CardLength", "ok 16"},
      {"set 5 CardLength 30", "error refused with status 12"},
      {"set 5 CardLength sixteen", "error bad value for CardLength: sixteen"},
      {"get 5 DisplayString",
       "error ambiguous name DisplayString: NewSetSchedulingDisplayString.DisplayString "
       "NewSetPowerONDislpyString.DisplayString NewSetClockInResult.DisplayString"},
      {"set 5 NewSetClockInResult.DisplayString \"In\\x0dOut\"", "ok \"In\\x0dOut\""},
      {"get 5 NewReadClockInResult.DisplayStringCount", "ok 2"},
      {"set 5 NewSetPowerONDislpyString.DisplayString \"Good  morning\"", "ok \"Good  morning\""},
      {"set 5 DoorState \"0100\"", "ok \"0100\""},
      {"get 5 NewRealReadDoorState.State", "ok 2"},
      {"set 5 ManagerCard#2 \"M-2\"", "ok \"M-2\""},
      {"get 5 NewReadManagerCard.ManageCard#2", "ok \"M-2\""},
      {"get 5 ManagerCard", "error NewSetManagerCard.ManagerCard needs a slot: "
                            "NewSetManagerCard.ManagerCard#<slot>"},
      {"get 5 VersionText", "ok \"TARNVALE-31 V1.00\""},
      {"set 5 InsideNewSetLanIP.LPAddr \"1\"", "error refused with status 12"},
      {"get 5 NoSuchName", "error no setting NoSuchName"},
      {"get 9 CardLength", "error no terminal 9"},
      {"get 5", "error usage: get <id> <name>"},
      {"set 5 CardLength", "error usage: set <id> <name> <value...>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl.Ask(c.command), c.reply) << c.command;
  // Kill allows no clean shutdown, so these lines were written to the state file when the settings
  // changed.
  sim.Kill();
  std::ifstream in(state);
  std::stringstream text;
  text << in.rdbuf();
  // Kept values by name, what no Set keeps by name (the doors' timers) as bytes.
  for (const char* line : {"setting 5 NewSetDeviceCardLength.CardLength 16\n",
                           "setting 5 NewSetManagerCard.ManagerCard#2 \"M-2\"\n",
                           "setting 5 NewSetManagerCard.PWD#2 \"\"\n",
                           "setting 5 NewSetClockInResult.DisplayString \"In\\x0dOut\"\n",
                           "store 5 Doors 00000000"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << " in\n" << text.str();
}

TEST(Program, ControlChannelOnABarePort) {
  // A bare port number for --control binds on loopback at that port. FreePort chooses a port
  // before the program starts.
  const int port = test::FreePort();
  test::ChildProcess sim({TARNVALE_SIM, "--terminal", "id=5,tcp=127.0.0.1:0", "--control",
                          std::to_string(port)});
  std::string ready = sim.ReadLine();
  EXPECT_NE(ready.find(" control=127.0.0.1:" + std::to_string(port)), std::string::npos) << ready;
  ControlClient ctl(static_cast<uint16_t>(port));
  EXPECT_EQ(ctl.Ask("fault 5 clear"), "ok");
}

// Exit 2 is for command lines that cannot be parsed: no arguments, an option without its value, an
// unknown option, an incomplete terminal, or a site file that cannot be read. Exit 1 is for lines
// that parse but cannot be started: non-loopback or wildcard addresses, an unusable state path, or
// a control address that is not an address. Either way, no ready line is printed.
TEST(Program, RefusesBadCommandLinesAndNonLoopbackAddresses) {
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{}, 2},
      {{"--terminal"}, 2},
      {{"--terminal", "id=5"}, 2},
      {{"--bogus"}, 2},
      {{"--terminal", "id=5,tcp=192.0.2.1:0"}, 1},
      {{"--terminal", "id=5,tcp=127.0.0.1:0", "--state", "/proc/version"}, 1},
      {{"--terminal", "id=5,tcp=127.0.0.1:0", "--control"}, 2},
      {{"--terminal", "id=5,tcp=127.0.0.1:0", "--control", "192.0.2.1:0"}, 1},
      {{"--terminal", "id=5,tcp=127.0.0.1:0", "--control", "0.0.0.0:0"}, 1},
      {{"--terminal", "id=5,tcp=127.0.0.1:0", "--control", "console"}, 1},
      {{"--site", "/no/such/site"}, 2},
      {{"--terminal", "id=5,tcp=127.0.0.1:0", "--search", "192.0.2.1:5010"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TARNVALE_SIM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ChildProcess sim(argv);
    // ReadLine gives an empty string once the program's output closes without a line.
    EXPECT_EQ(sim.ReadLine(), "") << "no ready line";
    int status = sim.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    // The message shows the last argument, or nothing for the case with no arguments, since back()
    // on an empty vector is undefined.
    EXPECT_EQ(WEXITSTATUS(status), c.want) << (c.args.empty() ? "" : c.args.back());
  }
}

}  // namespace
