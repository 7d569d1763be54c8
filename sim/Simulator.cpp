/*
 * Simulates a site of terminals that answer framed requests over TCP, UDP or a pseudo-terminal,
 * plus an optional shared UDP search socket, all served by one background thread that the
 * constructor starts last. ParseSite and ParseTerminal turn lines of comma-separated key=value
 * items into TerminalConfig values. The constructor opens each terminal's channel, loads the state
 * file, then fills in generated records and photos. The service thread polls an eventfd, the
 * search socket, listeners and connections, and passes each decoded request to Handle. Handle
 * counts the request, applies the injected faults and hands it to a store or to the settings; the
 * encoded reply is sent at once or queued when delayed. The test-facing methods run on other
 * threads, take mu_ for terminal state, call Wake when the poll set must change, and write kept
 * state back through SaveState.
 */
#include "Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <string_view>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "DeviceRecord.h"
#include "HexText.h"
#include "Status.h"

namespace itarnvale::sim {

using sdk::Direction;
using sdk::FunctionSpec;
using sdk::SocketAddress;
using sdk::Value;
using sdk::Values;
namespace fn = sdk::fn;
namespace status = sdk::status;

namespace {
// Bound on last_reply per terminal: when a new sender arrives and the map already holds this many,
// ServeDatagram evicts the sender first seen longest ago.
constexpr size_t kMaxRememberedSenders = 64;
// ParseTerminal refuses a swipes= above this; at the maximum, generated swipes are 100
// microseconds apart.
constexpr double kMaxSwipeRate = 10000;  // swipes per second per terminal
// Converts minutes to day units, so k / kMinutesPerDay is k minutes; the constructor uses it to
// space generated records.
constexpr double kMinutesPerDay = 24 * 60;
// What a garbling terminal sends instead of a reply: no start mark, and long
// enough for a header, so a stream reader refuses it at once.
constexpr std::string_view kGarbage = "garbage from a confused terminal";
}  // namespace

// The injected faults of one terminal (docs/simulator.md).
struct Simulator::Faults {
  // Replies still to be withheld; ReplyFaults counts it down after the request has already
  // executed.
  int drop = 0;
  // Replies still to be replaced by kGarbage, counted down by ReplyFaults; a dropped reply does
  // not use one up.
  int garble = 0;
  // Requests still to be answered with fail_status and no payload; Handle counts them as received
  // but not executed.
  int fail = 0;
  int32_t fail_status = 0;
  // While set, TCP connections are accepted and closed at once, and connect requests go
  // unanswered.
  bool refuse = false;
  // FailFunction: requests of one function, some let through first.
  uint16_t fail_code = 0;
  // Matching requests let through before the failures start; counted down first.
  int fail_code_skip = 0;
  // Failures left for fail_code; the rule is off once it reaches zero.
  int fail_code_count = 0;
  int32_t fail_code_status = 0;
  // Applied to every reply that is not dropped; zero sends at once.
  std::chrono::milliseconds delay{0};
  bool vanish_armed = false;  // at the next request
  // Zero or less: away until ComeBack or ClearFaults, because back_at becomes the clock's maximum.
  std::chrono::milliseconds vanish_period{0};
  // Set by VanishesNow on the first request after Vanish, cleared only by Return.
  bool vanished = false;
  std::chrono::steady_clock::time_point back_at;  // max: until ComeBack
};

// One accepted TCP stream, or for a pty the single reader of the master, whose own fd stays empty
// because reads use the terminal's listen descriptor.
struct Simulator::Connection {
  UniqueFd fd;
  FrameReader reader;
};

// Everything one simulated terminal holds; the public methods read and change it under mu_, and
// the fields marked for the service thread are touched only by Run and what it calls.
struct Simulator::Terminal {
  TerminalConfig config;
  // The device number requests must carry; starts as config.id and is changed by SetDeviceID or
  // the state file, while config.id stays the key of its state-file lines.
  int32_t id = 0;
  // Set by SetDeviceTime to the requested time minus HostNowDays, so later reads keep the same
  // lead or lag.
  double clock_offset = 0;  // days added to the host clock
  Settings settings;  // the store of kept values among them
  // Function codes answered with kNotSupported; ClearFaults empties it.
  std::set<uint16_t> unsupported;
  // A set reply replaces the computed one, but only after the request decodes, and the request is
  // still counted as executed.
  std::map<uint16_t, Values> answers;        // set replies (Answer)
  std::map<uint16_t, Values> last_request;   // decoded in-values per function
  Faults faults;
  // Per UDP sender (its address bytes): the last executed request's
  // sequence number and reply.
  std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>> last_reply;
  std::deque<std::string> reply_order;  // senders in last_reply, oldest first
  // received counts every request addressed to the terminal and each search it answers; executed
  // leaves out those stopped by the fail faults.
  std::map<uint16_t, uint64_t> received, executed;
  // Connections accepted and kept, so refused ones are not counted.
  uint64_t accepted = 0;
  RecordStore records;
  FlashStore flash;
  MemoryStore memory;
  PhotoStore photos;
  ListStore lists;
  // Due time of the next generated swipe when config.swipes > 0; MakeDueSwipes advances it by one
  // interval, 1 / swipes seconds.
  std::chrono::steady_clock::time_point next_swipe;

  std::vector<uint8_t> datagram;  // receive buffer, service thread only
  UniqueFd listen;  // TCP listener, UDP socket, or pty master
  // The UDP socket the terminal answered from until InsideNewSetLanIP moved
  // it: the reply to that request still leaves from here.
  UniqueFd retired;
  UniqueFd pty_slave;  // kept open so the master never sees a hang-up
  // Taken from getsockname, so a configured port 0 shows the port actually chosen; Move updates
  // it.
  SocketAddress bound;
  // For a pty it holds exactly one entry, made in OpenChannels and reused for the life of the
  // terminal.
  std::vector<std::unique_ptr<Connection>> connections;

  // Service thread only: whether the terminal is away this round, and the
  // delayed replies in the order they were queued.
  bool silent = false;
  // A reply held back by a delay fault; SendDue sends it from its due time on.
  struct Pending {
    std::chrono::steady_clock::time_point due;
    int fd;                          // the stream; -1 for a datagram
    std::optional<SocketAddress> to;  // the datagram's destination
    std::vector<uint8_t> bytes;
  };
  // Queued in order, but SendDue sends every due entry whatever its position.
  std::deque<Pending> pending;
};

// ---------------------------------------------------------------------------

namespace {

// Accepts an optional leading minus and decimal digits only, at most 19 characters in all: "-42"
// gives -42, while "-", "+5", "4 2" and "" fail.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// The whole text must be a finite number: "2.5" passes, "2.5x", "inf", "nan" and "1e400" fail;
// strtod skips leading blanks, so " 2.5" passes.
bool ParseDouble(std::string_view s, double* out) {
  // strtod needs a NUL-terminated string, which a string_view does not promise.
  std::string text(s);
  char* end = nullptr;
  // Cleared first so an errno left by earlier calls cannot fail a good parse.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v))
    return false;
  *out = v;
  return true;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // If F_GETFL fails, the descriptor is left as it was.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes all of `bytes`, waiting up to one second for room.
void WriteAll(int fd, ConstBytes bytes) {
  size_t done = 0;
  // After one second whatever is still unwritten is dropped, without any error to the caller.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    // send: a peer that went away is an error here, not a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // A pty master is not a socket, so send fails with ENOTSOCK and the bytes go through write
    // instead.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // No room yet: wait up to 50 ms for the descriptor to become writable, then try again until
      // the deadline.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      // A zero write or any other error ends the attempt silently.
      return;
    }
  }
}

// Reads and forgets whatever waits on a non-blocking descriptor.
void Discard(int fd) {
  // Stops at the first read that returns zero or fails, which on a drained non-blocking descriptor
  // is EAGAIN; one read resets an eventfd counter.
  uint8_t buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

// Every line counts toward the line number, blank and comment lines included, so an error names
// the line as it stands in the file.
std::optional<std::vector<TerminalConfig>> ParseSite(std::string_view text, std::string* error) {
  std::vector<TerminalConfig> site;
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is taken whole.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    // After trimming, blank lines and lines starting with '#' are skipped.
    if (line.empty() || line.front() == '#') continue;
    std::string why;
    auto t = ParseTerminal(line, &why);
    if (!t) {
      *error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    }
    site.push_back(std::move(*t));
  }
  // A site needs at least one terminal.
  if (site.empty()) {
    *error = "no terminal";
    return std::nullopt;
  }
  return site;
}

// Items are split at commas and empty items are skipped, so "id=1,,tcp=:0," is fine; a key given
// twice keeps its last value, except the channel keys, which are counted.
std::optional<TerminalConfig> ParseTerminal(std::string_view text, std::string* error) {
  TerminalConfig c;
  bool have_id = false;
  int channels = 0;
  size_t start = 0;
  // Using <= lets the item after the last comma be read; after it start is size + 1 and the loop
  // ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    // Split at the first '=', so a value may itself contain '='.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      *error = "expected key=value: " + std::string(item);
      return std::nullopt;
    }
    std::string_view key = item.substr(0, eq);
    std::string_view value = item.substr(eq + 1);
    int64_t n = 0;
    bool ok = true;
    if (key == "id") {
      ok = ParseInt64(value, &n) && n >= INT32_MIN && n <= INT32_MAX;
      c.id = static_cast<int32_t>(n);
      have_id = true;
    } else if (key == "tcp" || key == "udp" || key == "pty") {
      c.channel = key == "tcp" ? ChannelKind::kTcp : key == "udp" ? ChannelKind::kUdp : ChannelKind::kPty;
      c.address = std::string(value);
      // A pty value is the path of the link to create; tcp and udp values must parse as host:port.
      ok = !value.empty() && (key == "pty" || sdk::ParseHostPort(value).has_value());
      // Counted per occurrence, so two channel keys, even the same key twice, fail the check
      // below.
      ++channels;
    } else if (key == "model") {
      ok = ParseInt64(value, &n) && n >= INT32_MIN && n <= INT32_MAX;
      c.model = static_cast<int32_t>(n);
    } else if (key == "generation") {
      ok = ParseDouble(value, &c.generation);
    } else if (key == "version") {
      ok = ParseDouble(value, &c.version);
    } else if (key == "serial") {
      ok = ParseInt64(value, &c.serial);
    } else if (key == "mac") {
      c.mac = std::string(value);
      // At most 25 characters, the room OpenChannels gives a generated MAC including its
      // terminator.
      ok = c.mac.size() < 26;
    } else if (key == "records") {
      ok = ParseInt64(value, &n) && n >= 0 && n <= INT32_MAX;
      c.records = static_cast<int32_t>(n);
    } else if (key == "capacity") {
      ok = ParseInt64(value, &n) && n >= 0 && n <= INT32_MAX;
      c.capacity = static_cast<int32_t>(n);
    } else if (key == "swipes") {
      ok = ParseDouble(value, &c.swipes) && c.swipes >= 0 && c.swipes <= kMaxSwipeRate;
    } else if (key == "flash") {
      // Only 2 or 4 MiB are accepted.
      ok = value == "2" || value == "4";
      c.flash_mib = value == "4" ? 4 : 2;
    } else if (key == "photos") {
      ok = ParseInt64(value, &n) && n >= 0 && n <= PhotoStore::kCapacity;
      c.photos = static_cast<int32_t>(n);
    } else if (key == "listcapacity") {
      ok = ParseInt64(value, &n) && n >= 0 && n <= ListStore::kMaxCapacity;
      c.list_capacity = static_cast<int32_t>(n);
    } else if (key == "cards") {
      c.cards = std::string(value);
      ok = ValidCardPattern(value);
    } else {
      *error = "unknown key: " + std::string(key);
      return std::nullopt;
    }
    if (!ok) {
      *error = "bad value for " + std::string(key) + ": " + std::string(value);
      return std::nullopt;
    }
  }
  if (!have_id) {
    *error = "missing id=";
    return std::nullopt;
  }
  if (channels != 1) {
    *error = "exactly one of tcp=, udp=, pty= is required";
    return std::nullopt;
  }
  // Example: records=10 with capacity=5 is refused.
  if (c.records > c.capacity) {
    *error = "records=" + std::to_string(c.records) + " above capacity=" +
             std::to_string(c.capacity);
    return std::nullopt;
  }
  return c;
}

// ---------------------------------------------------------------------------

Simulator::Simulator(std::vector<TerminalConfig> configs, std::string state, std::string search)
    : state_path_(std::move(state)) {
  // Written by Wake to break the service thread out of poll; non-blocking so Discard can drain it.
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw std::runtime_error("eventfd failed");
  try {
    // Order matters: the terminals must exist before LoadState can overwrite their numbers, clocks
    // and stores, and the generated fills below only fill what loading left empty.
    OpenChannels(configs);
    if (!search.empty()) OpenSearch(search);
    if (!state_path_.empty()) LoadState();
    // records=N fills a terminal whose records the state file does not hold:
    // one swipe a minute, the last one a minute ago.
    std::lock_guard lock(mu_);
    bool made = false;
    for (auto& t : terminals_) {
      // A terminal whose records came from the state file keeps them.
      if (t->records.loaded()) continue;
      // Example: records=3 makes swipes three, two and one minute before the terminal's own clock.
      const double now = HostNowDays() + t->clock_offset;
      for (int32_t k = t->config.records; k > 0; --k)
        made = MakeSwipe(*t, now - k / kMinutesPerDay) || made;
    }
    for (auto& t : terminals_) {
      // Reconcile runs after loading, before the kept address is read from the settings.
      t->settings.Reconcile();
      // A terminal InsideNewSetLanIP moved listens where it was moved to.
      if (auto to = t->settings.KeptAddress(Facts(*t)); to && to->ToString() != t->bound.ToString()) {
        // Failing to listen at the kept address stops start-up instead of running at the wrong
        // place.
        if (!Move(*t, *to))
          throw std::runtime_error("cannot bind " + to->ToString() + ", the address of terminal " +
                                   std::to_string(t->config.id) + " in " + state_path_);
        // No request waits for a reply from the old socket at start-up, so it is closed at once.
        t->retired.reset();
      }
    }
    for (auto& t : terminals_) {
      // A flash upgrade kept in the state file overrides the configured version.
      if (auto v = t->flash.upgraded_version()) t->config.version = *v;
      if (t->photos.loaded()) continue;
      // Photos 1 to photos= are generated only when the state file held none.
      for (int32_t k = 1; k <= t->config.photos; ++k) made = t->photos.Add(PhotoStore::Generated(k)) || made;
    }
    // Saved only when something was generated, so an unchanged state file is not rewritten.
    if (made) SaveState();
  } catch (...) {
    // The links made so far go with the simulator that failed to start.
    for (auto& t : terminals_)
      if (t->config.channel == ChannelKind::kPty) ::unlink(t->config.address.c_str());
    throw;
  }
  // Started last, so Run never sees a half-built terminal list.
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void Simulator::OpenChannels(const std::vector<TerminalConfig>& configs) {
  for (const auto& config : configs) {
    auto t = std::make_unique<Terminal>();
    t->config = config;
    t->id = config.id;
    // The store takes the version as a whole number of hundredths, rounded: version 6.32 gives
    // 632.
    t->records = RecordStore(config.capacity, static_cast<int32_t>(std::lround(config.version * 100)));
    t->flash = FlashStore(static_cast<uint32_t>(config.flash_mib) * FlashStore::kMiB);
    t->lists = ListStore(config.list_capacity);
    // The first generated swipe comes one interval after start: swipes=4 puts it 250 ms away.
    if (config.swipes > 0)
      t->next_swipe = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(1.0 / config.swipes));
    // Default serial is 100000 plus the id: id 7 gives 100007.
    if (t->config.serial == 0) t->config.serial = 100000 + config.id;
    if (t->config.mac.empty()) {
      char mac[26];
      // Default MAC from the low 16 bits of the id: id 258 gives 00-00-00-00-01-02.
      std::snprintf(mac, sizeof mac, "00-00-00-00-%02X-%02X", (config.id >> 8) & 0xFF,
                    config.id & 0xFF);
      t->config.mac = mac;
    }
    if (config.channel == ChannelKind::kPty) {
      UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        throw std::runtime_error("cannot create a pseudo-terminal");
      char name[128];
      if (::ptsname_r(master.get(), name, sizeof name) != 0)
        throw std::runtime_error("cannot name the pseudo-terminal");
      UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!slave.valid()) throw std::runtime_error("cannot open " + std::string(name));
      // Raw mode on the slave so bytes pass unchanged, without echo or line editing.
      termios tio{};
      if (::tcgetattr(slave.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave.get(), TCSANOW, &tio);
      }
      ::unlink(config.address.c_str());  // a stale link from an earlier run
      // The configured path becomes a link to the slave device, so clients open the path rather
      // than a changing device name.
      if (::symlink(name, config.address.c_str()) != 0)
        throw std::runtime_error("cannot link " + config.address + ": " + std::strerror(errno));
      // Non-blocking so ServeStream's read returns EAGAIN instead of waiting.
      SetNonBlocking(master.get());
      t->listen = std::move(master);
      t->pty_slave = std::move(slave);
      t->connections.push_back(std::make_unique<Connection>());  // reader of the master
    } else {
      auto addr = sdk::ParseHostPort(config.address);
      if (!addr) throw std::runtime_error("bad address " + config.address);
      if (!sdk::DestinationAllowed(*addr))
        throw std::runtime_error("loopback-only mode refuses " + config.address);
      bool tcp = config.channel == ChannelKind::kTcp;
      UniqueFd fd(::socket(addr->family(), (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC |
                                               SOCK_NONBLOCK, 0));
      if (!fd.valid()) throw std::runtime_error("socket failed");
      // TCP listeners may take a port whose old connections linger. UDP
      // sockets never share: with SO_REUSEADDR two simulators asking for a
      // free port (0) can be given the same one and read each other's
      // datagrams.
      int on = 1;
      if (tcp) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // Binding fails for an address already in use, and the constructor's exception carries
      // errno's text.
      if (::bind(fd.get(), addr->get(), addr->length) != 0)
        throw std::runtime_error("cannot bind " + config.address + ": " + std::strerror(errno));
      if (tcp && ::listen(fd.get(), 16) != 0) throw std::runtime_error("listen failed");
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
      // The real address, so a port 0 request reports the port the system chose.
      t->bound = *SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      t->listen = std::move(fd);
    }
    terminals_.push_back(std::move(t));
  }
}

// The search socket is checked and bound the same way as a UDP terminal's socket.
void Simulator::OpenSearch(const std::string& address) {
  auto addr = sdk::ParseHostPort(address);
  if (!addr) throw std::runtime_error("bad search address " + address);
  if (!sdk::DestinationAllowed(*addr))
    throw std::runtime_error("loopback-only mode refuses " + address);
  UniqueFd fd(::socket(addr->family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw std::runtime_error("socket failed");
  // A fixed search port is shared the way a site's terminals share the
  // broadcast port; a free port (0) is never shared.
  int on = 1;
  if (addr->port() != 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), addr->get(), addr->length) != 0)
    throw std::runtime_error("cannot bind " + address + ": " + std::strerror(errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  search_bound_ = *SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  search_ = std::move(fd);
}

std::string Simulator::SearchAddress() const {
  // Empty when no search address was given.
  return search_.valid() ? search_bound_.ToString() : std::string();
}

Simulator::~Simulator() {
  // Stop is requested before Wake so the thread, woken from poll, sees it and returns.
  thread_.request_stop();
  Wake();
  if (thread_.joinable()) thread_.join();
  // The pty links are removed after the thread has ended, so no read of the master races the
  // unlink.
  for (auto& t : terminals_)
    if (t->config.channel == ChannelKind::kPty) ::unlink(t->config.address.c_str());
}

std::string Simulator::Address(size_t i) const {
  const Terminal& t = *terminals_.at(i);
  // A pty path never changes, so it is read without the lock.
  if (t.config.channel == ChannelKind::kPty) return t.config.address;
  std::lock_guard lock(mu_);  // InsideNewSetLanIP moves it
  return t.bound.ToString();
}

uint16_t Simulator::Port(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->bound.port();
}

std::string Simulator::ReadyLine() const {
  std::string line = "tarnvale-sim ready";
  for (size_t i = 0; i < terminals_.size(); ++i) {
    const Terminal& t = *terminals_[i];
    const char* kind = t.config.channel == ChannelKind::kTcp   ? "tcp"
                       : t.config.channel == ChannelKind::kUdp ? "udp"
                                                               : "pty";
    // The lock is released before Address(i), which takes mu_ itself.
    int32_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = t.id;
    }
    line += " id=" + std::to_string(id) + " " + kind + "=" + Address(i);
  }
  if (search_.valid()) line += " search=" + SearchAddress();
  return line;
}

int32_t Simulator::DeviceId(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->id;
}

double Simulator::Version(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->config.version;
}

int32_t Simulator::AddPhoto(size_t i, std::vector<uint8_t> photo) {
  std::lock_guard lock(mu_);
  int32_t n = terminals_.at(i)->photos.Add(std::move(photo));
  // Add returns 0 when the photo is refused; only an added photo is saved.
  if (n != 0) SaveState();
  return n;
}

void Simulator::FailFlashErases(size_t i, int count) {
  std::lock_guard lock(mu_);
  terminals_.at(i)->flash.FailErases(count);
}

void Simulator::FailFlashWrites(size_t i, int count) {
  std::lock_guard lock(mu_);
  terminals_.at(i)->flash.FailWrites(count);
}

double Simulator::ClockOffsetDays(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->clock_offset;
}

uint64_t Simulator::Received(size_t i, uint16_t code) const {
  std::lock_guard lock(mu_);
  auto& m = terminals_.at(i)->received;
  auto it = m.find(code);
  // Zero for a code never received.
  return it == m.end() ? 0 : it->second;
}

uint64_t Simulator::Executed(size_t i, uint16_t code) const {
  std::lock_guard lock(mu_);
  auto& m = terminals_.at(i)->executed;
  auto it = m.find(code);
  return it == m.end() ? 0 : it->second;
}

uint64_t Simulator::Accepted(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->accepted;
}

// No lock: the channel kind never changes after construction.
ChannelKind Simulator::Channel(size_t i) const { return terminals_.at(i)->config.channel; }

// Looks up by the current device number, which SetDeviceID may have changed, not by the configured
// id; the first match wins.
std::optional<size_t> Simulator::Find(int32_t device) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < terminals_.size(); ++i)
    if (terminals_[i]->id == device) return i;
  return std::nullopt;
}

// now comes from the host clock without clock_offset, and network is false only for a pty.
TerminalFacts Simulator::Facts(const Terminal& t) const {
  return TerminalFacts{.id = t.id,
                       .model = t.config.model,
                       .version = t.config.version,
                       .generation = t.config.generation,
                       .serial = t.config.serial,
                       .mac = t.config.mac,
                       .network = t.config.channel != ChannelKind::kPty,
                       .bound = t.bound,
                       .flash_bytes = static_cast<uint32_t>(t.config.flash_mib) * FlashStore::kMiB,
                       .now = HostNowDays(),
                       .upgraded = t.flash.upgraded_version().has_value()};
}

bool Simulator::Move(Terminal& t, const SocketAddress& to) {
  // A pty has nothing to rebind; an address DestinationAllowed refuses fails like a failed bind.
  if (t.config.channel == ChannelKind::kPty || !sdk::DestinationAllowed(to)) return false;
  const bool tcp = t.config.channel == ChannelKind::kTcp;
  UniqueFd fd(::socket(to.family(), (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  int on = 1;
  if (tcp) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The new socket is bound before the old one is touched, so on any failure the terminal stays
  // where it was.
  if (::bind(fd.get(), to.get(), to.length) != 0) return false;
  if (tcp && ::listen(fd.get(), 16) != 0) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  t.bound = *SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  // The connections already open stay; new ones come to the new listener.
  // Over UDP the reply to the request that moved it leaves from the old
  // socket (ServeDatagram), the next request is read at the new one.
  if (!tcp) t.retired = std::move(t.listen);
  t.listen = std::move(fd);
  // Remembered replies belong to the old address, whose retries are no longer read.
  t.last_reply.clear();
  t.reply_order.clear();
  return true;
}

// Compares the speed the client set on the slave with the terminal's line-speed setting.
bool Simulator::LineSpeedMatches(const Terminal& t) const {
  const std::optional<int32_t> speed = t.settings.LineSpeed();
  // No speed setting, or a slave whose attributes cannot be read, counts as a match.
  if (!speed) return true;
  termios tio{};
  if (::tcgetattr(t.pty_slave.get(), &tio) != 0) return true;
  static const std::pair<speed_t, int32_t> kSpeeds[] = {
      {B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},    {B19200, 19200},
      {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  const speed_t line = ::cfgetispeed(&tio);
  for (const auto& [constant, baud] : kSpeeds)
    if (constant == line) return baud == *speed;
  return false;
}

std::string Simulator::Setting(size_t i, std::string_view name) const {
  std::lock_guard lock(mu_);
  const Terminal& t = *terminals_.at(i);
  return t.settings.Get(name, Facts(t));
}

void Simulator::ChangeSetting(size_t i, std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  Terminal& t = *terminals_.at(i);
  SettingsOutcome outcome;
  // Change reports in outcome whether anything changed and whether the address would move.
  t.settings.Change(name, value, Facts(t), &outcome);
  if (outcome.move_to) {
    // Its sockets belong to the service thread: the library moves it.
    t.settings.UndoMove(outcome);
    throw std::invalid_argument("the terminal's address changes through the library only");
  }
  // Only a real change rewrites the state file.
  if (outcome.changed) SaveState();
}

void Simulator::Wake() {
  uint64_t one = 1;
  // The eventfd counter only grows until read, so several wakes before one poll return all
  // collapse into one.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void Simulator::DropReplies(size_t i, int count) {
  std::lock_guard lock(mu_);
  // These setters replace the earlier count rather than add to it.
  terminals_.at(i)->faults.drop = count;
}

void Simulator::DelayReplies(size_t i, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // A negative delay is clamped to zero, which sends at once.
  terminals_.at(i)->faults.delay = std::max(delay, std::chrono::milliseconds(0));
}

void Simulator::GarbleReplies(size_t i, int count) {
  std::lock_guard lock(mu_);
  terminals_.at(i)->faults.garble = count;
}

void Simulator::RefuseConnects(size_t i, bool on) {
  std::lock_guard lock(mu_);
  terminals_.at(i)->faults.refuse = on;
}

void Simulator::FailCalls(size_t i, int count, int32_t status) {
  std::lock_guard lock(mu_);
  terminals_.at(i)->faults.fail = count;
  terminals_.at(i)->faults.fail_status = status;
}

// One rule at a time, replacing any earlier one. Example: skip=2, count=1 lets two matching
// requests execute and fails the third.
void Simulator::FailFunction(size_t i, uint16_t code, int skip, int count, int32_t status) {
  std::lock_guard lock(mu_);
  Faults& f = terminals_.at(i)->faults;
  f.fail_code = code;
  f.fail_code_skip = skip;
  f.fail_code_count = count;
  f.fail_code_status = status;
}

// Takes effect at the next request or search the terminal sees, in VanishesNow, not at once.
void Simulator::Vanish(size_t i, std::chrono::milliseconds period) {
  std::lock_guard lock(mu_);
  Faults& f = terminals_.at(i)->faults;
  f.vanish_armed = true;
  f.vanish_period = period;
}

void Simulator::ComeBack(size_t i) {
  {
    std::lock_guard lock(mu_);
    Terminal& t = *terminals_.at(i);
    // Return first, so connections queued while it was away are closed and not served as new ones.
    if (t.faults.vanished) Return(t);
    // Disarmed as well, so a Vanish not yet triggered is cancelled.
    t.faults.vanish_armed = false;
  }
  Wake();  // the listener is watched again
}

bool Simulator::Vanished(size_t i) const {
  std::lock_guard lock(mu_);
  // Away until the service thread has taken the terminal back (at the end
  // of the period, closing the connections queued meanwhile): a connect
  // made after this answers false is served.
  return terminals_.at(i)->faults.vanished;
}

void Simulator::ClearFaults(size_t i) {
  {
    std::lock_guard lock(mu_);
    if (terminals_.at(i)->faults.vanished) Return(*terminals_[i]);
    // Return runs before the reset, because the reset clears vanished and would leave queued
    // connections in the listen queue.
    terminals_.at(i)->faults = Faults();
    terminals_.at(i)->unsupported.clear();
    terminals_.at(i)->flash.ClearFaults();
  }
  Wake();
}

// Callers hold mu_; Run's away check calls it when back_at passes, and ComeBack and ClearFaults
// call it at once.
void Simulator::Return(Terminal& t) {
  t.faults.vanished = false;
  // Back from being away it knows nothing of the connections made meanwhile
  // (they wait in the listen queue): each is closed, unanswered.
  if (t.config.channel == ChannelKind::kTcp)
    while (UniqueFd(::accept4(t.listen.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid()) {
    }
}

// Consumes the arm and reports true only on the request that triggers it; the caller then drops
// that request unanswered.
bool Simulator::VanishesNow(Terminal& t) {
  Faults& f = t.faults;
  if (!f.vanish_armed) return false;
  f.vanish_armed = false;
  f.vanished = true;
  // Example: a 500 ms period sets back_at half a second from now; zero or less stays away until
  // ComeBack.
  f.back_at = f.vanish_period.count() > 0 ? Clock::now() + f.vanish_period : Clock::time_point::max();
  // Set here too, so the rest of the current round already treats the terminal as away.
  t.silent = true;
  return true;
}

// nullopt means the reply is dropped; otherwise the delay to send it with, and bytes may have been
// swapped for kGarbage.
std::optional<std::chrono::milliseconds> Simulator::ReplyFaults(Terminal& t,
                                                               std::vector<uint8_t>& bytes) {
  Faults& f = t.faults;
  if (f.drop > 0) {
    --f.drop;
    return std::nullopt;
  }
  if (f.garble > 0) {
    --f.garble;
    bytes.assign(kGarbage.begin(), kGarbage.end());
  }
  return f.delay;
}

// With a delay, the destination and descriptor are kept for SendDue; without one, a datagram
// leaves from the current listen socket and a stream goes through WriteAll.
void Simulator::Transmit(Terminal& t, int fd, std::vector<uint8_t> bytes,
                         const SocketAddress* to, std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    t.pending.push_back({Clock::now() + delay, fd,
                         to ? std::optional<SocketAddress>(*to) : std::nullopt, std::move(bytes)});
  } else if (to != nullptr) {
    ::sendto(t.listen.get(), bytes.data(), bytes.size(), 0, to->get(), to->length);
  } else {
    WriteAll(fd, bytes);
  }
}

// Sends every due reply and returns the earliest remaining due time, or the clock's maximum when
// none waits.
Simulator::Clock::time_point Simulator::SendDue() {
  auto next = Clock::time_point::max();
  for (auto& t : terminals_) {
    const auto now = Clock::now();
    for (auto it = t->pending.begin(); it != t->pending.end();) {
      if (it->due > now) {
        next = std::min(next, it->due);
        ++it;
        continue;
      }
      // Moved out before erasing so the iterator stays valid and Transmit gets the bytes.
      Terminal::Pending p = std::move(*it);
      it = t->pending.erase(it);
      // Called with no delay, so it sends now and never queues again.
      Transmit(*t, p.fd, std::move(p.bytes), p.to ? &*p.to : nullptr, {});
    }
  }
  return next;
}

void Simulator::Unsupport(size_t i, uint16_t code) {
  std::lock_guard lock(mu_);
  terminals_.at(i)->unsupported.insert(code);
}

void Simulator::Answer(size_t i, uint16_t code, Values reply) {
  const FunctionSpec* f = sdk::FindFunction(code);
  if (f == nullptr) throw std::invalid_argument("no function with that code");
  // Done before taking the lock, so a reply that does not fit stores nothing.
  sdk::EncodeArgs(*f, Direction::kReply, reply);  // refuses values that do not fit the row
  std::lock_guard lock(mu_);
  terminals_.at(i)->answers[code] = std::move(reply);
}

std::optional<Values> Simulator::LastRequest(size_t i, uint16_t code) const {
  std::lock_guard lock(mu_);
  const auto& requests = terminals_.at(i)->last_request;
  auto it = requests.find(code);
  if (it == requests.end()) return std::nullopt;
  return it->second;
}

// Local time as a fractional day count: an hour after local midnight adds 1/24, about 0.0417, to
// the whole day number.
double Simulator::HostNowDays() {
  using namespace std::chrono;
  auto now = system_clock::now();
  time_t secs = system_clock::to_time_t(now);
  tm local{};
  ::localtime_r(&secs, &local);
  // The sub-second part that to_time_t dropped.
  double frac = duration<double>(now.time_since_epoch()).count() - static_cast<double>(secs);
  // 25569: the day number of 1 January 1970.
  return 25569.0 + (static_cast<double>(secs) + static_cast<double>(local.tm_gmtoff) + frac) / 86400.0;
}

// ---------------------------------------------------------------------------

void Simulator::Run(std::stop_token stop) {
  // Which terminals are away now; the time the first of them comes back.
  auto away = [this] {
    // Earliest back_at among the terminals still away, or the maximum when none is.
    auto back = Clock::time_point::max();
    std::lock_guard lock(mu_);
    for (auto& t : terminals_) {
      Faults& f = t->faults;
      // A period that has run out brings the terminal back before this round's poll set is built.
      if (f.vanished && Clock::now() >= f.back_at) Return(*t);
      // silent mirrors vanished for the rest of the round, read by the loop without mu_.
      t->silent = f.vanished;
      if (f.vanished) back = std::min(back, f.back_at);
    }
    return back;
  };
  auto wake_at = Clock::time_point::max();  // the next delayed reply
  // Which descriptor belongs to what, rebuilt every round (the vectors keep
  // their room).
  struct Slot {
    Terminal* t;
    Connection* c;  // null: the terminal's listener or datagram socket
  };
  std::vector<pollfd> fds;
  std::vector<Slot> slots;
  while (!stop.stop_requested()) {
    wake_at = std::min(wake_at, away());
    // Slot 0 is always the wake descriptor, which the serving loop skips by starting at 1.
    fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
    slots.assign(1, Slot{nullptr, nullptr});
    if (search_.valid()) {  // a slot without a terminal
      fds.push_back({search_.get(), POLLIN, 0});
      slots.push_back({nullptr, nullptr});
    }
    for (auto& t : terminals_) {
      // A pty master is polled even while away, so its bytes can be read and thrown away.
      if (t->config.channel == ChannelKind::kPty) {
        fds.push_back({t->listen.get(), POLLIN, 0});
        slots.push_back({t.get(), t->connections.front().get()});
        continue;
      }
      // A vanished terminal accepts nothing.
      if (t->config.channel == ChannelKind::kUdp || !t->silent) {
        fds.push_back({t->listen.get(), POLLIN, 0});
        slots.push_back({t.get(), nullptr});
      }
      for (auto& c : t->connections) {
        fds.push_back({c->fd.get(), POLLIN, 0});
        slots.push_back({t.get(), c.get()});
      }
    }
    // -1 when no terminal generates swipes, which poll takes as wait forever unless a wake time
    // below shortens it.
    int timeout = SwipeWaitMs();
    if (wake_at != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now());
      // Rounded up and kept within 0 to 60000 ms: a reply due in 2.3 ms gives 3.
      int w = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
      timeout = timeout < 0 ? w : std::min(timeout, w);
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno == EINTR) continue;
    // Any other poll error ends the service thread.
    if (rc < 0) return;
    if (fds[0].revents) {
      Discard(wake_.get());
      // A stop wakes the thread through the eventfd, so it is checked right after draining it.
      if (stop.stop_requested()) return;
    }
    away();  // a terminal told to come back while we waited serves at once
    MakeDueSwipes();
    for (size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      if (slots[k].t == nullptr) {
        ServeSearch();
        continue;
      }
      Terminal& t = *slots[k].t;
      // The slot's revents come from before away() ran, so a terminal away now is skipped here.
      if (t.silent) {
        // Away: a line's bytes and datagrams are lost; TCP is closed below.
        if (t.config.channel != ChannelKind::kTcp) Discard(fds[k].fd);
        continue;
      }
      if (t.config.channel == ChannelKind::kUdp) {
        ServeDatagram(t);
      } else if (t.config.channel == ChannelKind::kPty) {
        bool closed = false;
        ServeStream(t, t.listen.get(), slots[k].c->reader, &closed);
        // A pty is never closed: an end of input or lost framing only restarts the reader.
        if (closed) slots[k].c->reader = FrameReader();  // resynchronise on the next frame
      } else if (slots[k].c == nullptr) {
        UniqueFd fd(::accept4(t.listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        std::lock_guard lock(mu_);
        // A refused or failed accept closes the descriptor when fd leaves scope.
        if (fd.valid() && !t.faults.refuse) {  // refused: closed at once
          auto c = std::make_unique<Connection>();
          c->fd = std::move(fd);
          ++t.accepted;
          t.connections.push_back(std::move(c));
        }
      } else {
        bool closed = false;
        ServeStream(t, slots[k].c->fd.get(), slots[k].c->reader, &closed);
        if (closed) {
          Connection* gone = slots[k].c;
          // Pending replies to this stream are matched by descriptor before the connection is
          // erased, since the number may be reused by a later connection.
          std::erase_if(t.pending, [gone](const auto& p) { return p.fd == gone->fd.get(); });
          std::erase_if(t.connections, [gone](const auto& p) { return p.get() == gone; });
        }
      }
    }
    for (auto& t : terminals_) {
      if (!t->silent) continue;
      // Gone: what it held open is closed, what it was about to say is lost.
      t->pending.clear();
      if (t->config.channel == ChannelKind::kTcp) t->connections.clear();
    }
    // Delayed replies that came due while serving are sent now, and the next due time bounds the
    // next poll.
    wake_at = SendDue();
  }
}

// One read per wakeup of up to 4096 bytes, which may complete several frames or none.
void Simulator::ServeStream(Terminal& t, int fd, FrameReader& reader, bool* closed) {
  uint8_t buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // End of input or a read error marks the stream closed for Run.
  if (n <= 0) {
    *closed = true;
    return;
  }
  if (t.config.channel == ChannelKind::kPty) {
    std::lock_guard lock(mu_);
    // Bytes sent at another speed than the terminal's are noise to it.
    if (!LineSpeedMatches(t)) return;
  }
  reader.Feed(ConstBytes(buf, static_cast<size_t>(n)));
  while (auto req = reader.Next()) {
    std::vector<uint8_t> out;
    std::optional<std::chrono::milliseconds> delay;
    {
      std::lock_guard lock(mu_);
      // Vanishing drops this request and any frames after it in the same read.
      if (VanishesNow(t)) {
        *closed = true;
        return;
      }
      // A terminal on a line of its own (pty) answers the USB search.
      std::optional<Frame> reply = Handle(t, *req, t.config.channel == ChannelKind::kPty);
      // No reply, such as a request for another device number, sends nothing and goes on to the
      // next frame.
      if (!reply) continue;
      out = sdk::EncodeFrame(*reply);
      delay = ReplyFaults(t, out);
    }
    // Sent outside the lock because WriteAll may wait up to a second for room.
    if (delay) Transmit(t, fd, std::move(out), nullptr, *delay);
  }
  // After a framing error the stream is closed, or the reader reset for a pty.
  if (reader.error() != sdk::FrameError::kNone) *closed = true;  // framing lost
}

void Simulator::ServeDatagram(Terminal& t) {
  std::vector<uint8_t>& buf = t.datagram;
  // One byte over the limit, so a longer datagram, though cut short, still decodes at more than
  // kMaxDatagram bytes.
  if (buf.empty()) buf.resize(sdk::frame_layout::kMaxDatagram + 1);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(t.listen.get(), buf.data(), buf.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  auto peer = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from), len);
  // Datagrams from addresses DestinationAllowed refuses are dropped unanswered.
  if (!peer || !sdk::DestinationAllowed(*peer)) return;
  sdk::Decoded d = sdk::DecodeFrame(ConstBytes(buf.data(), static_cast<size_t>(n)));
  // Undecodable frames and frames marked as replies are ignored.
  if (d.error != sdk::FrameError::kNone || d.frame.reply) return;
  std::vector<uint8_t> out;
  std::optional<std::chrono::milliseconds> delay;
  UniqueFd moved_from;  // the socket to answer from when this request moved the terminal
  {
    std::lock_guard lock(mu_);
    if (VanishesNow(t)) return;
    // The sender's address bytes as they came: no formatting per datagram.
    const std::string key(reinterpret_cast<const char*>(&from), len);
    auto last = t.last_reply.find(key);
    // A retry is the same sender repeating the last executed sequence number: for sequence 7, a
    // second datagram with 7 gets the stored reply, counted received but not executed. Searches
    // are never treated as retries.
    if (d.frame.function != fn::kSearchDev && last != t.last_reply.end() &&
        last->second.first == d.frame.sequence) {
      ++t.received[d.frame.function];
      // Reply faults below still apply to the resent bytes.
      out = last->second.second;  // a retry: answered again, not executed
    } else {
      std::optional<Frame> reply = Handle(t, d.frame, true);
      if (!reply) return;
      out = sdk::EncodeFrame(*reply);
      // A request that moved the terminal is not remembered: its retries
      // reach the old address, where nobody listens any more.
      if (d.frame.function != fn::kSearchDev && !t.retired.valid()) {
        // Senders come and go (a new port per library connection): the
        // memory of replies is bounded, oldest sender first out.
        if (t.last_reply.size() >= kMaxRememberedSenders && !t.last_reply.count(key)) {
          t.last_reply.erase(t.reply_order.front());
          t.reply_order.pop_front();
        }
        // A sender keeps its first-seen position, so even a busy sender ages out in that order.
        if (!t.last_reply.count(key)) t.reply_order.push_back(key);
        t.last_reply[key] = {d.frame.sequence, out};
      }
    }
    delay = ReplyFaults(t, out);
    // Taken out under the lock, so the old socket is closed when moved_from leaves this function.
    moved_from = std::move(t.retired);
  }
  // Only an undelayed reply leaves from the old socket; a delayed one goes through Transmit, which
  // sends later from the current listen socket.
  if (delay && moved_from.valid() && delay->count() == 0)
    ::sendto(moved_from.get(), out.data(), out.size(), 0, peer->get(), peer->length);
  else if (delay)
    Transmit(t, -1, std::move(out), &*peer, *delay);
}

// State file: one line per fact, numbers in decimal.
//   terminal <configured id> id=<device number> clock=<offset in days>
// then the settings (Settings::Save: "setting" lines by name, "store" lines
// in hex; files written before the settings had names hold store lines
// only), the stored records (RecordStore::Save), the name lists
// (ListStore::Save), flash and photos.
void Simulator::LoadState() {
  std::ifstream in(state_path_);
  // An unopenable file counts as having no state yet, not as an error.
  if (!in) return;  // a first run: no state yet
  // State lines name terminals by configured id, never by device number.
  auto find = [&](int64_t configured) -> Terminal* {
    for (auto& t : terminals_)
      if (t->config.id == configured) return t.get();
    return nullptr;
  };
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    std::istringstream words(line);
    std::string kind;
    int64_t configured = 0;
    // Every line starts with its kind and a configured id; a line lacking either stops the load.
    words >> kind >> configured;
    auto bad = [&] {
      return std::runtime_error(state_path_ + ":" + std::to_string(number) + ": cannot read");
    };
    if (!words) throw bad();
    Terminal* t = find(configured);
    if (kind == "terminal") {
      std::string id_word, clock_word;
      words >> id_word >> clock_word;
      int64_t id = 0;
      double clock = 0;
      // Both words need their prefixes, the id must fit 32 bits and the clock must be a finite
      // number.
      if (!words || id_word.rfind("id=", 0) != 0 || clock_word.rfind("clock=", 0) != 0 ||
          !ParseInt64(id_word.substr(3), &id) || id < INT32_MIN || id > INT32_MAX ||
          !ParseDouble(clock_word.substr(6), &clock))
        throw bad();
      if (t == nullptr) continue;  // a terminal no longer configured
      t->id = static_cast<int32_t>(id);
      t->clock_offset = clock;
    } else if (kind == "store") {
      std::string key, hex;
      words >> key;
      if (!words) throw bad();
      words >> hex;  // none: the value is empty
      auto bytes = FromHex(hex);
      if (key.empty() || !bytes) throw bad();
      // Lines for a terminal no longer configured are checked and dropped.
      if (t != nullptr) t->settings.store()[key] = std::move(*bytes);
    } else if (kind == "setting") {
      std::string rest;
      // The rest of the line after the id goes to LoadSetting as it stands.
      std::getline(words, rest);
      // A throwaway object so lines of an unconfigured terminal are still checked.
      Settings unused;
      if (!(t != nullptr ? t->settings : unused).LoadSetting(rest)) throw bad();
    } else if (FlashStore::IsStateLine(kind)) {
      FlashStore unused;
      if (!(t != nullptr ? t->flash : unused).Load(kind, words)) throw bad();
    } else if (PhotoStore::IsStateLine(kind)) {
      PhotoStore unused;
      if (!(t != nullptr ? t->photos : unused).Load(kind, words)) throw bad();
    } else if (RecordStore::IsStateLine(kind)) {
      RecordStore unused;  // lines of a terminal no longer configured are checked, then dropped
      if (!(t != nullptr ? t->records : unused).Load(kind, words)) throw bad();
    } else if (ListStore::IsStateLine(kind)) {
      ListStore unused;
      if (!(t != nullptr ? t->lists : unused).Load(kind, words)) throw bad();
    } else if (MemoryStore::IsStateLine(kind)) {
      MemoryStore unused;
      if (!(t != nullptr ? t->memory : unused).Load(kind, words)) throw bad();
    } else {
      // An unknown kind stops the load, so a file from an unknown layout is not half read.
      throw bad();
    }
  }
}

void Simulator::SaveState() const {
  if (state_path_.empty()) return;
  std::ostringstream out;
  for (const auto& t : terminals_) {
    char clock[40];
    // 17 significant digits give back exactly the same double when read.
    std::snprintf(clock, sizeof clock, "%.17g", t->clock_offset);
    // Example: "terminal 1 id=5 clock=0.5" for configured id 1 answering to 5 with a twelve-hour
    // lead.
    out << "terminal " << t->config.id << " id=" << t->id << " clock=" << clock << "\n";
    t->settings.Save(out, t->config.id);
    t->records.Save(out, t->config.id);
    t->flash.Save(out, t->config.id);
    t->photos.Save(out, t->config.id);
    t->lists.Save(out, t->config.id);
    t->memory.Save(out, t->config.id);
  }
  // Written aside and renamed, so a reader never sees half a file.
  std::string tmp = state_path_ + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << out.str();
    // A failed write leaves the old state file in place; the partial .tmp stays.
    if (!f) return;
  }
  std::error_code ec;
  // Rename errors are swallowed through ec.
  std::filesystem::rename(tmp, state_path_, ec);
}

// (type, bytes, length): type 0 holds the card number as text, type 1 as
// bytes, whose number is their hexadecimal digits (upper case).
int32_t Simulator::FlushCard(Terminal& t, const Values& in) {
  // Values arrive in order: type, bytes, then the declared length.
  const int64_t type = in[0].i;
  const std::vector<uint8_t>& data = in[1].bytes;
  std::string card;
  if (type == 0) {
    card.assign(data.begin(), data.end());
    // Text cards may hold only letters and digits.
    if (!std::all_of(card.begin(), card.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      return status::kBadArgument;
  } else if (type == 1) {
    static const char* digits = "0123456789ABCDEF";
    for (uint8_t b : data) {
      // Example: bytes 0x12, 0xAB become "12AB".
      card.push_back(digits[b >> 4]);
      card.push_back(digits[b & 15]);
    }
  } else {
    return status::kBadArgument;
  }
  // The declared length must equal the byte count: "12AB" from two bytes needs length 2.
  if (card.empty() || card.size() > kMaxFlushedCard || in[2].i != static_cast<int64_t>(data.size()))
    return status::kBadArgument;
  // Stamped with the terminal's own clock; a card the store refuses becomes kBadArgument.
  if (!t.records.Add(card, t.id, DayNumberText(HostNowDays() + t.clock_offset))) return status::kBadArgument;
  SaveState();
  return status::kOK;
}

std::vector<std::string> Simulator::RecordCards(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->records.Cards();
}

std::vector<uint8_t> Simulator::Memory(size_t i, int32_t kind) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->memory.memory(kind);
}

// Card number from the terminal's pattern and the store's next card counter; true when the store
// kept the record.
bool Simulator::MakeSwipe(Terminal& t, double days) {
  return t.records.Add(CardNumber(t.config.cards, t.records.next_card()), t.id,
                       DayNumberText(days));
}

size_t Simulator::AddRecords(size_t i, int n) {
  std::lock_guard lock(mu_);
  Terminal& t = *terminals_.at(i);
  size_t kept = 0;
  // n of zero or less makes nothing.
  for (int k = 0; k < n; ++k)
    if (MakeSwipe(t, HostNowDays() + t.clock_offset)) ++kept;
  if (kept > 0) SaveState();
  return kept;
}

size_t Simulator::RestartRecords(size_t i, int n) {
  std::lock_guard lock(mu_);
  Terminal& t = *terminals_.at(i);
  t.records.RestartNumbering();
  size_t kept = 0;
  for (int k = 0; k < n; ++k)
    if (MakeSwipe(t, HostNowDays() + t.clock_offset)) ++kept;
  // Saved even when nothing was kept, because the numbering restart itself changed the store.
  SaveState();
  return kept;
}

RecordCounts Simulator::Records(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->records.Counts();
}

std::vector<int32_t> Simulator::RecordSequences(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->records.Sequences();
}

ListCounts Simulator::Lists(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->lists.Counts();
}

std::vector<NameListFields> Simulator::ListEntries(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->lists.entries();
}

int64_t Simulator::ListEntriesReceived(size_t i) const {
  std::lock_guard lock(mu_);
  return terminals_.at(i)->lists.entries_received();
}

// -1 when no terminal generates swipes; otherwise the milliseconds until the earliest due swipe, 0
// when one is overdue, at most 1000.
int Simulator::SwipeWaitMs() const {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  int wait = -1;
  for (const auto& t : terminals_) {
    if (t->config.swipes <= 0) continue;
    // Rounded up so poll never wakes just before the swipe is due: 0.4 ms gives 1.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(t->next_swipe - now).count();
    int w = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
    wait = wait < 0 ? w : std::min(wait, w);
  }
  return wait;
}

void Simulator::MakeDueSwipes() {
  using Clock = std::chrono::steady_clock;
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  bool made = false;
  for (auto& t : terminals_) {
    if (t->config.swipes <= 0) continue;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / t->config.swipes));
    // A generator that fell more than a second behind skips what it missed.
    if (now - t->next_swipe > std::chrono::seconds(1)) t->next_swipe = now;
    // Example: swipes=10 and 350 ms late makes four swipes and sets the next one 50 ms ahead.
    while (t->next_swipe <= now) {
      // Every swipe in a catch-up is stamped with the current time, not the time it was due.
      made = MakeSwipe(*t, HostNowDays() + t->clock_offset) || made;
      t->next_swipe += interval;
    }
  }
  if (made) SaveState();
}

std::vector<uint8_t> Simulator::SearchEntry(const Terminal& t) const {
  namespace L = devinfo_layout;
  namespace C = conn_layout;
  // Zero-filled, so fields not encoded below read as zero or empty.
  std::vector<uint8_t> e(L::kEntrySize, 0);
  Bytes b(e);
  const TerminalFacts facts = Facts(t);
  EncodeDouble(b, L::kVersion, t.config.version);
  EncodeInt32(b, L::kDevtype, t.config.model);
  EncodeText(b, L::kSerialNum, std::to_string(t.settings.Serial(facts)));
  EncodeInt32(b, L::kCls, Settings::Class(facts));
  // The name is "Terminal " followed by the current device number, e.g. "Terminal 5".
  EncodeText(b, L::kDevName, "Terminal " + std::to_string(t.id));
  EncodeText(b, L::kMacAddr, t.settings.Mac(facts));
  // The connection fields are a fixed-size block inside the entry.
  Bytes conn = b.subspan(L::kConn, C::kSize);
  EncodeInt32(conn, C::kDevId, t.id);
  switch (t.config.channel) {
    case ChannelKind::kPty:
      // Reached through a path on the searcher's side, which fills it in.
      EncodeInt32(conn, C::kCommType, ctUSB);
      break;
    case ChannelKind::kTcp:
    case ChannelKind::kUdp: {
      std::string host = t.bound.ToString();
      host = host.substr(0, host.rfind(':'));
      EncodeText(conn, C::kIPAddress, host);
      EncodeInt32(conn, C::kIPPort, t.bound.port());
      EncodeInt32(conn, C::kCommType, t.config.channel == ChannelKind::kUdp ? ctUDP : ctTCP);
      break;
    }
  }
  return e;
}

std::optional<Frame> Simulator::SearchReply(Terminal& t, const Frame& req) {
  const FunctionSpec* f = sdk::FindFunction(fn::kSearchDev);
  // Only a search request to device 0 gets an answer.
  if (req.reply || req.function != fn::kSearchDev || req.device != 0 || f == nullptr)
    return std::nullopt;
  auto args = sdk::DecodeArgs(*f, Direction::kRequest, req.payload);
  if (!args) return std::nullopt;
  int64_t max_id = (*args)[0].i, min_id = (*args)[1].i, flag = (*args)[2].i;
  // A reversed range is swapped: min 20, max 10 searches 10 to 20.
  if (min_id > max_id) std::swap(min_id, max_id);
  // Only flag 1 filters by number: with range 10 to 20 a terminal numbered 25 stays silent; any
  // other flag answers regardless.
  if (flag == 1 && (t.id < min_id || t.id > max_id)) return std::nullopt;
  // A search counts as both received and executed.
  ++t.received[req.function];
  ++t.executed[req.function];
  Frame reply{.sequence = req.sequence, .device = req.device, .function = req.function,
              .reply = true};
  reply.payload = sdk::EncodeArgs(*f, Direction::kReply,
                                  {Value{.bytes = SearchEntry(t), .entries = 1}});
  return reply;
}

// One datagram to the shared search socket; each eligible terminal answers with its own datagram
// to the sender, from the search socket.
void Simulator::ServeSearch() {
  std::vector<uint8_t> buf(sdk::frame_layout::kMaxDatagram + 1);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(search_.get(), buf.data(), buf.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  auto peer = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from), len);
  if (!peer || !sdk::DestinationAllowed(*peer)) return;
  sdk::Decoded d = sdk::DecodeFrame(ConstBytes(buf.data(), static_cast<size_t>(n)));
  if (d.error != sdk::FrameError::kNone) return;
  std::vector<std::vector<uint8_t>> replies;
  {
    std::lock_guard lock(mu_);
    for (auto& t : terminals_) {
      // A pty terminal or one already away is skipped before VanishesNow, so its arm is not
      // consumed; an armed network terminal vanishes here and does not answer.
      if (t->silent || t->config.channel == ChannelKind::kPty || VanishesNow(*t)) continue;
      if (auto reply = SearchReply(*t, d.frame)) replies.push_back(sdk::EncodeFrame(*reply));
    }
  }
  // Sent after the lock is released.
  for (const auto& r : replies)
    ::sendto(search_.get(), r.data(), r.size(), MSG_NOSIGNAL, peer->get(), peer->length);
}

// nullopt means no reply at all; otherwise the reply carries a status and, on success, the encoded
// out-values.
std::optional<Frame> Simulator::Handle(Terminal& t, const Frame& req, bool search_allowed) {
  if (req.reply) return std::nullopt;
  // It repeats the request's sequence and device, so after SetDeviceID the reply still shows the
  // old number.
  Frame reply{.sequence = req.sequence, .device = req.device, .function = req.function,
              .reply = true};
  const FunctionSpec* f = sdk::FindFunction(req.function);

  // The USB search skips every fault and answers only a request to device 0 with an empty payload.
  if (req.function == fn::kSearchUSBDevice) {
    if (!search_allowed || req.device != 0 || f == nullptr || !req.payload.empty())
      return std::nullopt;
    ++t.received[req.function];
    ++t.executed[req.function];
    reply.payload = sdk::EncodeArgs(
        *f, Direction::kReply, {Value{.bytes = SearchEntry(t), .entries = 1}, Value{.i = 1}});
    return reply;
  }
  if (req.function == fn::kSearchDev) {
    // Only a UDP terminal answers the network search on its own socket; TCP callers pass false and
    // a pty is not UDP.
    if (!search_allowed || t.config.channel != ChannelKind::kUdp) return std::nullopt;
    return SearchReply(t, req);
  }

  // A terminal answers only to its own number.
  if (req.device != t.id) return std::nullopt;
  // Counted before any fault, so dropped and failed requests show up in Received.
  ++t.received[req.function];
  if (t.faults.refuse && (req.function == fn::kConnectDevice || req.function == fn::kConnectNewDevice))
    return std::nullopt;
  // The general failure count is checked before the per-function rule, so both can apply to
  // successive requests.
  if (t.faults.fail > 0) {
    --t.faults.fail;
    reply.status = t.faults.fail_status;
    return reply;
  }
  // Example: skip=1, count=2 executes the first matching request and fails the next two.
  if (t.faults.fail_code_count > 0 && req.function == t.faults.fail_code) {
    if (t.faults.fail_code_skip > 0) {
      --t.faults.fail_code_skip;
    } else {
      --t.faults.fail_code_count;
      reply.status = t.faults.fail_code_status;
      return reply;
    }
  }
  // Counted as executed from here on, even when the answer is kNotSupported or kBadArgument.
  ++t.executed[req.function];
  // Unknown codes, functions whose route is not kConnected, and codes marked with Unsupport are
  // all refused.
  if (f == nullptr || f->route != sdk::Route::kConnected || t.unsupported.count(req.function)) {
    reply.status = status::kNotSupported;
    return reply;
  }
  std::optional<Values> in = sdk::DecodeArgs(*f, Direction::kRequest, req.payload);
  if (!in) {
    reply.status = status::kBadArgument;
    return reply;
  }
  // Encodes the out-values into the reply; all success paths below return through it.
  auto answer = [&](Values out) {
    reply.payload = sdk::EncodeArgs(*f, Direction::kReply, out);
    return reply;
  };
  // Recorded even when a set answer is given, so a test can check what a client sent.
  t.last_request[req.function] = *in;
  if (auto set = t.answers.find(req.function); set != t.answers.end()) return answer(set->second);
  switch (req.function) {
    case fn::kConnectDevice:
    case fn::kConnectNewDevice:
      return answer({});
    case fn::kReadDeviceTime:
      return answer({Value{.d = HostNowDays() + t.clock_offset}});
    case fn::kSetDeviceTime:
      // Example: a request one day ahead of the host clock sets the offset to 1.0.
      t.clock_offset = (*in)[0].d - HostNowDays();
      SaveState();
      return answer({});
    case fn::kSetDeviceID:
      // The reply still carries the old number; the new one holds from the
      // next request on.
      t.id = static_cast<int32_t>((*in)[0].i);
      SaveState();
      return answer({});
    case fn::kReadDeviceID:
      return answer({Value{.i = t.id}});
    case fn::kCheckDeviceType:
      // The terminal describes itself as a search does.
      return answer({Value{.bytes = SearchEntry(t)}});
    default:
      break;
  }
  // Functions with state of their own: records, name lists, flash, photos.
  auto execute = [&](auto& kept) {
    Values out;
    bool changed = false;
    reply.status = kept.Execute(req.function, *in, t.settings.store(), &out, &changed);
    if (changed) SaveState();
    // On failure the reply carries the status and no payload.
    return reply.status == status::kOK ? answer(std::move(out)) : reply;
  };
  if (RecordStore::Serves(req.function)) return execute(t.records);
  if (ListStore::Serves(req.function)) return execute(t.lists);
  // Cards and test functions.
  if (MemoryStore::Serves(req.function, *in)) {
    Values out;
    reply.status = t.memory.Execute(req.function, *in, &out);
    // Saved only on success and only for functions that change memory.
    if (reply.status == status::kOK && MemoryStore::Changes(req.function)) SaveState();
    return reply.status == status::kOK ? answer(std::move(out)) : reply;
  }
  if (req.function == fn::kPrivateFlushCard) {
    reply.status = FlushCard(t, *in);
    return reply.status == status::kOK ? answer({}) : reply;
  }
  if (FlashStore::Serves(req.function)) {
    Values out;
    bool changed = false;
    // The version is passed by pointer, so a flash upgrade changes the version later searches and
    // Facts report.
    reply.status = t.flash.Execute(req.function, *in, &t.config.version, t.config.model, &out, &changed);
    if (changed) SaveState();
    return reply.status == status::kOK ? answer(std::move(out)) : reply;
  }
  if (PhotoStore::Serves(req.function)) {
    Values out;
    reply.status = t.photos.Execute(req.function, *in, t.settings.store(), &out);
    return reply.status == status::kOK ? answer(std::move(out)) : reply;
  }
  // Settings are tried last, after every store.
  if (Settings::Serves(*f)) {
    Values out;
    SettingsOutcome outcome;
    reply.status = t.settings.Execute(*f, *in, Facts(t), &out, &outcome);
    // A move the terminal cannot make is undone in the settings and reported as kBadArgument.
    if (reply.status == status::kOK && outcome.move_to && !Move(t, *outcome.move_to)) {
      // It cannot listen there: the address stays as it was.
      t.settings.UndoMove(outcome);
      reply.status = status::kBadArgument;
    }
    if (outcome.changed) SaveState();
    return reply.status == status::kOK ? answer(std::move(out)) : reply;
  }
  // A connected-route function that no store or setting serves is not supported.
  reply.status = status::kNotSupported;
  return reply;
}

}  // namespace itarnvale::sim
