// The upload manager over loopback: simulated upload terminals (sim/) and
// hand-driven ones (a plain UDP socket speaking the frames), a real record
// journal on a SQLite file, and for the kill test the manager in a process
// of its own.
#include "UploadManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "ChildProcess.h"
#include "DatabaseFile.h"
#include "RecordJournal.h"
#include "TempHome.h"
#include "UntProtocol.h"
#include "UploadTerminals.h"
#include "uVerify.h"

namespace itarnvale {
namespace {

using namespace std::chrono_literals;
using test::TempHome;

// Waits for a condition; the cap only keeps a broken build from hanging.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds cap = 120s) {
  // The deadline is fixed once, and the predicate is polled every 5 ms. The call returns false
  // only when the predicate is still false after the deadline has passed, so a condition that
  // turns true at the last poll still counts as success.
  const auto end = std::chrono::steady_clock::now() + cap;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Keeps every state and record event under one mutex, because the manager raises events from its
// own thread while the test thread reads them. The accessors return copies, so callers can iterate
// without holding the lock.
class RecordingSink : public UploadSink {
 public:
  void OnState(int32_t terminal, int32_t state, int32_t count) override {
    std::lock_guard lock(mu_);
    // Each state event is kept in arrival order as terminal, state and count, so later events
    // never hide earlier ones.
    states_.push_back({terminal, state, count});
  }
  void OnRecord(const JournalRow& row) override {
    std::lock_guard lock(mu_);
    // Records are kept as terminal and serial pairs, so the tests can count how many times each
    // record was raised.
    records_.push_back({row.terminal, row.record.POS_Sequ()});
    ids_.push_back(row.id);
  }
  std::vector<std::pair<int32_t, int32_t>> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::array<int32_t, 3>> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // True if any event at any time had this terminal and state, even if later events reported
  // another state.
  bool SawState(int32_t terminal, int32_t state) {
    std::lock_guard lock(mu_);
    for (auto& s : states_)
      if (s[0] == terminal && s[1] == state) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::array<int32_t, 3>> states_;
  std::vector<std::pair<int32_t, int32_t>> records_;
  std::vector<int64_t> ids_;
};

// Builds the connection entry the manager is given for one terminal: CommType 2, the loopback
// address and the terminal's UDP port, the same shape the host child builds from its command line.
TConnParamRec Conn(int32_t id, uint16_t port) {
  TConnParamRec c;
  c.Dev_ID = id;
  c.CommType = 2;
  c.IPAddress = "127.0.0.1";
  c.IPPort = port;
  return c;
}

// Binds the manager's sockets to loopback only; every other option keeps its default.
TUploadManager::Options LoopbackOptions() {
  TUploadManager::Options o;
  o.bind_address = "127.0.0.1";
  return o;
}

// Checks that the journal holds exactly the generated records, each once,
// by terminal and serial number, with the bytes the terminal sent.
void ExpectStoredExactlyOnce(RecordJournal& journal,
                             const std::vector<sim::GeneratedUploadRecord>& generated) {
  // The expected bytes are keyed by terminal and serial. If two generated records shared a key,
  // the later one would win.
  std::map<std::pair<int32_t, uint32_t>, std::vector<uint8_t>> want;
  for (const auto& g : generated) want[{g.terminal, g.serial}] = g.bytes;
  std::map<std::pair<int32_t, uint32_t>, int> seen;
  // Counts each stored row by key. A row whose key was never generated makes the ASSERT return
  // from this helper at once.
  for (const JournalRow& r : journal.Rows()) {
    // The serial is cast to uint32_t so the key has the same type as the generated serials.
    std::pair<int32_t, uint32_t> key{r.terminal, static_cast<uint32_t>(r.record.POS_Sequ())};
    ++seen[key];
    auto it = want.find(key);
    ASSERT_NE(it, want.end()) << "stored but never generated: " << key.first << "/" << key.second;
    EXPECT_EQ(r.raw, it->second);
    // The device id decoded from the stored record must match the terminal the row was filed
    // under.
    EXPECT_EQ(r.record.Dev_ID(), r.terminal);
  }
  // Equal sizes show that every generated key was stored. The loop below shows that none was
  // stored twice. For example, three generated records plus a second copy of one still give three
  // keys, but one count is 2 and fails.
  EXPECT_EQ(seen.size(), want.size());
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << "/" << key.second;
}

// ---------------------------------------------------------------- simulator

struct FaultCase {
  const char* name;
  sim::UploadFaults faults;
};

// Each fault mix with the platform's socket set and with one wait per
// socket.
class UploadFaultsTest : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {};

// Eight terminals swipe 12 records each. The manager is stopped only after the simulator has no
// unacknowledged records, so the journal is quiet when it is read.
TEST_P(UploadFaultsTest, EveryRecordIsStoredOnceAndRaisedOnce) {
  TempHome home;
  RecordJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(RecordJournal::FromSettings(home.path()), &error)) << error;
  // Terminal numbers of one, two and three address bytes.
  const std::vector<int32_t> ids = {7, 255, 300, 65535, 65536, 70000, 1200000, 16777215};
  sim::UploadFarmOptions fo;
  fo.faults = std::get<0>(GetParam()).faults;
  sim::UploadFarm farm(ids, fo);
  std::vector<TConnParamRec> conns;
  // Each terminal gets a connection to its own simulated port.
  for (int32_t id : ids) conns.push_back(Conn(id, farm.PortOf(id)));
  RecordingSink sink;
  TUploadManager::Options o = LoopbackOptions();
  // The second parameter picks one wait per socket (true) or the platform's socket set (false).
  o.portable_sockets = std::get<1>(GetParam());
  TUploadManager manager(journal, sink, o);
  ASSERT_TRUE(manager.Start(conns));
  farm.SwipeAll(12);
  // Unacknowledged reaches zero only when the manager has acknowledged every generated record.
  // Under dropped or lost acknowledgements this needs resends, which the journal must not store
  // twice.
  ASSERT_TRUE(WaitFor([&] { return farm.Unacknowledged() == 0; })) << farm.Unacknowledged();
  manager.Stop();

  const auto generated = farm.Generated();
  // 8 terminals times 12 swipes gives 96 generated records.
  ASSERT_EQ(generated.size(), ids.size() * 12);
  ExpectStoredExactlyOnce(journal, generated);
  // One event per stored record, never two.
  std::map<std::pair<int32_t, int32_t>, int> raised;
  for (auto r : sink.records()) ++raised[r];
  // One key per generated record, and each must be raised exactly once below.
  EXPECT_EQ(raised.size(), generated.size());
  for (const auto& [key, n] : raised) EXPECT_EQ(n, 1) << key.first << "/" << key.second;
  const UploadCounters c = manager.Counters();
  EXPECT_EQ(c.records_stored, generated.size());
  // Each terminal must have reported state 1 at least once.
  for (int32_t id : ids) EXPECT_TRUE(sink.SawState(id, 1)) << id;
  // Stop frames reach every terminal still uploading.
  EXPECT_TRUE(WaitFor([&] { return farm.Stats().stops_received >= ids.size(); }));
}

// Seven fault mixes times two socket modes gives 14 cases. Each mix sets its own seed.
INSTANTIATE_TEST_SUITE_P(
    Faults, UploadFaultsTest,
    ::testing::Combine(::testing::Values(FaultCase{"none", {}},
                                         FaultCase{"dropped", {.drop = 0.25, .seed = 2}},
                                         FaultCase{"duplicated", {.duplicate = 0.4, .seed = 3}},
                                         FaultCase{"reordered", {.reorder = 0.3, .seed = 4}},
                                         FaultCase{"delayed", {.delay = 0.3, .delay_ms = 200, .seed = 5}},
                                         FaultCase{"acks_lost", {.lose_ack = 0.4, .seed = 6}},
                                         FaultCase{"everything", {.drop = 0.1, .duplicate = 0.2, .reorder = 0.1,
                                                                  .delay = 0.1, .delay_ms = 300, .lose_ack = 0.2,
                                                                  .seed = 7}}),
                       ::testing::Bool()),
    [](const auto& info) {
      // Builds the case name from the mix name and the socket mode. For example, the "delayed" mix
      // with one wait per socket becomes "delayed_portable".
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_portable" : "_set");
    });

// Lost acknowledgements leave records waiting in the terminal when it reboots. The short check and
// offline times let the silent terminal be reported offline within the test.
TEST(UploadManager, ATerminalRebootReusingIndicesLosesNothing) {
  TempHome home;
  RecordJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(RecordJournal::FromSettings(home.path()), &error)) << error;
  sim::UploadFarmOptions fo;
  fo.faults.lose_ack = 0.3;
  sim::UploadFarm farm({21, 22}, fo);
  RecordingSink sink;
  TUploadManager::Options o = LoopbackOptions();
  o.check_interval = 500ms;
  o.offline_after = 1000ms;
  TUploadManager manager(journal, sink, o);
  std::vector<TConnParamRec> conns = {Conn(21, farm.PortOf(21)), Conn(22, farm.PortOf(22))};
  ASSERT_TRUE(manager.Start(conns));
  farm.Swipe(21, 6);
  farm.Swipe(22, 6);
  // The reboot comes while up to 8 of the 12 records may still be unacknowledged, so old records
  // and new records with the same indices meet.
  ASSERT_TRUE(WaitFor([&] { return farm.Unacknowledged() <= 8; }));
  // Indices start again at 0 while records from before wait in flash.
  farm.Reboot(21);
  farm.Swipe(21, 6);
  ASSERT_TRUE(WaitFor([&] { return farm.Unacknowledged() == 0; }));
  // A second reboot after everything was acknowledged. In total 6 + 6 + 6 + 3 = 21 records are
  // generated.
  farm.Reboot(21);
  farm.Swipe(21, 3);
  ASSERT_TRUE(WaitFor([&] { return farm.Unacknowledged() == 0; }));
  manager.Stop();
  ExpectStoredExactlyOnce(journal, farm.Generated());
  // One event per generated record, 21 in all.
  EXPECT_EQ(sink.records().size(), farm.Generated().size());
  // The rebooted terminal went silent and was reported offline.
  EXPECT_TRUE(sink.SawState(21, 0));
}

// The first manager lives in its own scope and is destroyed before the second starts. The second
// sees only the reopened journal and default loopback options, so the ports it reports must come
// back through the journal's file.
TEST(UploadManager, PortsAreKeptAcrossRestarts) {
  TempHome home;
  RecordJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(RecordJournal::FromSettings(home.path()), &error)) << error;
  sim::UploadFarm farm({31, 32, 33}, {});
  std::vector<TConnParamRec> conns;
  for (int32_t id : {31, 32, 33}) conns.push_back(Conn(id, farm.PortOf(id)));
  RecordingSink sink;
  std::map<int32_t, uint16_t> first;
  {
    TUploadManager m(journal, sink, LoopbackOptions());
    ASSERT_TRUE(m.Start(conns));
    for (int32_t id : {31, 32, 33}) {
      auto p = m.PortOf(id);
      ASSERT_TRUE(p);
      // Assigned ports must fall within 3000 to 64533.
      EXPECT_GE(*p, 3000);
      EXPECT_LE(*p, 64533);
      first[id] = *p;
    }
  }
  RecordJournal reopened;
  // The first journal is closed before the same home is opened again. The reopened object is
  // declared earlier but opened only after this.
  journal.Close();
  ASSERT_TRUE(reopened.Open(RecordJournal::FromSettings(home.path()), &error)) << error;
  TUploadManager m(reopened, sink, LoopbackOptions());
  ASSERT_TRUE(m.Start(conns));
  // PortOf returns an optional, which compares equal to the saved port only when it holds that
  // value.
  for (int32_t id : {31, 32, 33}) EXPECT_EQ(m.PortOf(id), first[id]) << id;
}

// The bind address belongs to no local interface, so binding the terminal's socket fails. Port 9
// is never used for traffic.
TEST(UploadManager, ASocketThatCannotBindIsReportedOffline) {
  TempHome home;
  RecordJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(RecordJournal::FromSettings(home.path()), &error)) << error;
  RecordingSink sink;
  TUploadManager::Options o = LoopbackOptions();
  o.bind_address = "192.0.2.1";  // no interface of this machine has it
  o.check_interval = 500ms;
  TUploadManager m(journal, sink, o);
  std::vector<TConnParamRec> conns = {Conn(41, 9)};
  ASSERT_TRUE(m.Start(conns));
  // Reported at once and again at later checks: retried, not given up.
  ASSERT_TRUE(WaitFor([&] {
    int n = 0;
    // Counts offline reports for terminal 41. At least two show the bind is retried at later
    // checks.
    for (auto s : sink.states()) n += s[0] == 41 && s[1] == 0;
    return n >= 2;
  }));
  EXPECT_FALSE(m.PortOf(41));
  EXPECT_GE(m.Counters().bind_failures, 2u);
}

// A sink that stops the manager from inside its first record event, the
// way a client's handler may call StopReal.
TEST(UploadManager, StopFromInsideAnEventWorks) {
  // The sink calls Stop on the manager's own event thread, so Stop must work when called from
  // inside an event.
  TempHome home;
  RecordJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(RecordJournal::FromSettings(home.path()), &error)) << error;
  sim::UploadFarm farm({51}, {});
  struct StoppingSink : UploadSink {
    TUploadManager* manager = nullptr;
    std::atomic<int> records{0};
    void OnState(int32_t, int32_t, int32_t) override {}
    void OnRecord(const JournalRow&) override {
      // The post-increment makes only the first event stop the manager; later events just count.
      if (records++ == 0) manager->Stop();
    }
  } sink;
  TUploadManager m(journal, sink, LoopbackOptions());
  sink.manager = &m;
  std::vector<TConnParamRec> conns = {Conn(51, farm.PortOf(51))};
  ASSERT_TRUE(m.Start(conns));
  farm.Swipe(51, 5);
  // Five records are swiped, but only the first may be raised after Stop was requested.
  ASSERT_TRUE(WaitFor([&] { return !m.running(); }));
  EXPECT_EQ(sink.records.load(), 1);
  // Exactly one stop frame reaches the terminal.
  EXPECT_TRUE(WaitFor([&] { return farm.Stats().stops_received == 1; }));
  // A second Stop must be accepted after the first.
  m.Stop();  // from this thread: joins the loop thread
  // Only the record whose event triggered the stop is in the journal.
  EXPECT_EQ(journal.Count(), 1);
}

// ---------------------------------------------------------------- by hand

// A terminal driven frame by frame from the test.
class HandTerminal {
 public:
  explicit HandTerminal(int32_t id) : id_(id) {
    // A UDP socket bound to loopback on port 0. getsockname then reads back the port the kernel
    // picked, which the manager is told to dial.
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HandTerminal() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // The next frame from the server (the host's address is learned from it).
  std::optional<TReceivedFrame> Next() {
    // Waits up to 30 s. Timeout, a failed or empty read, and a frame that does not parse as
    // fsValid all give nullopt.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
    TUploadBuffer buf{};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return std::nullopt;
    // Replies go to whatever address the last datagram came from, so Next must have been called
    // before anything is sent.
    host_ = from;
    TReceivedFrame f;
    if (codec_.ParseFrame(buf, static_cast<int32_t>(n), f) != fsValid) return std::nullopt;
    return f;
  }
  // The next frame that is not a clock setting.
  std::optional<TReceivedFrame> NextSkippingTime() {
    // Also ends on nullopt, so a missing frame does not loop forever.
    for (;;) {
      auto f = Next();
      if (!f || f->Command != cmdSetTime) return f;
    }
  }
  // The address is a parameter, so tests can forge frames from another terminal. Only the first n
  // built bytes are returned.
  std::vector<uint8_t> Frame(uint16_t command, const std::vector<uint8_t>& data, int32_t address) {
    TConnParamRec c;
    c.Dev_ID = address;
    codec_.SetDeviceAddress(c);
    TUploadBuffer d{}, f{};
    std::copy(data.begin(), data.end(), d.begin());
    int32_t n = 0;
    codec_.BuildFrame(command, d, static_cast<int32_t>(data.size()), f, n);
    return std::vector<uint8_t>(f.begin(), f.begin() + n);
  }
  void SendRaw(const std::vector<uint8_t>& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&host_), sizeof host_);
  }
  void Send(uint16_t command, const std::vector<uint8_t>& data) { SendRaw(Frame(command, data, id_)); }
  // Record payload: index, then length, then the record bytes. For example, index 4 with a 16-byte
  // record gives 18 bytes starting 4, 16. The length is cut to 8 bits.
  static std::vector<uint8_t> Record(uint8_t index, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> d = {index, static_cast<uint8_t>(bytes.size())};
    d.insert(d.end(), bytes.begin(), bytes.end());
    return d;
  }
  // Format request answered, start accepted.
  void Handshake() {
    // Expects the format request first and answers status 0x00 with the simulator's format codes.
    // It then expects the start request and answers 0x00. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE because its ASSERTs only leave this method.
    auto f = Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Command, cmdReadFormat);
    std::vector<uint8_t> codes = {0x00};
    codes.insert(codes.end(), sim::kUploadSimFormat.begin(), sim::kUploadSimFormat.end());
    Send(cmdReadFormat, codes);
    f = Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Command, cmdStartUpload);
    Send(cmdStartUpload, {0x00});
  }

 private:
  int32_t id_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Zero until Next has received a datagram.
  sockaddr_in host_{};
  // One codec both parses incoming frames and builds outgoing ones for this terminal's address.
  TProtocol_UpLoad codec_;
};

// A record in the simulator's format with serial number `serial`.
std::vector<uint8_t> SimRecord(uint32_t serial, uint8_t second = 5) {
  // A 16-byte record. The serial sits big-endian in bytes 11 to 14, so serial 258 gives 00 00 01
  // 02. `second` changes only byte 6, so two records with one serial can still differ.
  return {0x07, 0xEA, 12, 13, 8, 30, second, 0x00, 0x12, 0xD6, 0x87,
          static_cast<uint8_t>(serial >> 24), static_cast<uint8_t>(serial >> 16),
          static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial), 1};
}

class HandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Every hand test starts with a journal in a fresh temporary home.
    ASSERT_TRUE(journal_.Open(RecordJournal::FromSettings(home_.path()), &error)) << error;
  }
  TUploadManager::Options Quiet() {
    TUploadManager::Options o = LoopbackOptions();
    // The hand tests assert on the very next frame, so unrelated reconnection frames would break
    // that order.
    o.offline_after = 600s;  // no reconnection frames in between
    return o;
  }
  TempHome home_;
  RecordJournal journal_;
  RecordingSink sink_;
};

TEST_F(HandTest, ARecordBeforeTheFormatAsksForTheFormatAndIsStoredOnceItDecodes) {
  HandTerminal t(70001);
  TUploadManager m(journal_, sink_, Quiet());
  std::vector<TConnParamRec> conns = {Conn(70001, t.port())};
  ASSERT_TRUE(m.Start(conns));
  auto f = t.Next();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Command, cmdReadFormat);
  // The first frame is the format request, addressed to the terminal's id.
  ASSERT_EQ(f->Address, 70001);
  // The record comes first: not acknowledged, the format asked for again.
  t.Send(cmdRecord, HandTerminal::Record(4, SimRecord(1)));
  f = t.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Command, cmdReadFormat);
  EXPECT_EQ(journal_.Count(), 0);
  EXPECT_EQ(m.Counters().records_before_format, 1u);
  std::vector<uint8_t> codes = {0x00};
  codes.insert(codes.end(), sim::kUploadSimFormat.begin(), sim::kUploadSimFormat.end());
  t.Send(cmdReadFormat, codes);
  f = t.Next();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Command, cmdStartUpload);
  t.Send(cmdStartUpload, {0x00});
  // The same record again, now after the start was accepted, so it decodes and is stored.
  t.Send(cmdRecord, HandTerminal::Record(4, SimRecord(1)));
  // Clock settings may come after the start, so they are skipped.
  f = t.NextSkippingTime();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Command, cmdRecord);
  // The acknowledgement echoes the record's index 4, followed by 0.
  EXPECT_EQ(f->Data[0], 4);
  EXPECT_EQ(f->Data[1], 0);
  std::vector<JournalRow> rows = journal_.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].record.POS_Sequ(), 1);
  EXPECT_EQ(rows[0].record.CardNo(), "0001234567");
  EXPECT_EQ(rows[0].record.Card_time(), "20261213083005");
  EXPECT_EQ(rows[0].record.Dev_ID(), 70001);
}

// A burst that fills a socket's queue before the loop looks at it is read
// whole with nothing sent after it, by both socket sets (the platform's
// reads one datagram per hand-over, so it must hand a socket over again
// while datagrams wait). The loop is held inside a state event while the
// bursts queue up.
TEST_F(HandTest, ABurstIsReadWholeWithNothingAfterIt) {
  // While `hold` is set, each state event parks the manager's thread inside OnState and sets
  // `held`, so the test knows the loop is stuck. State 1 events are counted before the hold check,
  // so the parked event is counted too.
  struct HoldingSink : UploadSink {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, held = false;
    std::atomic<int> states{0};
    void OnState(int32_t, int32_t state, int32_t) override {
      if (state == 1) ++states;
      std::unique_lock lock(mu);
      if (!hold) return;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    void OnRecord(const JournalRow&) override {}
  };
  // The same burst is run with each socket mode, each with its own terminals and manager.
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "one wait per socket" : "the platform's socket set");
    HandTerminal a(601), b(602);
    TUploadManager::Options o = Quiet();
    o.portable_sockets = portable;
    HoldingSink sink;
    TUploadManager m(journal_, sink, o);
    std::vector<TConnParamRec> conns = {Conn(601, a.port()), Conn(602, b.port())};
    ASSERT_TRUE(m.Start(conns));
    ASSERT_NO_FATAL_FAILURE(a.Handshake());
    ASSERT_NO_FATAL_FAILURE(b.Handshake());
    // Each handshake sends the manager two datagrams, the format reply and the start reply, giving
    // 4 in all.
    ASSERT_TRUE(WaitFor([&] { return m.Counters().datagrams == 4; })) << m.Counters().datagrams;
    {
      std::unique_lock lock(sink.mu);
      sink.hold = true;
    }
    // This datagram parks the loop, so the 200 below queue up unread.
    a.Send(cmdState, {});
    {
      std::unique_lock lock(sink.mu);
      ASSERT_TRUE(sink.cv.wait_for(lock, 30s, [&] { return sink.held; }));
    }
    for (int k = 0; k < 100; ++k) {
      a.Send(cmdState, {});
      b.Send(cmdState, {});
    }
    {
      std::unique_lock lock(sink.mu);
      sink.hold = false;
    }
    sink.cv.notify_all();
    // 4 handshake datagrams + 1 parked + 200 burst = 205.
    EXPECT_TRUE(WaitFor([&] { return m.Counters().datagrams == 205; })) << m.Counters().datagrams;
    EXPECT_EQ(sink.states.load(), 2 + 1 + 200);  // the start replies, the held one, the bursts
    m.Stop();
  }
}

// Each case sends one bad datagram and then a good record (the probe). The
// first frame back must be the probe's acknowledgement: the bad datagram was
// not acted on, and the counter of its reason went up by one.
TEST_F(HandTest, BadDatagramsAreDroppedAndCounted) {
  // Each probe is a record whose index equals its serial, so its acknowledgement shows which probe
  // it answers.
  const int32_t id = 500;
  HandTerminal t(id);
  TUploadManager m(journal_, sink_, Quiet());
  std::vector<TConnParamRec> conns = {Conn(id, t.port())};
  ASSERT_TRUE(m.Start(conns));
  ASSERT_NO_FATAL_FAILURE(t.Handshake());

  // A valid record frame (index 200, serial 9000) padded with zeros to `size`. At 1023 bytes it
  // counts as oversize; at 1022 it is still handled as a frame, as the end of the test checks.
  auto padded = [&](size_t size) {
    std::vector<uint8_t> d = t.Frame(cmdRecord, HandTerminal::Record(200, SimRecord(9000)), id);
    d.resize(size, 0x00);
    return d;
  };
  auto negative = [&] {
    // Length field 1: a data length of -1, with a correct check.
    std::vector<uint8_t> d = {0xAE, 0x01, 0x01, 0xF4, 0x00, 0x01, 0x0A};
    // The CRC is taken over the seven bytes and appended high byte first, so only the length field
    // is wrong.
    uint16_t crc = FrameCRC(d);
    d.push_back(static_cast<uint8_t>(crc >> 8));
    d.push_back(static_cast<uint8_t>(crc));
    return d;
  };
  // `counter` points to a member of UploadCounters, so one loop can check whichever counter each
  // case should raise.
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    uint64_t UploadCounters::*counter;
  };
  // "bad check" flips the lowest bit of the last byte. "other terminal" is addressed to id + 1.
  // Command 3 and the clock setting are frames only the manager itself may send.
  const Case cases[] = {
      {"1023 bytes", padded(1023), &UploadCounters::oversize},
      {"negative length", negative(), &UploadCounters::negative_length},
      {"bad check", [&] { auto d = t.Frame(cmdState, {}, id); d.back() ^= 1; return d; }(),
       &UploadCounters::bad_frame},
      {"other terminal", t.Frame(cmdRecord, HandTerminal::Record(201, SimRecord(9001)), id + 1),
       &UploadCounters::wrong_address},
      {"spoofed acknowledgement", t.Frame(3, {77, 0}, id), &UploadCounters::server_only},
      {"clock setting", t.Frame(cmdSetTime, {0x07, 0xEA, 12, 13, 8, 0, 0, 0}, id),
       &UploadCounters::server_only},
      {"unknown command", t.Frame(0x1234, {1}, id), &UploadCounters::unknown_command},
  };
  uint32_t serial = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read just before sending, so the counter must have risen by exactly one.
    const uint64_t before = m.Counters().*c.counter;
    t.SendRaw(c.datagram);
    const uint8_t probe = static_cast<uint8_t>(serial);
    t.Send(cmdRecord, HandTerminal::Record(probe, SimRecord(serial)));
    auto f = t.NextSkippingTime();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Command, cmdRecord);
    EXPECT_EQ(f->Data[0], probe);
    // The probe's acknowledgement came first, so the bad datagram got no reply of its own.
    EXPECT_EQ(m.Counters().*c.counter, before + 1);
    ++serial;
  }
  // Only the probes were stored.
  EXPECT_EQ(journal_.Count(), static_cast<long long>(serial - 1));
  // A datagram of 1022 bytes is a frame like any other.
  t.SendRaw(padded(1022));
  // The 1022-byte frame is answered with an acknowledgement for index 200.
  auto f = t.NextSkippingTime();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Command, cmdRecord);
  EXPECT_EQ(f->Data[0], 200);
}

// The duplicate rule: the same index and the same bytes as a recent record
// is acknowledged with no event, also after a restart of the manager and
// the journal; anything else is a new record unless its bytes were stored.
TEST_F(HandTest, DuplicatesAreAcknowledgedWithoutAnEventAcrossARestart) {
  // The first manager stores indices 10, 11 and 12 with serials 10, 11 and 12. It is then
  // destroyed, the journal closed and reopened, and a second manager must apply the duplicate rule
  // from what was persisted.
  const int32_t id = 600;
  HandTerminal t(id);
  std::vector<TConnParamRec> conns = {Conn(id, t.port())};
  {
    TUploadManager m(journal_, sink_, Quiet());
    ASSERT_TRUE(m.Start(conns));
    ASSERT_NO_FATAL_FAILURE(t.Handshake());
    for (uint8_t i = 10; i < 13; ++i) {
      t.Send(cmdRecord, HandTerminal::Record(i, SimRecord(i)));
      auto f = t.NextSkippingTime();
      ASSERT_TRUE(f);
      // Each record is acknowledged with its own index before the next is sent.
      ASSERT_EQ(f->Data[0], i);
    }
  }
  // Three events from the first manager, one per record.
  ASSERT_EQ(sink_.records().size(), 3u);
  journal_.Close();
  RecordJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(RecordJournal::FromSettings(home_.path()), &error)) << error;
  RecordingSink sink;
  TUploadManager m(journal, sink, Quiet());
  ASSERT_TRUE(m.Start(conns));
  // The stop frame of the first manager, then the new handshake.
  auto f = t.Next();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Command, cmdStopUpload);
  ASSERT_NO_FATAL_FAILURE(t.Handshake());
  struct Case {
    const char* name;
    uint8_t index;
    std::vector<uint8_t> bytes;
    bool raised;
  };
  // Expected outcomes: the same index and bytes are silent, a reused index with new bytes is new,
  // and already-stored bytes under a new index are silent. Only two cases add rows.
  const Case cases[] = {
      {"last record again", 12, SimRecord(12), false},
      {"an older one after a newer", 10, SimRecord(10), false},
      {"same index, new bytes (reboot)", 12, SimRecord(13), true},
      {"stored bytes under a new index", 99, SimRecord(11), false},
      {"new index, new bytes", 13, SimRecord(14), true},
  };
  size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.Send(cmdRecord, HandTerminal::Record(c.index, c.bytes));
    f = t.NextSkippingTime();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Command, cmdRecord);
    // Every case is acknowledged, raised or not, so the terminal can move on.
    EXPECT_EQ(f->Data[0], c.index);
    events += c.raised;
    EXPECT_EQ(sink.records().size(), events);
  }
  // Three rows from before the restart plus two new ones.
  EXPECT_EQ(journal.Count(), 5);
}

// ---------------------------------------------------------------- many

// Thousands of terminals from one simulator process, served by one manager.
TEST(UploadManagerProcess, ThousandsOfTerminalsFromOneSimulatorProcess) {
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  // Raises the soft open-file limit to the hard limit. 2000 sockets plus a margin of 256 are
  // needed, otherwise the test is skipped.
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  const int kTerminals = 2000;
  if (r.rlim_cur < static_cast<rlim_t>(kTerminals + 256)) GTEST_SKIP() << "open-file limit " << r.rlim_cur;
  TempHome home;
  // The simulator covers terminals 100000 to 101999 with 3 records each. It prints a "terminal ID
  // PORT" line per terminal and then a ready line.
  test::ChildProcess sim({UPLOAD_SIM, "--terminals", "100000-" + std::to_string(100000 + kTerminals - 1),
                          "--records", "3"});
  std::vector<TConnParamRec> conns;
  for (;;) {
    std::string line = sim.ReadLine();
    // An empty line means the simulator stopped talking before it was ready.
    ASSERT_FALSE(line.empty());
    // rfind at position 0 tests only for the prefix.
    if (line.rfind("tarnvale-upload-sim ready", 0) == 0) break;
    int id = 0;
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "terminal %d %u", &id, &port), 2) << line;
    conns.push_back(Conn(id, static_cast<uint16_t>(port)));
  }
  ASSERT_EQ(conns.size(), static_cast<size_t>(kTerminals));
  RecordJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(RecordJournal::FromSettings(home.path()), &error)) << error;
  RecordingSink sink;
  TUploadManager m(journal, sink, LoopbackOptions());
  ASSERT_TRUE(m.Start(conns));
  // Waits for all 6000 records to be stored.
  ASSERT_TRUE(WaitFor([&] { return journal.Count() >= 3 * kTerminals; }));
  m.Stop();
  // SIGTERM makes the simulator print its summary, which ReadRest collects until the output ends.
  kill(sim.pid(), SIGTERM);
  const std::string summary = sim.ReadRest();
  sim.Wait();
  // The trailing space makes "unacknowledged=0" match only a count of exactly zero.
  EXPECT_NE(summary.find("generated=" + std::to_string(3 * kTerminals) + " unacknowledged=0 "),
            std::string::npos) << summary;
  std::map<int32_t, std::set<int32_t>> serials;
  for (const JournalRow& row : journal.Rows()) serials[row.terminal].insert(row.record.POS_Sequ());
  EXPECT_EQ(journal.Count(), 3 * kTerminals);
  ASSERT_EQ(serials.size(), static_cast<size_t>(kTerminals));
  // Each terminal's serials must be exactly 1, 2 and 3.
  for (const auto& [id, s] : serials) EXPECT_EQ(s, (std::set<int32_t>{1, 2, 3})) << id;
}

// ---------------------------------------------------------------- kill

TEST(UploadManagerProcess, RecordsSurviveSigkillMidStreamStoredOnce) {
  TempHome home;
  const std::vector<int32_t> ids = {1, 2, 3, 4, 5, 70000};
  sim::UploadFarmOptions fo;
  fo.faults.lose_ack = 0.1;
  sim::UploadFarm farm(ids, fo);
  std::string list;
  // Builds "1=PORT,2=PORT,..." in the form the host child parses, with no leading comma.
  for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id) + "=" + std::to_string(farm.PortOf(id));
  const std::vector<std::string> argv = {UPLOAD_HOST_CHILD, home.path().string(), "127.0.0.1", list};
  auto stored = [&] {
    // Counts rows straight from the SQLite file of the home, with a new connection for each call,
    // while the child process writes. A non-integer result counts as 0.
    auto db = test::OpenSqliteFile(home / "BaseData.db");
    return ValueAsInteger(db->Query(Sql{"SELECT count(*) FROM record_journal"}).rows[0][0]).value_or(0);
  };
  // Records keep coming while each host is killed, so some are in flight at the kill.
  farm.SetSwipeRate(300);
  for (int round = 0; round < 3; ++round) {
    test::ChildProcess host(argv);
    // "ready" means the child has bound its sockets.
    ASSERT_EQ(host.ReadLine(), "ready");
    const long long before = stored();
    // At least 40 new rows per round before the SIGKILL.
    ASSERT_TRUE(WaitFor([&] { return stored() >= before + 40; }));
    host.Kill();  // SIGKILL in the middle of the stream
  }
  // No new swipes from here on; the last host only drains what the terminals still hold.
  farm.SetSwipeRate(0);
  test::ChildProcess host(argv);
  ASSERT_EQ(host.ReadLine(), "ready");
  ASSERT_TRUE(WaitFor([&] { return farm.Unacknowledged() == 0; }));
  // SIGTERM wakes the child's sigwait, which stops the manager before the child exits.
  kill(host.pid(), SIGTERM);
  host.Wait();
  RecordJournal journal;
  std::string error;
  // Opened only after the child has exited.
  ASSERT_TRUE(journal.Open(RecordJournal::FromSettings(home.path()), &error)) << error;
  // Records stored before a kill whose acknowledgements never arrived are sent again, and must
  // still appear only once.
  ExpectStoredExactlyOnce(journal, farm.Generated());
}

}  // namespace
}  // namespace itarnvale
