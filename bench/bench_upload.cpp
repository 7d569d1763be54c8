// Upload mode benchmarks on loopback, each measured beside its baseline in
// the same run:
//   (a) records per second end to end (terminal -> stored -> acknowledged)
//       from 1,000 simulated upload terminals through the upload manager,
//       against a raw UDP request/acknowledgement loop over the same
//       terminals that parses the frame, commits the same journal rows with
//       the same synchronisation and group commit, and acknowledges.
//       Goal: ours/raw >= 0.5. Also prints commits per second.
//   (b) 10,000 terminal sockets receiving state frames: the process's CPU
//       time per datagram in the upload manager against a bare epoll
//       receive loop over as many sockets (goal <= 1.5), and resident
//       memory per terminal of the manager (goal <= 10 KB).
//   (c) acknowledgement latency p50/p99 at 1,000 terminals (from (a)).
//
//   bench_upload [TERMINALS_A=1000] [RECORDS_PER_TERMINAL=20] [TERMINALS_B=10000] [STATE_ROUNDS=20]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordJournal.h"
#include "UntProtocol.h"
#include "UploadManager.h"
#include "UploadTerminals.h"

using namespace itarnvale;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// mkdtemp fills in the XXXXXX of the template in place, which is why it gets the string's own
// buffer. Each call makes a new directory, so the raw loop and the manager never share a journal
// file. Failure aborts, because no run can go on without one.
std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "itv-bench-upload.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// User plus system CPU of this process and all its threads, but not of child processes. Seconds
// and microseconds are added separately: for example, 1 s 600000 us user and 0 s 500000 us system
// give 1 + 1.1 = 2.1 s.
double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The second field of /proc/self/statm is resident pages. It is scaled to KB by page size: 2500
// pages of 4096 bytes give 2500 * 4 = 10000 KB. If the file can't be read, both values stay 0.
long RssKb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Port 0 lets the kernel choose a free port. The socket is non-blocking, so the receive loops
// drain it until recv returns no data. Failure ends the process, for example when a run of one
// socket per terminal reaches the open-file limit.
int BindLoopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    perror("socket");
    std::exit(1);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("bind");
    std::exit(1);
  }
  return fd;
}

// Reports the port the kernel picked at bind time, converted from network byte order.
uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Only counts the callbacks and keeps no row, so the sink adds almost nothing to the manager's
// cost per datagram.
class CountingSink : public UploadSink {
 public:
  void OnState(int32_t, int32_t, int32_t) override { ++states; }
  void OnRecord(const JournalRow&) override { ++records; }
  std::atomic<uint64_t> states{0}, records{0};
};

// Consecutive ids from first to first + n - 1: for example, n = 3 and first = 1000 give 1000,
// 1001, 1002. (a) starts at 1000 and (b) at 200000, so the two sets never overlap.
std::vector<int32_t> Ids(int n, int32_t first) {
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(first + i);
  return ids;
}

RecordJournal::Options JournalOptions(const std::filesystem::path& dir) {
  RecordJournal::Options o;
  o.file = dir / "BaseData.db";
  return o;
}

// The raw loop of (a): one epoll over one socket per terminal; format and
// start requests sent once; each record frame parsed, committed with every
// record of the same wake in one journal transaction, then acknowledged.
struct RawResult {
  double seconds = 0;
  uint64_t commits = 0;
};

// Each terminal is swiped expected / n times by integer division, for example 20000 / 1000 = 20.
// The loop ends once that many fresh rows are stored.
RawResult RawLoop(const std::vector<int32_t>& ids, sim::UploadFarm& farm, RecordJournal& journal,
                  size_t expected) {
  const size_t n = ids.size();
  std::vector<int> fds(n);
  std::vector<sockaddr_in> peers(n);
  // Each socket's index is stored in the event, so one wake leads straight back to its fd, peer
  // and terminal id.
  int ep = epoll_create1(0);
  TProtocol_UpLoad codec;
  TUploadBuffer frame{}, rx{};
  int32_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    fds[i] = BindLoopback();
    peers[i].sin_family = AF_INET;
    peers[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peers[i].sin_port = htons(farm.PortOf(ids[i]));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    TConnParamRec c;
    c.Dev_ID = ids[i];
    // The one codec is shared by all terminals, so the address is set again before each frame is
    // built.
    codec.SetDeviceAddress(c);
    codec.BuildFormatRequest(frame, len);
    sendto(fds[i], frame.data(), len, 0, reinterpret_cast<sockaddr*>(&peers[i]), sizeof peers[i]);
    codec.BuildStartUpload(frame, len);
    sendto(fds[i], frame.data(), len, 0, reinterpret_cast<sockaddr*>(&peers[i]), sizeof peers[i]);
  }
  while (farm.Uploading() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawResult r;
  size_t stored = 0;
  std::vector<epoll_event> events(1024);
  struct Ack {
    size_t i;
    uint8_t index;
  };
  std::vector<JournalEntry> batch;
  std::vector<Ack> acks;
  // The clock starts after every terminal is uploading, so the setup requests are not timed.
  const auto start = Clock::now();
  farm.SwipeAll(static_cast<int>(expected / n));
  while (stored < expected) {
    // The 100 ms timeout brings the loop back even when nothing arrives. A return of 0 or -1 skips
    // the inner loop and leaves the batch empty.
    int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    batch.clear();
    acks.clear();
    for (int e = 0; e < k; ++e) {
      size_t i = events[e].data.u64;
      for (;;) {
        ssize_t got = recv(fds[i], rx.data(), rx.size(), 0);
        if (got <= 0) break;
        TReceivedFrame f;
        // A frame that fails to parse or isn't a record is dropped and gets no acknowledgement.
        if (codec.ParseFrame(rx, static_cast<int32_t>(got), f) != fsValid || f.Command != cmdRecord) continue;
        JournalEntry je;
        je.terminal = ids[i];
        je.upload_index = f.Data[0];
        // The frame data holds the upload index, then the record's length, then the record bytes.
        je.raw.assign(f.Data.begin() + 2, f.Data.begin() + 2 + f.Data[1]);
        batch.push_back(std::move(je));
        acks.push_back({i, f.Data[0]});
      }
    }
    // Every record from one wake goes into a single Append, which is the group commit. A commit is
    // counted even when it fails.
    if (batch.empty()) continue;
    auto res = journal.Append(batch);
    ++r.commits;
    // If the append fails, no acknowledgement is sent for any record of this batch.
    if (!res) continue;
    for (size_t b = 0; b < acks.size(); ++b) {
      // Entry b of the result matches acks[b], because both were pushed together. Only fresh rows
      // count toward the goal, but a record that was already stored is still acknowledged.
      stored += (*res)[b].fresh;
      TConnParamRec c;
      c.Dev_ID = ids[acks[b].i];
      codec.SetDeviceAddress(c);
      codec.BuildRecordAck(acks[b].index, 0, frame, len);
      sendto(fds[acks[b].i], frame.data(), len, 0, reinterpret_cast<sockaddr*>(&peers[acks[b].i]),
             sizeof peers[acks[b].i]);
    }
  }
  while (farm.Unacknowledged() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  r.seconds = Seconds(start, Clock::now());
  for (int fd : fds) close(fd);
  close(ep);
  return r;
}

// The sender of (b), in a child process: `rounds` state frames to each port.
void SendStates(const std::vector<int32_t>& ids, const std::vector<uint16_t>& ports, int rounds) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // 4 << 20 is 4 MiB of send buffer, so bursts to thousands of ports are less likely to fail on
  // the sending side.
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  TProtocol_UpLoad codec;
  std::vector<std::vector<uint8_t>> frames(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    TConnParamRec c;
    c.Dev_ID = ids[i];
    codec.SetDeviceAddress(c);
    TUploadBuffer f{};
    int32_t len = 0;
    // A state frame carries no data, so each frame is built once and reused in every round.
    codec.BuildFrame(cmdState, TUploadBuffer{}, 0, f, len);
    frames[i].assign(f.begin(), f.begin() + len);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < ids.size(); ++i) {
      to.sin_port = htons(ports[i]);
      sendto(fd, frames[i].data(), frames[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // A pause of 500 us after each 500 datagrams gives 20 pauses per round at 10,000 terminals.
      // This paces the sender so the receivers' socket buffers overflow less.
      if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  close(fd);
}

// Runs the sender and returns when the receiver's count has stopped moving.
template <typename Count>
void Drive(const std::vector<int32_t>& ids, const std::vector<uint16_t>& ports, int rounds, Count count) {
  // The sender runs in a child process, so its CPU is left out of CpuSeconds and only receiving is
  // measured. _exit skips the parent's exit handlers and destructors in the child.
  pid_t pid = fork();
  if (pid == 0) {
    SendStates(ids, ports, rounds);
    _exit(0);
  }
  // Datagrams can still be queued after the child exits. The count is polled every 300 ms and the
  // call returns after a window with no new arrivals.
  waitpid(pid, nullptr, 0);
  uint64_t last = count();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t now = count();
    if (now == last) return;
    last = now;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int terminals_a = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int per_terminal = argc > 2 ? std::atoi(argv[2]) : 20;
  const int terminals_b = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
  // Each phase opens one socket per terminal, so the soft open-file limit is raised to the hard
  // limit.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("configuration: loopback; journal synchronous=FULL (WAL); open-file limit %llu;"
#if defined(__SANITIZE_ADDRESS__)
              " built with AddressSanitizer;"
#endif
              " %d hardware threads\n",
              static_cast<unsigned long long>(rl.rlim_cur), std::thread::hardware_concurrency());

  // (a) and (c)
  {
    const auto ids = Ids(terminals_a, 1000);
    // With the defaults, 1000 * 20 = 20000 records.
    const size_t expected = static_cast<size_t>(terminals_a) * per_terminal;
    std::filesystem::path raw_dir = TempDir(), ours_dir = TempDir();
    RawResult raw;
    {
      sim::UploadFarm farm(ids, {});
      RecordJournal journal;
      std::string error;
      if (!journal.Open(JournalOptions(raw_dir), &error)) return 1;
      raw = RawLoop(ids, farm, journal, expected);
    }
    double ours_s = 0;
    UploadCounters counters;
    std::vector<double> lat;
    {
      sim::UploadFarm farm(ids, {});
      RecordJournal journal;
      std::string error;
      if (!journal.Open(JournalOptions(ours_dir), &error)) return 1;
      CountingSink sink;
      TUploadManager::Options o;
      o.bind_address = "127.0.0.1";
      TUploadManager m(journal, sink, o);
      std::vector<TConnParamRec> conns;
      for (int32_t id : ids) {
        TConnParamRec c;
        c.Dev_ID = id;
        c.CommType = 2;
        c.IPAddress = "127.0.0.1";
        // Each connection points at its own simulated terminal.
        c.IPPort = farm.PortOf(id);
        conns.push_back(c);
      }
      m.Start(conns);
      while (farm.Uploading() < ids.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Timed the same way as the raw loop: from the swipes until the last acknowledgement.
      const auto start = Clock::now();
      farm.SwipeAll(per_terminal);
      while (farm.Unacknowledged() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ours_s = Seconds(start, Clock::now());
      counters = m.Counters();
      lat = farm.AckLatenciesMs();
      m.Stop();
    }
    std::filesystem::remove_all(raw_dir);
    std::filesystem::remove_all(ours_dir);
    const double ours_rate = expected / ours_s, raw_rate = expected / raw.seconds;
    std::printf("(a) %d upload terminals, %zu records: upload manager %.0f records/s (%.0f commits/s), "
                "raw loop %.0f records/s (%.0f commits/s); ratio %.2f (goal >= 0.5)\n",
                terminals_a, expected, ours_rate, counters.group_commits / ours_s, raw_rate,
                raw.commits / raw.seconds, ours_rate / raw_rate);
    // After sorting, p50 is at size / 2 and p99 at size * 99 / 100: for 20000 latencies, indices
    // 10000 and 19800.
    std::sort(lat.begin(), lat.end());
    if (!lat.empty())
      std::printf("(c) acknowledgement latency at %d terminals: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                  "(%zu records)\n",
                  terminals_a, lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(), lat.size());
  }

  // (b)
  {
    const auto ids = Ids(terminals_b, 200000);
    std::filesystem::path dir = TempDir();
    RecordJournal journal;
    std::string error;
    if (!journal.Open(JournalOptions(dir), &error)) return 1;
    // Every connection is sent to this one socket, which is never read.
    int sinkhole = BindLoopback();  // the directory's address: frames the manager starts land here
    CountingSink sink;
    TUploadManager::Options o;
    o.bind_address = "127.0.0.1";
    // Taken before the manager exists. The growth after Start and a 500 ms settle is divided by
    // the terminal count: for example, 50000 KB over 10000 terminals gives 5 KB each.
    const long rss_before = RssKb();
    std::vector<uint16_t> ports;
    double ours_cpu = 0;
    uint64_t ours_n = 0;
    long rss_after = 0;
    {
      TUploadManager m(journal, sink, o);
      std::vector<TConnParamRec> conns;
      for (int32_t id : ids) {
        TConnParamRec c;
        c.Dev_ID = id;
        c.CommType = 2;
        c.IPAddress = "127.0.0.1";
        c.IPPort = PortOf(sinkhole);
        conns.push_back(c);
      }
      m.Start(conns);
      // These are the manager's own receiving ports, which the sender targets. An id with no port
      // gives 0.
      for (int32_t id : ids) ports.push_back(m.PortOf(id).value_or(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss_after = RssKb();
      // Only the change in the counter is used, so datagrams received before the drive don't
      // count.
      const uint64_t before = m.Counters().datagrams;
      const double cpu0 = CpuSeconds();
      Drive(ids, ports, rounds, [&] { return m.Counters().datagrams; });
      ours_cpu = CpuSeconds() - cpu0;
      ours_n = m.Counters().datagrams - before;
      m.Stop();
    }
    // The bare loop over as many sockets.
    std::vector<int> fds;
    std::vector<uint16_t> bare_ports;
    int ep = epoll_create1(0);
    for (size_t i = 0; i < ids.size(); ++i) {
      int fd = BindLoopback();
      fds.push_back(fd);
      bare_ports.push_back(PortOf(fd));
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The fd itself is stored in the event, since the bare loop needs nothing else per terminal.
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::atomic<uint64_t> bare_n{0};
    std::atomic<bool> stop{false};
    std::thread bare([&] {
      std::vector<epoll_event> events(1024);
      uint8_t buf[2048];
      // The 50 ms timeout lets the thread see the stop flag soon after Drive returns.
      while (!stop) {
        int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int e = 0; e < k; ++e)
          while (recv(events[e].data.fd, buf, sizeof buf, 0) > 0) ++bare_n;
      }
    });
    const double cpu0 = CpuSeconds();
    Drive(ids, bare_ports, rounds, [&] { return bare_n.load(); });
    const double bare_cpu = CpuSeconds() - cpu0;
    stop = true;
    bare.join();
    for (int fd : fds) close(fd);
    close(ep);
    close(sinkhole);
    std::filesystem::remove_all(dir);
    // std::max with 1 avoids dividing by zero when no datagram was received.
    const double ours_us = ours_cpu / std::max<uint64_t>(ours_n, 1) * 1e6;
    const double bare_us = bare_cpu / std::max<uint64_t>(bare_n, 1) * 1e6;
    std::printf("(b) %d upload terminals, state frames: upload manager %.2f us CPU/datagram (%llu received), "
                "bare epoll loop %.2f us CPU/datagram (%llu received); ratio %.2f (goal <= 1.5); "
                "resident memory %.2f KB per terminal (goal <= 10)\n",
                terminals_b, ours_us, static_cast<unsigned long long>(ours_n), bare_us,
                static_cast<unsigned long long>(bare_n.load()), ours_us / bare_us,
                static_cast<double>(rss_after - rss_before) / terminals_b);
  }
  return 0;
}
