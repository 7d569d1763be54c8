/*
 * Runs a loopback text console for a running simulator: each client sends one command per line and
 * gets one reply line. A table of patterns drives both parsing and help, Words splits a line into
 * views, Fits matches them against a pattern, and Execute runs the first command that fits fully
 * or explains how a near match is written. Run, on the constructor's jthread, polls an eventfd,
 * the listener and every client, buffering bytes until newlines. The destructor signals the
 * eventfd to end that loop and then joins the thread.
 */
#include "ControlChannel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "DeviceProtocol.h"

namespace itarnvale::sim {

namespace {

using Args = std::vector<std::string_view>;

// A command that cannot be carried out; its text follows "error ".
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a whole decimal integer in [min, max], bounds included; trailing text, an empty string, a
// leading '+' or a value out of range all throw CommandError, so handlers never see a partial
// parse.
int64_t Number(std::string_view text, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    throw CommandError("bad number: " + std::string(text));
  return v;
}

// Maps a device number typed by the user to the simulator's terminal index, turning an unknown
// number into an error reply rather than a missing index.
size_t TerminalOf(const Simulator& sim, std::string_view id) {
  auto i = sim.Find(static_cast<int32_t>(Number(id, INT32_MIN, INT32_MAX)));
  if (!i) throw CommandError("no terminal " + std::string(id));
  return *i;
}

// Caps a duration at one day (86,400,000 ms), so "vanish 90000000" answers with a bad number.
std::chrono::milliseconds Millis(std::string_view text) {
  return std::chrono::milliseconds(Number(text, 0, 24LL * 3600 * 1000));
}

// Counts for fault knobs and swipes range from 0 to one million.
int Count(std::string_view text) { return static_cast<int>(Number(text, 0, 1000000)); }

// "kept=2 card=0000012345": how many records a command made the terminal
// keep, and the card of the newest record it holds ("-" when none).
std::string KeptText(const Simulator& sim, size_t i, size_t kept) {
  const std::vector<std::string> cards = sim.RecordCards(i);
  return "kept=" + std::to_string(kept) + " card=" + (cards.empty() ? std::string("-") : cards.back());
}

// "45884.500000 2025-08-15 12:00:00": the day number and its local time.
std::string ClockText(double days) {
  // Subtracts 25569 from the day number and scales by 86400 seconds per day, so days 25570.25 give
  // 108000 seconds, which gmtime_r formats without any zone shift.
  auto secs = static_cast<time_t>((days - 25569.0) * 86400.0);
  tm parts{};
  ::gmtime_r(&secs, &parts);  // the day number is local time already
  char text[64];
  // The 64-byte buffer fits the fixed-width text; snprintf truncates rather than overruns if a
  // year grows wide.
  std::snprintf(text, sizeof text, "%.6f %04d-%02d-%02d %02d:%02d:%02d", days,
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

// The commands. A pattern is literal words, <argument> words and at most one
// [optional argument] or one <argument...> at its end (the rest of the line,
// spaces inside kept); the handler gets the arguments in order and returns
// what follows "ok".
struct Command {
  std::string_view pattern;
  std::string (*run)(Simulator& sim, const Args& a);
};

// Declared ahead of the table because the help command's lambda calls it while the table is still
// being defined.
std::string HelpText();

// Execute tries these entries in order and takes the first whose pattern fits completely, so an
// entry placed earlier wins any overlap; the same order is used for help, Usage and the usage
// hints.
const Command kCommands[] = {
    {"help", [](Simulator&, const Args&) { return HelpText(); }},
    {"terminals",
     [](Simulator& sim, const Args&) {
       // The ready line's terminal list, with the current device numbers.
       std::string line = sim.ReadyLine();
       // If " id=" is absent, npos + 1 wraps to 0 and the whole ready line is returned.
       return line.substr(line.find(" id=") + 1);
     }},
    {"fault <id> drop <n>",
     [](Simulator& sim, const Args& a) {
       sim.DropReplies(TerminalOf(sim, a[0]), Count(a[1]));
       return std::string();
     }},
    {"fault <id> delay <ms>",
     [](Simulator& sim, const Args& a) {
       sim.DelayReplies(TerminalOf(sim, a[0]), Millis(a[1]));
       return std::string();
     }},
    {"fault <id> garbage <n>",
     [](Simulator& sim, const Args& a) {
       sim.GarbleReplies(TerminalOf(sim, a[0]), Count(a[1]));
       return std::string();
     }},
    {"fault <id> refuse <on|off>",
     [](Simulator& sim, const Args& a) {
       // The on/off word is checked before the terminal lookup, so a bad word is reported even for
       // an unknown terminal.
       if (a[1] != "on" && a[1] != "off") throw CommandError("expected on or off: " + std::string(a[1]));
       sim.RefuseConnects(TerminalOf(sim, a[0]), a[1] == "on");
       return std::string();
     }},
    {"fault <id> fail <n> <status>",
     [](Simulator& sim, const Args& a) {
       sim.FailCalls(TerminalOf(sim, a[0]), Count(a[1]),
                     static_cast<int32_t>(Number(a[2], INT32_MIN, INT32_MAX)));
       return std::string();
     }},
    {"fault <id> flash-erase <n>",
     [](Simulator& sim, const Args& a) {
       sim.FailFlashErases(TerminalOf(sim, a[0]), Count(a[1]));
       return std::string();
     }},
    {"fault <id> flash-write <n>",
     [](Simulator& sim, const Args& a) {
       sim.FailFlashWrites(TerminalOf(sim, a[0]), Count(a[1]));
       return std::string();
     }},
    {"fault <id> vanish [ms]",
     [](Simulator& sim, const Args& a) {
       // Without the optional argument the vanish duration is zero.
       sim.Vanish(TerminalOf(sim, a[0]), a.size() > 1 ? Millis(a[1]) : std::chrono::milliseconds(0));
       return std::string();
     }},
    {"fault <id> back",
     [](Simulator& sim, const Args& a) {
       sim.ComeBack(TerminalOf(sim, a[0]));
       return std::string();
     }},
    {"fault <id> clear",
     [](Simulator& sim, const Args& a) {
       sim.ClearFaults(TerminalOf(sim, a[0]));
       return std::string();
     }},
    {"photo <id> add <file>",
     [](Simulator& sim, const Args& a) {
       size_t i = TerminalOf(sim, a[0]);
       // Reads the whole file as raw bytes; the path is taken as typed, relative to the
       // simulator's working directory.
       std::ifstream in{std::string(a[1]), std::ios::binary};
       if (!in) throw CommandError("cannot read " + std::string(a[1]));
       std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
       int32_t n = sim.AddPhoto(i, std::move(bytes));
       // AddPhoto reports refusal with 0, otherwise the number given to the new photo.
       if (n == 0) throw CommandError("photo not kept: empty, above 102401 bytes, or the store is full");
       return "photo=" + std::to_string(n);
     }},
    {"clock <id>",
     [](Simulator& sim, const Args& a) {
       return ClockText(Simulator::HostNowDays() + sim.ClockOffsetDays(TerminalOf(sim, a[0])));
     }},
    {"lists <id>",
     [](Simulator& sim, const Args& a) {
       ListCounts c = sim.Lists(TerminalOf(sim, a[0]));
       return "capacity=" + std::to_string(c.capacity) + " total=" + std::to_string(c.total) +
              " allowed=" + std::to_string(c.allowed) + " blocked=" + std::to_string(c.blocked) +
              " door-pass=" + std::to_string(c.door_pass);
     }},
    {"get <id> <name>",
     [](Simulator& sim, const Args& a) {
       size_t i = TerminalOf(sim, a[0]);
       try {
         // Setting names that the simulator rejects with std::invalid_argument become error
         // replies carrying its message.
         return sim.Setting(i, a[1]);
       } catch (const std::invalid_argument& e) {
         throw CommandError(e.what());
       }
     }},
    {"set <id> <name> <value...>",
     [](Simulator& sim, const Args& a) {
       size_t i = TerminalOf(sim, a[0]);
       try {
         // The value is the rest of the line, so "set 3 name a b" passes "a b" with its inner
         // spaces.
         sim.ChangeSetting(i, a[1], a[2]);
       } catch (const std::invalid_argument& e) {
         throw CommandError(e.what());
       }
       try {
         return sim.Setting(i, a[1]);  // the value as kept now
       } catch (const std::invalid_argument&) {
         return std::string();  // a function that acts keeps nothing by that name
       }
     }},
    {"stats <id> <function>",
     [](Simulator& sim, const Args& a) {
       size_t i = TerminalOf(sim, a[0]);
       const sdk::FunctionSpec* f = sdk::FindFunction(a[1]);
       if (f == nullptr) throw CommandError("no function " + std::string(a[1]));
       // Both counters are looked up by the function's code, so the name typed must be one
       // FindFunction knows.
       return "received=" + std::to_string(sim.Received(i, f->code)) +
              " executed=" + std::to_string(sim.Executed(i, f->code));
     }},
    // Swipes made now on the terminal's clock; the card of the newest
    // record held afterwards.
    {"swipe <id> [n]",
     [](Simulator& sim, const Args& a) {
       size_t i = TerminalOf(sim, a[0]);
       // The reply reports the number of records AddRecords says were kept, which can differ from
       // the number of swipes asked for.
       return KeptText(sim, i, sim.AddRecords(i, a.size() > 1 ? Count(a[1]) : 1));
     }},
    // A unit replaced under the same number, or a terminal reset: its
    // records are replaced by n new ones numbered from 1.
    {"renumber <id> [n]",
     [](Simulator& sim, const Args& a) {
       size_t i = TerminalOf(sim, a[0]);
       // Without a count, renumber leaves the terminal with no records.
       return KeptText(sim, i, sim.RestartRecords(i, a.size() > 1 ? Count(a[1]) : 0));
     }},
};

std::string HelpText() {
  std::string text;
  // Joined with "; " so the whole list fits on the single reply line.
  for (const auto& c : kCommands) text += (text.empty() ? "" : "; ") + std::string(c.pattern);
  return text;
}

// Splits on spaces and tabs, returning views into `line`; the views are only valid while the
// caller's text lives, and runs of blanks never produce empty words.
Args Words(std::string_view line) {
  Args words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// Whether `words` fit `pattern`: literal words where it has them (as far as
// `words` reach), and with `complete` the right number of words too.
bool Fits(std::string_view pattern, const Args& words, bool complete, Args* args) {
  // Patterns are split the same way as input, so each token is non-empty and front() is always
  // defined.
  Args tokens = Words(pattern);
  size_t required = 0;
  // Every token not opening with '[' is required; for "fault <id> vanish [ms]" that is 3 of 4, so
  // "fault 7 vanish" fits and a fifth word does not.
  for (auto t : tokens) required += t.front() != '[';
  // A trailing "<value...>" lifts the upper bound on words, since it swallows everything after.
  const bool rest = !tokens.empty() && tokens.back().ends_with("...>");
  if (complete && (words.size() < required || (!rest && words.size() > tokens.size())))
    return false;
  // Only literal tokens are compared; with complete false a prefix such as "fault 3" fits every
  // fault pattern, which is how usage hints are found.
  for (size_t k = 0; k < tokens.size() && k < words.size(); ++k) {
    bool literal = tokens[k].front() != '<' && tokens[k].front() != '[';
    if (literal && tokens[k] != words[k]) return false;
    if (literal || args == nullptr) continue;
    if (rest && k + 1 == tokens.size()) {
      // The words are views of one line: the rest runs to the last one's end.
      const char* end = words.back().data() + words.back().size();
      // For "set 3 name a b c" the last argument runs from "a" to the end of "c", giving "a b c"
      // with its original spacing.
      args->push_back(std::string_view(words[k].data(), static_cast<size_t>(end - words[k].data())));
    } else {
      args->push_back(words[k]);
    }
  }
  return true;
}

void SendLine(int fd, const std::string& line) {
  // Building one buffer with the newline lets a single send usually carry the whole reply.
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL makes a peer that has gone away produce an error here instead of SIGPIPE
    // killing the simulator.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Client sockets are non-blocking, so a full send buffer gives EAGAIN; waiting up to a
      // second for room keeps one stuck client from stalling the service thread for long.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return;  // a client that reads nothing loses its reply
    } else {
      // Any other failure or a zero-byte send abandons the rest of the reply; the read side
      // notices the closed connection.
      return;
    }
  }
}

// A partial line longer than this is discarded, bounding each client's buffer.
constexpr size_t kMaxLine = 1024;
// Connections beyond this many are accepted and then not kept.
constexpr size_t kMaxClients = 32;

}  // namespace

ControlChannel::ControlChannel(Simulator& sim, std::string_view address) : sim_(sim) {
  std::string text(address);
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
    text = "127.0.0.1:" + text;
  auto addr = sdk::ParseHostPort(text);
  if (!addr) throw std::runtime_error("bad control address " + std::string(address));
  // The loopback check comes before any socket is created, so a rejected address leaves nothing
  // open.
  if (!sdk::IsLoopback(*addr))
    throw std::runtime_error("the control channel listens on loopback only, not " + text);
  listen_.reset(::socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_.valid()) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listen_.get(), addr->get(), addr->length) != 0 || ::listen(listen_.get(), 8) != 0)
    throw std::runtime_error("cannot listen on " + text + ": " + std::strerror(errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // Reading the address back gives the real port when port 0 asked the system to choose one.
  bound_ = *sdk::SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) throw std::runtime_error("eventfd failed");
  // The thread starts only after the sockets exist; an exception thrown earlier leaves no thread
  // to stop.
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

ControlChannel::~ControlChannel() {
  // Run's poll waits with no timeout and cannot see the stop token alone, so the eventfd write
  // below is what wakes it.
  thread_.request_stop();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  // Joining before the members are destroyed keeps the thread from polling descriptors that are
  // being closed.
  if (thread_.joinable()) thread_.join();
}

std::string ControlChannel::Usage() {
  std::string text;
  // Two-space indent and one pattern per line, unlike the single-line help reply.
  for (const auto& c : kCommands) text += "  " + std::string(c.pattern) + "\n";
  return text;
}

std::string ControlChannel::Execute(std::string_view line) {
  Args words = Words(line);
  if (words.empty()) return "error empty command";
  for (const auto& c : kCommands) {
    Args args;
    // A fresh args vector per command drops anything a failed partial match pushed.
    if (!Fits(c.pattern, words, true, &args)) continue;
    try {
      std::string done = c.run(sim_, args);
      return done.empty() ? "ok" : "ok " + done;
    } catch (const CommandError& e) {
      return std::string("error ") + e.what();
    }
  }
  // Close to a command: say how it is written.
  std::string usage;
  // No command fits fully, so the hint lists every pattern whose literal words agree as far as the
  // user typed, for example "fault 3 drop" lists "fault <id> drop <n>".
  for (const auto& c : kCommands)
    if (Fits(c.pattern, words, false, nullptr))
      usage += (usage.empty() ? "" : " | ") + std::string(c.pattern);
  if (!usage.empty()) return "error usage: " + usage;
  return "error unknown command " + std::string(words[0]);
}

void ControlChannel::Run(std::stop_token stop) {
  struct Client {
    sdk::UniqueFd fd;
    std::string in;
    bool skipping = false;  // inside a line that was too long
  };
  std::vector<std::unique_ptr<Client>> clients;
  while (!stop.stop_requested()) {
    // The poll set is rebuilt each pass: slot 0 the eventfd, slot 1 the listener, then clients in
    // vector order, so slot k belongs to clients[k - 2].
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
    for (auto& c : clients) fds.push_back({c->fd.get(), POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0 && errno == EINTR) continue;
    // A wake on the eventfd, or a poll failure other than EINTR, ends the thread; returning
    // destroys the client list and its sockets.
    if (rc < 0 || fds[0].revents) return;
    if (fds[1].revents) {
      // A client accepted here is appended after the poll set was built, so it is first polled on
      // the next pass and the slot mapping below stays valid.
      sdk::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd.valid() && clients.size() < kMaxClients)
        clients.push_back(std::make_unique<Client>(Client{std::move(fd)}));
    }
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Client& c = *clients[k - 2];
      char buf[1024];
      // One read per ready client per pass keeps a chatty client from starving the others.
      ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // Removal waits for the erase_if after this loop so the slot-to-client indexes stay valid
        // while it runs.
        c.fd.reset();  // gone; removed below
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        // The first newline after an overlong line ends that line; its tail is dropped without a
        // reply.
        if (c.skipping) {
          c.skipping = false;
          continue;
        }
        // Accepts CRLF line endings from clients such as telnet.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        SendLine(c.fd.get(), Execute(line));
      }
      // Checked after complete lines are handled, so only an unfinished line can trip it; 1500
      // bytes without a newline read as 1024 then 476 trip it on the second read, giving one error
      // reply while further bytes are skipped until a newline.
      if (c.in.size() > kMaxLine) {
        if (!c.skipping) SendLine(c.fd.get(), "error line too long");
        c.in.clear();
        c.skipping = true;
      }
    }
    std::erase_if(clients, [](const auto& c) { return !c->fd.valid(); });
  }
}

}  // namespace itarnvale::sim
