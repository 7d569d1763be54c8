// A terminal's settings: the values its Set functions keep, what its Read
// functions answer from them, and the settings functions that do more than
// keep a value (doors, network address, fonts, texts in the terminal's own
// code page, resetting and fixing the settings). docs/device-protocol.md,
// "Terminal settings", describes the behaviour; docs/simulator.md the
// inspection by name.
//
// Every kept value lives in one store: key -> bytes. A Set keeps its
// in-values, after the ones that pick a slot (a door, an index), in the
// encoding of its own request, under its key and the slot's bytes in
// hexadecimal ("DoorTimeParam#02000000"); a Read that asks for that slot
// answers them. For the pairs of the function table (rows sharing a store
// key) those bytes are exactly the Read's reply; the state file keeps the
// store as it is, so files written before a function got behaviour of its
// own still load.
//
// Thread-safety: none; the simulator's lock guards each terminal's settings.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DeviceProtocol.h"
#include "Net.h"

namespace itarnvale::sim {

using Store = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// One kind of kept value: its key and the Set function that keeps it
// (Settings.cpp lists them).
struct KeptRecord;

// What the settings functions may know of their terminal.
struct TerminalFacts {
  int32_t id = 0;
  int32_t model = 0;
  double version = 1;        // the firmware version in force
  double generation = 1;     // NewGetDeviceType
  int64_t serial = 0;        // the configured serial number
  std::string mac;           // the configured MAC address text
  bool network = false;      // on TCP or UDP; false on a line
  sdk::SocketAddress bound;  // where it listens (network only)
  uint32_t flash_bytes = 0;
  double now = 0;            // the host clock, as a day number
  bool upgraded = false;     // a firmware upgrade was installed (PrivateUpgrade)
};

// What the simulator does after a settings function.
struct SettingsOutcome {
  bool changed = false;  // write the state file
  // InsideNewSetLanIP moved the terminal: it listens here from the next
  // connect on. The simulator that cannot bind there calls UndoMove.
  std::optional<sdk::SocketAddress> move_to;
  std::optional<std::vector<uint8_t>> lan_before;  // the LAN record before the move
};

class Settings {
 public:
  static constexpr int32_t kDoors = 4;
  static constexpr int32_t kDefaultCardLength = 10;

  // Whether the function is one of the settings: a row with a store key, or
  // one with behaviour of its own here.
  static bool Serves(const sdk::FunctionSpec& f);

  // Runs one settings function on its decoded request values. Returns the
  // status; on 0 *out holds the reply values.
  int32_t Execute(const sdk::FunctionSpec& f, const sdk::Values& in, const TerminalFacts& t,
                  sdk::Values* out, SettingsOutcome* outcome);

  // The serial number, MAC address text and class every function of the
  // terminal reports (search entries included).
  int64_t Serial(const TerminalFacts& t) const;
  std::string Mac(const TerminalFacts& t) const;
  static int32_t Class(const TerminalFacts& t);
  // The speed InsideNewSetCommBaudRate set for the first serial port;
  // nullopt while none is set (the terminal follows the line).
  std::optional<int32_t> LineSpeed() const;
  // The address InsideNewSetLanIP gave a network terminal, if any.
  std::optional<sdk::SocketAddress> KeptAddress(const TerminalFacts& t) const;
  void UndoMove(const SettingsOutcome& outcome);

  // Inspection by the library's argument names ("DoorOpenTime",
  // "NewSetManagerCard.PWD#2"; docs/simulator.md). Get answers the value as
  // text; Change runs the Set function that keeps the named value with that
  // one value changed. Both throw std::invalid_argument with the reason.
  std::string Get(std::string_view name, const TerminalFacts& t) const;
  void Change(std::string_view name, std::string_view value, const TerminalFacts& t,
              SettingsOutcome* outcome);

  // State file lines, for the terminal configured as `configured`: each
  // kept value by name, then what no Set keeps by name as bytes:
  //   setting <configured> <Function>.<Argument>[#<slot>] <value>
  //   store <configured> <key> <hex bytes>
  // (values and slots in the forms Get shows, a space in a text slot as
  // \x20). LoadSetting takes a setting line's words after its id: false
  // when unreadable. Store lines go to store().
  void Save(std::ostream& out, int64_t configured) const;
  bool LoadSetting(std::string_view words);

  Store& store() { return store_; }
  const Store& store() const { return store_; }
  // After the state file was read: values kept twice (the work modes, which
  // files written before kept apart) agree again, the single modes winning.
  void Reconcile();

 private:
  struct Upload {
    int32_t type = 0, size = 0, check = 0, reserved = 0;
    std::vector<uint8_t> bytes;
    size_t received = 0;
  };

  // A Set: keeps its values, or acts (doors, address, fonts, resets).
  int32_t Custom(const sdk::FunctionSpec& f, const sdk::Values& in, const TerminalFacts& t,
                 SettingsOutcome* outcome);
  // A read answers without changing anything.
  int32_t Read(const sdk::FunctionSpec& f, const sdk::Values& in, const TerminalFacts& t,
               sdk::Values* out) const;
  // 12 for a value the terminal cannot take, else 0.
  int32_t Check(const sdk::FunctionSpec& f, const sdk::Values& in) const;
  void Put(const KeptRecord& k, const sdk::Values& in);
  // The in-values after the slot that the Set of `k` kept for the slot
  // `picks` (its default, or zeros, when none were kept).
  sdk::Values KeptValues(const KeptRecord& k, const sdk::Values& picks) const;
  void Mirror(std::string_view key);
  int32_t SetLan(const sdk::Values& in, const TerminalFacts& t, SettingsOutcome* outcome);
  int32_t SetStrategies(const sdk::Values& in, sdk::Values* out, SettingsOutcome* outcome);
  sdk::Values Lan(const TerminalFacts& t) const;
  int32_t Font(uint16_t code, const sdk::Values& in, const TerminalFacts& t,
               SettingsOutcome* outcome);
  void Reset(bool to_fixed);
  std::string CodePage() const;

  Store store_;
  std::optional<Upload> font_;  // a font library on its way in
};

}  // namespace itarnvale::sim
