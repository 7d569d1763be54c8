// Name lists kept by simulated terminals, through the device library's C
// functions over real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ControlChannel.h"
#include "DeviceProtocol.h"
#include "Simulator.h"
#include "support/LibraryHome.h"
#include "support/SimTerminal.h"
#include "support/TempHome.h"
#include "tarnvale.h"

using namespace itarnvale;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::ControlChannel;
using itarnvale::sim::ListCounts;
using itarnvale::sim::Simulator;
using itarnvale::sim::TerminalConfig;
namespace fn = itarnvale::sdk::fn;

namespace {

constexpr int32_t kEntry = TARNVALE_NAME_LIST_ENTRY_SIZE;
constexpr int32_t kBatch = TARNVALE_NAME_LIST_BATCH_SIZE;
// Fill byte for guard regions and untouched buffers: a byte still holding it after a call shows
// the library never wrote there.
constexpr uint8_t kUntouched = 0xEE;
constexpr size_t kGuard = 64;
// The field list passed as the format argument to every call below that takes one.
constexpr const char* kFormat = "CardNo,Emp_No,Emp_Name";
// "张三丰李四王五赵六" cut to eight characters: 16 bytes of CP936, a full name field.
constexpr const char* kChineseName = "\xD5\xC5\xC8\xFD\xB7\xE1\xC0\xEE\xCB\xC4\xCD\xF5\xCE\xE5\xD5\xD4";

// Starts from the shared simulated-terminal settings and overrides only the list capacity, which
// the restart test lowers to 50.
TerminalConfig Terminal(int32_t id, ChannelKind channel, int32_t list_capacity = 10000) {
  TerminalConfig c = test::SimTerminal(id, channel);
  c.list_capacity = list_capacity;
  return c;
}


// A caller's buffer of `size` bytes followed by a guard region the library
// must leave alone.
class Guarded {
 public:
  // The first `size` bytes get `fill` and the guard always gets kUntouched, so a text buffer can
  // be zero-filled while its guard stays recognisable.
  explicit Guarded(size_t size, uint8_t fill = kUntouched)
      : size_(size), bytes_(size + kGuard, kUntouched) {
    std::fill(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(size), fill);
  }
  uint8_t* data() { return bytes_.data(); }
  char* text() { return reinterpret_cast<char*>(bytes_.data()); }
  // Reads up to the first zero byte, so it relies on the library's text, or a zero fill, ending in
  // one.
  std::string str() const { return std::string(reinterpret_cast<const char*>(bytes_.data())); }
  std::vector<uint8_t> Slice(size_t at, size_t n) const {
    return std::vector<uint8_t>(bytes_.begin() + static_cast<ptrdiff_t>(at),
                                bytes_.begin() + static_cast<ptrdiff_t>(at + n));
  }
  // True when no byte from `size` to the end changed, so the library wrote no further than the
  // size it was given.
  bool GuardIntact() const {
    return std::all_of(bytes_.begin() + static_cast<ptrdiff_t>(size_), bytes_.end(),
                       [](uint8_t b) { return b == kUntouched; });
  }

 private:
  // Usable length; bytes_ holds size_ + kGuard bytes.
  size_t size_;
  std::vector<uint8_t> bytes_;
};

// The terminal's counts as ReadDeviceNameListCount and ReadListCardCount
// report them: {capacity, allowed, blocked, remain, others}.
std::vector<int32_t> Counts() {
  // Every output starts at -1, so an output the call never writes fails the comparisons below.
  int32_t len = -1, max = -1, white = -1, black = -1, remain = -1, charge = -1;
  EXPECT_EQ(ReadDeviceNameListCount(GetDevHandle(), &len, &max, &white, &black, &remain, &charge), 0);
  EXPECT_EQ(len, kEntry);
  int32_t len2 = -1, max2 = -1, allow2 = -1, black2 = -1;
  // The older count call must agree with the newer one on entry length, capacity and both list
  // sizes.
  EXPECT_EQ(ReadListCardCount(GetDevHandle(), &len2, &max2, &allow2, &black2), 0);
  EXPECT_EQ(std::vector<int32_t>({len2, max2, allow2, black2}),
            std::vector<int32_t>({kEntry, max, white, black}));
  // Example: two allowed and one blocked card on a 10000 terminal give {10000, 2, 1, 9997, 0},
  // remain being capacity minus every held entry, door-pass included.
  return {max, white, black, remain, charge};
}

// NewTestListCard's three answers.
struct Tested {
  int32_t status;
  std::string result;
  int32_t count;
  std::string data;
  // True when none of the three output buffers was written past its size.
  bool guards;
};

Tested Probe(const char* card) {
  // Text outputs start zeroed, and result gets "?" so a refused call that writes nothing leaves it
  // visible, as the status 24 cases expect.
  Guarded result(TARNVALE_TEXT_SIZE, 0), data(TARNVALE_TEXT_SIZE, 0);
  std::strcpy(result.text(), "?");
  // The count has no zero fill: its bytes stay kUntouched unless written, which is why callers
  // compare it only after status 0.
  Guarded count(4);
  Tested t{};
  t.status = NewTestListCard(card, result.text(), reinterpret_cast<int32_t*>(count.data()),
                             data.text());
  t.result = result.str();
  std::memcpy(&t.count, count.data(), 4);
  t.data = data.str();
  t.guards = result.GuardIntact() && data.GuardIntact() && count.GuardIntact();
  return t;
}

// One 356-byte entry written at the layout's offsets, by hand.
std::vector<uint8_t> Entry(int32_t kind, const std::string& card, const std::string& emp,
                           const std::string& name, int32_t week, const std::string& custom1,
                           const std::string& password, int32_t right) {
  // Unset bytes stay zero, so a text shorter than its field ends in zero padding while one at full
  // width has no terminator.
  std::vector<uint8_t> e(kEntry, 0);
  auto put = [&](size_t at, const std::string& text, size_t width) {
    std::memcpy(e.data() + at, text.data(), std::min(text.size(), width));
  };
  auto put32 = [&](size_t at, int32_t v) {
    // Writes the low byte first, little-endian whatever the host order, so negative values such as
    // -i keep all four bytes.
    for (int k = 0; k < 4; ++k) e[at + k] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k));
  };
  put32(0, kind);
  put(4, card, 20);
  put(24, emp, 16);
  put(40, name, 16);
  // The value 5 at offset 56 is the same for every entry; it is checked only as raw bytes when
  // read back.
  put32(56, 5);
  put32(60, week);
  // Its eight bits cover 08:00 to 12:00 half hour by half hour, which the text form shows as the
  // third byte pair, 0000ff000000.
  put32(64 + 4 * 2, 0xFF);  // bitmap byte 2: 08:00 to 12:00
  put(88, custom1, 32);
  put(184, std::string(32, 'z'), 32);  // free text 4 at full width
  put(216, password, 4);
  put32(220, right);
  return e;
}

// Reads every entry back through NewReadDeviceListCard, 16 at a time.
std::vector<std::vector<uint8_t>> ReadAll(int* calls = nullptr) {
  std::vector<std::vector<uint8_t>> got;
  // n starts at -1 only to enter the loop, which ends on the first call returning no entries:
  // forty entries take 16, 16, 8 and a closing 0, four calls.
  for (int32_t from = 0, n = -1; n != 0;) {
    Guarded block(kBatch);
    Guarded count(4);
    // Each call asks for 16 and the library overwrites the count with how many it returned.
    n = 16;
    std::memcpy(count.data(), &n, 4);
    EXPECT_EQ(NewReadDeviceListCard(kFormat, from, reinterpret_cast<int32_t*>(count.data()),
                                    block.data()),
              0);
    std::memcpy(&n, count.data(), 4);
    EXPECT_TRUE(block.GuardIntact() && count.GuardIntact());
    EXPECT_TRUE(n >= 0 && n <= 16) << n;
    // Entries are cut at kEntry strides; the block starts filled with kUntouched, so the zero
    // check below proves the library cleared the rest itself.
    for (int32_t k = 0; k < n; ++k) got.push_back(block.Slice(static_cast<size_t>(k) * kEntry, kEntry));
    // After the valid entries, zeros.
    EXPECT_EQ(block.Slice(static_cast<size_t>(n) * kEntry, static_cast<size_t>(16 - n) * kEntry),
              std::vector<uint8_t>(static_cast<size_t>(16 - n) * kEntry, 0));
    from += n;
    if (calls) ++*calls;
    // Stops a terminal that never answers 0 from looping forever.
    if (got.size() > 100000) break;
  }
  return got;
}

// Downloads `entries` in batches of 16.
void DownloadAll(const std::vector<std::vector<uint8_t>>& entries) {
  for (size_t at = 0; at < entries.size(); at += 16) {
    std::vector<uint8_t> batch(kBatch, 0);
    // The last batch is short: forty entries go as 16, 16 and 8, so the terminal runs the download
    // three times.
    size_t n = std::min<size_t>(16, entries.size() - at);
    for (size_t k = 0; k < n; ++k)
      std::copy(entries[at + k].begin(), entries[at + k].end(), batch.begin() + k * kEntry);
    // ASSERT here returns from this helper only; the batch offset in the message names the failing
    // batch.
    ASSERT_EQ(NewDownLoadNameList(static_cast<int32_t>(n), batch.data()), 0) << at;
  }
}

// Forty entries with every text at its field's full width.
std::vector<std::vector<uint8_t>> FortyEntries() {
  std::vector<std::vector<uint8_t>> entries;
  for (int i = 0; i < 40; ++i) {
    std::string card = std::to_string(100000 + i);
    // The card is padded with 'C' to its full 20 bytes, e.g. "100000" plus 14 'C'; the employee
    // number is padded to 16 with 'e'.
    card += std::string(20 - card.size(), 'C');
    std::string emp = "E" + std::to_string(i);
    emp += std::string(16 - emp.size(), 'e');
    // Each i divisible by 3 (0, 3, ..., 39) is blocked, giving 14 blocked and 26 allowed; entry 7
    // carries the CP936 name, week is i and right is -i.
    entries.push_back(Entry(i % 3 == 0 ? 0 : 1, card, emp, i == 7 ? kChineseName : "Name" + std::to_string(i),
                            i, std::string(32, static_cast<char>('a' + i % 26)), "9876", -i));
  }
  return entries;
}

class ListsTest : public test::LibraryHomeTest {};

TEST_F(ListsTest, AllowedAndBlockedCardsAreAddedReplacedDeletedAndCounted) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 1)), 0);
  EXPECT_EQ(Counts(), std::vector<int32_t>({10000, 0, 0, 10000, 0}));
  ASSERT_EQ(NewSetAllowedCard(kFormat, "1001", "E1", "Ann"), 0);
  ASSERT_EQ(NewSetAllowedCard(kFormat, "1002", "E2", "Ben"), 0);
  ASSERT_EQ(NewSetBlackCard(kFormat, "2001", "E3", "Cid"), 0);
  EXPECT_EQ(Counts(), std::vector<int32_t>({10000, 2, 1, 9997, 0}));
  // The same card again replaces its entry; in the other list, moves it.
  ASSERT_EQ(NewSetAllowedCard(kFormat, "1001", "E1", "Anna"), 0);
  // The text form reads kind, card, employee, name, the value at offset 56, week, the bitmap in
  // hex, four free texts, password and right; kind 1 is the allowed list.
  EXPECT_EQ(Probe("1001").data, "1,1001,E1,Anna,0,0,000000000000,,,,,,0");
  ASSERT_EQ(NewSetBlackCard(kFormat, "1002", "E2", "Ben"), 0);
  // 1002 moves from allowed to blocked: allowed 1, blocked 2, remain unchanged at 9997.
  EXPECT_EQ(Counts(), std::vector<int32_t>({10000, 1, 2, 9997, 0}));
  // A door-pass card, with its week and pass periods.
  ASSERT_EQ(NewSetAllowedCardEx(kFormat, 127, "08001330", "12001800", "3001", "E9", "Dan"), 0);
  // Week 127 and both pass periods are stored as bitmap bits, and the entry takes kind 2, the
  // door-pass list.
  EXPECT_EQ(Probe("3001").data, "2,3001,E9,Dan,0,127,0000fff80f00,,,,,,0");
  EXPECT_EQ(sim.Lists(0), (ListCounts{.capacity = 10000, .total = 4, .allowed = 1, .blocked = 2,
                                      .door_pass = 1}));
  EXPECT_EQ(Counts()[4], 1) << "the door-pass card among the other lists";
  // Deleting one card: by its card number or its employee number, in its list only.
  ASSERT_EQ(NewDeleteAllowedCard("2001"), 0);
  // The call answers 0 although nothing matched, and the counts stay as they were.
  EXPECT_EQ(Counts(), std::vector<int32_t>({10000, 1, 2, 9996, 1})) << "2001 is blocked, not allowed";
  ASSERT_EQ(NewDeleteAllowedCard("E1"), 0);
  ASSERT_EQ(NewDeleteBlackCard("2001"), 0);
  // E1 removed 1001 through its employee number; 1002 stays blocked and 3001 stays door-pass, so
  // remain is 9998.
  EXPECT_EQ(Counts(), std::vector<int32_t>({10000, 0, 1, 9998, 1}));
  // Deleting by employee number reaches the door-pass list too.
  ASSERT_EQ(NewDeleteAllCardByEmpID("E9"), 0);
  EXPECT_EQ(Probe("3001").result, "none");
  // Card numbers: 1 to 20 bytes, else 24; other texts beyond their fields: 12.
  EXPECT_EQ(NewSetAllowedCard(kFormat, "", "E", "N"), 24);
  EXPECT_EQ(NewSetAllowedCard(kFormat, std::string(21, '7').c_str(), "E", "N"), 24);
  EXPECT_EQ(NewSetAllowedCard(kFormat, "4001", std::string(17, 'e').c_str(), "N"), 12);
  EXPECT_EQ(NewDeleteBlackCard(""), 24);
  // Full widths are accepted: a 20-byte card, a 16-byte employee number and a 16-byte name with no
  // room for a terminator.
  EXPECT_EQ(NewSetAllowedCard(kFormat, std::string(20, '7').c_str(), std::string(16, 'e').c_str(),
                              kChineseName),
            0);
  EXPECT_EQ(Probe(std::string(20, '7').c_str()).data,
            "1," + std::string(20, '7') + "," + std::string(16, 'e') + "," + kChineseName +
                ",0,0,000000000000,,,,,,0");
}

TEST_F(ListsTest, DeleteAllFunctionsEmptyTheirLists) {
  Simulator sim({Terminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 2)), 0);
  struct Case {
    const char* what;
    int32_t (*run)();
    ListCounts left;
  } cases[] = {
      {"allowed", NewDeleteAllAllowedCard, {10000, 3, 0, 2, 1}},
      {"blocked", NewDeleteAllBlackCard, {10000, 3, 2, 0, 1}},
      {"all", NewDeleteAllCard, {10000, 0, 0, 0, 0}},
  };
  // ListCounts reads {capacity, total, allowed, blocked, door_pass}, so deleting the allowed list
  // leaves both blocked cards and the door-pass card.
  for (const auto& c : cases) {
    // Clearing first makes each case start from exactly the five cards below.
    ASSERT_EQ(NewDeleteAllCard(), 0);
    ASSERT_EQ(NewSetAllowedCard(kFormat, "1", "", ""), 0);
    ASSERT_EQ(NewSetAllowedCard(kFormat, "2", "", ""), 0);
    ASSERT_EQ(NewSetBlackCard(kFormat, "3", "", ""), 0);
    ASSERT_EQ(NewSetBlackCard(kFormat, "4", "", ""), 0);
    ASSERT_EQ(NewSetAllowedCardEx(kFormat, 1, "", "", "5", "", ""), 0);
    ASSERT_EQ(sim.Lists(0).total, 5) << c.what;
    ASSERT_EQ(c.run(), 0) << c.what;
    EXPECT_EQ(sim.Lists(0), c.left) << c.what;
  }
}

TEST_F(ListsTest, CapacityBoundsEveryListTogether) {
  std::string error;
  // A capacity of 3 comes from the text form, which rejects a negative capacity.
  auto config = itarnvale::sim::ParseTerminal("id=5,tcp=127.0.0.1:0,listcapacity=3", &error);
  ASSERT_TRUE(config) << error;
  EXPECT_FALSE(itarnvale::sim::ParseTerminal("id=5,tcp=127.0.0.1:0,listcapacity=-1", &error));
  Simulator sim({*config});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 1)), 0);
  ASSERT_EQ(NewSetAllowedCard(kFormat, "1", "", ""), 0);
  ASSERT_EQ(NewSetBlackCard(kFormat, "2", "", ""), 0);
  // The door-pass card takes the third place: one capacity serves all three lists.
  ASSERT_EQ(NewSetAllowedCardEx(kFormat, 0, "", "", "3", "", ""), 0);
  EXPECT_EQ(NewSetAllowedCard(kFormat, "4", "", ""), 12) << "full";
  // A list download that would exceed capacity answers 12 as well.
  EXPECT_EQ(NewDownLoadCardList(kFormat, 1, 0, "", "", "5\r\n", "", ""), 12);
  EXPECT_EQ(Probe("4").result, "none");
  // remain is 0 with three cards held on a capacity of 3.
  EXPECT_EQ(Counts(), std::vector<int32_t>({3, 1, 1, 0, 1}));
  EXPECT_EQ(NewSetBlackCard(kFormat, "1", "", "replaced"), 0) << "a held card needs no room";
  // The capacity never drops below what is held; the answer is what holds now.
  struct Case {
    int32_t asked;
    int32_t status;
    int32_t answered;
  } cases[] = {{2, 0, 3}, {6, 0, 6}, {-1, 12, -1}, {1000001, 12, 1000001}};
  // Asking 2 with 3 held answers 3 with status 0; 6 is taken as asked; -1 and 1000001 answer 12
  // and leave max as asked, so the capacity stays 6 below.
  for (const auto& c : cases) {
    int32_t max = c.asked;
    EXPECT_EQ(NewSetListCardMaxCount(&max), c.status) << c.asked;
    EXPECT_EQ(max, c.answered) << c.asked;
  }
  // Three new cards with room for three more; then one over: none of that batch.
  ASSERT_EQ(NewDownLoadCardList(kFormat, 1, 0, "", "", "4\r\n5\r\n6\r\n", "", ""), 0);
  // 6 is already held and 7 would be a seventh card on a capacity of six, so the whole batch is
  // refused.
  EXPECT_EQ(NewDownLoadCardList(kFormat, 1, 0, "", "", "6\r\n7\r\n", "", ""), 12);
  EXPECT_EQ(Probe("6").result, "allowed");
  EXPECT_EQ(Probe("7").result, "none");
  int32_t len = -1, start = -1, max = -1, white = -1, black = -1;
  ASSERT_EQ(NewReadListCardSaveParam(&len, &start, &max, &white, &black), 0);
  // Allowed 3 are cards 4, 5 and 6; blocked 2 are cards 1 and 2.
  EXPECT_EQ(std::vector<int32_t>({len, start, max, white, black}),
            std::vector<int32_t>({kEntry, 0, 6, 3, 2}));
  ControlChannel control(sim, "127.0.0.1:0");
  // The control channel reports the same counts by terminal id and names an id it does not have.
  EXPECT_EQ(control.Execute("lists 5"), "ok capacity=6 total=6 allowed=3 blocked=2 door-pass=1");
  EXPECT_EQ(control.Execute("lists 6"), "error no terminal 6");
}

TEST_F(ListsTest, TestListCardTellsWhichListHoldsTheCard) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 1)), 0);
  ASSERT_EQ(NewSetAllowedCard(kFormat, "1001", "E1", "Ann"), 0);
  ASSERT_EQ(NewSetBlackCard(kFormat, "2001", "E2", "Ben"), 0);
  // Week 62 with 0000 to 2400 sets every bit of the six-byte bitmap, shown as ffffffffffff.
  ASSERT_EQ(NewSetAllowedCardEx(kFormat, 62, "0000", "2400", "3001", "E3", "Cid"), 0);
  // Kind 7 is a list none of the Set functions reach; TestListCard reports it as "list 7".
  ASSERT_EQ(DownLoadNameListByString(GetDevHandle(), 1, "7,4001,E4,Dee,4,1,,c1,,,c4,pw,3"), 0);
  struct Case {
    const char* card;
    Tested want;
  } cases[] = {
      {"1001", {0, "allowed", 1, "1,1001,E1,Ann,0,0,000000000000,,,,,,0", true}},
      {"2001", {0, "blocked", 1, "0,2001,E2,Ben,0,0,000000000000,,,,,,0", true}},
      {"3001", {0, "door-pass", 1, "2,3001,E3,Cid,0,62,ffffffffffff,,,,,,0", true}},
      {"4001", {0, "list 7", 1, "7,4001,E4,Dee,4,1,000000000000,c1,,,c4,pw,3", true}},
      {"E1", {0, "none", 0, "", true}},  // an employee number is no card number
      {"9999", {0, "none", 0, "", true}},
      {"", {24, "?", 0, "", true}},
      {"123456789012345678901", {24, "?", 0, "", true}},
  };
  for (const auto& c : cases) {
    Tested got = Probe(c.card);
    EXPECT_EQ(got.status, c.want.status) << c.card;
    EXPECT_EQ(got.result, c.want.result) << c.card;
    // The count is compared only on success, since a refused call may leave its bytes at the fill.
    if (got.status == 0) {
      EXPECT_EQ(got.count, c.want.count) << c.card;
    }
    EXPECT_EQ(got.data, c.want.data) << c.card;
    EXPECT_TRUE(got.guards) << c.card;
  }
}

TEST_F(ListsTest, CardListTextsAreReadStrictlyAndAllOrNothing) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 1)), 0);
  struct Case {
    const char* what;
    int32_t kind;
    const char *cards, *emps, *names;
    int32_t status;
    int64_t stored;
  } cases[] = {
      {"CR LF lines", 1, "11\r\n12\r\n13\r\n", "a\r\nb\r\nc\r\n", "x\r\ny\r\nz\r\n", 0, 3},
      {"LF and CR, last line unbroken", 0, "11\n12\r13", "a\nb\rc", "x\ny\rz", 0, 3},
      {"no employee numbers at all", 1, "11\r\n12\r\n", "", "x\r\ny\r\n", 0, 2},
      {"nothing", 1, "", "", "", 0, 0},
      {"an employee list one line short", 1, "11\r\n12\r\n", "a\r\n", "", 12, 0},
      {"a name list one line long", 1, "11\r\n", "", "x\r\ny\r\n", 12, 0},
      {"an empty card line", 1, "11\r\n\r\n13\r\n", "", "", 24, 0},
      {"a card of 21 digits", 1, "11\r\n123456789012345678901\r\n", "", "", 24, 0},
      {"a name of 17 bytes", 1, "11\r\n", "", "12345678901234567\r\n", 12, 0},
      {"list kind 16", 16, "11\r\n", "", "", 12, 0},
  };
  // An empty employee or name list means no values at all, but a non-empty one needs exactly one
  // line per card; a bad card answers 24, every other fault 12.
  for (const auto& c : cases) {
    ASSERT_EQ(NewDeleteAllCard(), 0);
    // Kind, week 3 and the 08:00 to 12:00 period apply to every card of one call.
    EXPECT_EQ(NewDownLoadCardList(kFormat, c.kind, 3, "0800", "1200", c.cards, c.emps, c.names),
              c.status)
        << c.what;
    // A failing case stores nothing, even where its earlier lines were valid.
    EXPECT_EQ(sim.Lists(0).total, c.stored) << c.what;
  }
  ASSERT_EQ(NewDeleteAllCard(), 0);
  ASSERT_EQ(NewDownLoadCardList(kFormat, 1, 3, "0800", "1200", "11\r\n12\r\n", "a\r\nb\r\n",
                                "x\r\ny\r\n"),
            0);
  // Card 12 takes the second line of each list, employee b and name y, with week 3 and the 08:00
  // to 12:00 bits in byte 2.
  EXPECT_EQ(Probe("12").data, "1,12,b,y,0,3,0000ff000000,,,,,,0");
  // A pass period that is no whole or half hour: no periods, the cards are kept.
  ASSERT_EQ(NewDownLoadCardList(kFormat, 1, 3, "0815", "1200", "13", "", ""), 0);
  EXPECT_EQ(Probe("13").data, "1,13,,,0,3,000000000000,,,,,,0");
  // With free texts.
  ASSERT_EQ(NewDownLoadCardListOfCustom(kFormat, 0, 9, "", "", "21\r\n22\r\n", "a\r\nb\r\n", "",
                                        "f1\r\ng1\r\n", "", "", std::string(32, 'q').c_str()),
            12)
      << "a fourth free-text list of one line for two cards";
  // Two lines in the fourth free-text list now match the two cards, the first at its full 32
  // bytes.
  ASSERT_EQ(NewDownLoadCardListOfCustom(kFormat, 0, 9, "", "", "21\r\n22\r\n", "a\r\nb\r\n", "",
                                        "f1\r\ng1\r\n", "", "", (std::string(32, 'q') + "\r\nr").c_str()),
            0);
  EXPECT_EQ(Probe("21").data, "0,21,a,,0,9,000000000000,f1,,," + std::string(32, 'q') + ",,0");
  EXPECT_EQ(Probe("22").data, "0,22,b,,0,9,000000000000,g1,,,r,,0");
}

TEST_F(ListsTest, NameListDownloadedInBatchesReadsBackUnchanged) {
  Simulator sim({Terminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 2)), 0);
  const auto entries = FortyEntries();
  DownloadAll(entries);
  EXPECT_EQ(sim.Executed(0, fn::kNewDownLoadNameList), 3u);
  int calls = 0;
  EXPECT_EQ(ReadAll(&calls), entries);
  EXPECT_EQ(calls, 4) << "16 + 16 + 8, then nothing";
  // 26 allowed and 14 blocked from the i % 3 rule; remain is 10000 - 40.
  EXPECT_EQ(Counts(), std::vector<int32_t>({10000, 26, 14, 9960, 0}));
  // The CP936 name went through byte for byte, at its full width.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ReadAll()[7].data()) + 40, 16), kChineseName);

  // The text form: every entry a line; loaded back into an empty terminal
  // it gives the same entries.
  Guarded text(TARNVALE_LONG_TEXT_SIZE);
  Guarded count(4);
  ASSERT_EQ(ReadDeviceNameListByString(GetDevHandle(), 0, reinterpret_cast<int32_t*>(count.data()),
                                       text.text()),
            0);
  int32_t lines = 0;
  std::memcpy(&lines, count.data(), 4);
  EXPECT_EQ(lines, 40);
  EXPECT_TRUE(text.GuardIntact() && count.GuardIntact());
  const std::string all = text.str();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 40);
  EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
  // Starting at entry 38 gives the last two lines, which must equal the tail of the full text.
  ASSERT_EQ(ReadDeviceNameListByString(GetDevHandle(), 38, &lines, text.text()), 0);
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(all.substr(all.size() - text.str().size()), text.str());
  // Starting at the end answers zero lines and an empty text, not an error.
  ASSERT_EQ(ReadDeviceNameListByString(GetDevHandle(), 40, &lines, text.text()), 0);
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(text.str(), "");
  ASSERT_EQ(NewDeleteAllCard(), 0);
  // The line count must match the text exactly; a mismatch stores nothing.
  EXPECT_EQ(DownLoadNameListByString(GetDevHandle(), 39, all.c_str()), 12) << "40 lines, not 39";
  EXPECT_EQ(sim.Lists(0).total, 0);
  ASSERT_EQ(DownLoadNameListByString(GetDevHandle(), 40, all.c_str()), 0);
  EXPECT_EQ(ReadAll(), entries);

  // Reading past the end, asking for nothing, and asking wrongly.
  Guarded block(kBatch);
  int32_t n = 16;
  // Starting past the last entry succeeds with n set to 0.
  ASSERT_EQ(NewReadDeviceListCard(kFormat, 40, &n, block.data()), 0);
  EXPECT_EQ(n, 0);
  n = 0;
  ASSERT_EQ(NewReadDeviceListCard(kFormat, 0, &n, block.data()), 0);
  EXPECT_EQ(n, 0);
  // A negative start, more than 16 entries and a negative count each answer 12 and leave n as
  // asked.
  for (auto [from, want] : {std::pair{-1, 16}, std::pair{0, 17}, std::pair{0, -1}}) {
    n = want;
    EXPECT_EQ(NewReadDeviceListCard(kFormat, from, &n, block.data()), 12) << from << " " << want;
    EXPECT_EQ(n, want);
  }
  EXPECT_TRUE(block.GuardIntact());
  // A batch with a bad entry stores none of it.
  std::vector<uint8_t> batch(kBatch, 0);
  auto good = Entry(1, "5001", "", "", 0, "", "", 0);
  std::copy(good.begin(), good.end(), batch.begin());
  // The second entry is still all zeros, so the batch is refused and the valid first entry is not
  // stored either.
  EXPECT_EQ(NewDownLoadNameList(2, batch.data()), 24) << "the second entry has no card number";
  // Gives the second entry card "6", then sets the low byte of its kind to 16.
  batch[kEntry + 4] = '6';
  batch[kEntry] = 16;
  EXPECT_EQ(NewDownLoadNameList(2, batch.data()), 12) << "list kind 16";
  // More than 16 entries in one batch is refused.
  EXPECT_EQ(NewDownLoadNameList(17, batch.data()), 12);
  // None of the three refusals touched the forty reloaded entries.
  EXPECT_EQ(sim.Lists(0).total, 40);
}

TEST_F(ListsTest, FormatsComeBackFromTheirReads) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 1)), 0);
  Guarded text(TARNVALE_TEXT_SIZE);
  int32_t len = -1;
  ASSERT_EQ(NewReadListCardSaveFormat(&len, text.text()), 0);
  EXPECT_EQ(len, kEntry);
  EXPECT_EQ(text.str(), "") << "never set";
  // Only the first 13 bytes are kept: CardNo,Emp_No.
  ASSERT_EQ(NewSetListCardSaveForamt("CardNo,Emp_No,Emp_Name", 13), 0);
  ASSERT_EQ(NewReadListCardSaveFormat(&len, text.text()), 0);
  EXPECT_EQ(text.str(), "CardNo,Emp_No");
  EXPECT_EQ(NewSetListCardSaveForamt("x", -1), 12);
  // The extended format takes CP936 bytes and reads back byte for byte; its entry length is still
  // kEntry.
  ASSERT_EQ(NewSetNameListFormatEx("ListType,CardNo,\xD0\xD5\xC3\xFB"), 0);
  ASSERT_EQ(NewReadNameListFormatEx(&len, text.text()), 0);
  EXPECT_EQ(len, kEntry);
  EXPECT_EQ(text.str(), "ListType,CardNo,\xD0\xD5\xC3\xFB");
  EXPECT_TRUE(text.GuardIntact());
}

TEST_F(ListsTest, DeleteNameListAnswersOneOrZero) {
  Simulator sim({Terminal(5, ChannelKind::kTcp)});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 1)), 0);
  // Two allowed (kind 1) and two blocked (kind 0) entries, each line giving only kind, card and
  // employee number.
  ASSERT_EQ(DownLoadNameListByString(GetDevHandle(), 4, "1,11,E1\r\n1,12,E2\r\n0,21,E3\r\n0,22,E4\r\n"), 0);
  struct Case {
    int32_t kind, all;
    const char* card;
    int32_t answer;
    int64_t left;
  } cases[] = {
      {1, 0, "11", 1, 3},   // by card number
      {1, 0, "11", 0, 3},   // gone already
      {0, 0, "12", 0, 3},   // 12 is allowed, not blocked
      {0, 0, "E3", 1, 2},   // by employee number
      {1, 0, "", 0, 2},     // no card text
      {16, 1, "", 0, 2},    // no such list kind
      {0, 1, "", 1, 1},     // the whole blocked list
      {0, 1, "", 1, 1},     // an empty list emptied again
      {1, 1, "ignored", 1, 0},
  };
  // Answers 1 for a card deletion that matched or any whole-list deletion of a known kind, even of
  // an empty list; 0 for no match, an empty card or an unknown kind.
  for (const auto& c : cases) {
    EXPECT_EQ(DeleteNameList(GetDevHandle(), c.kind, c.all, c.card), c.answer)
        << c.kind << " " << c.all << " " << c.card;
    EXPECT_EQ(sim.Lists(0).total, c.left) << c.kind << " " << c.all << " " << c.card;
  }
}

// A name-list batch is stored once: when its UDP reply is lost, the library's
// retry carries the same sequence number and is answered from the terminal's
// memory of its last reply.
TEST_F(ListsTest, LostReplyDuringADownloadStoresTheBatchOnce) {
  Simulator sim({Terminal(5, ChannelKind::kUdp)});
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 2)), 0);
  const auto entries = FortyEntries();
  for (size_t round = 0; round < 3; ++round) {
    // Drops the next reply from terminal 0, so the first send of each batch goes unanswered and
    // the library sends it again.
    sim.DropReplies(0, 1);
    std::vector<uint8_t> batch(kBatch, 0);
    const size_t n = std::min<size_t>(16, entries.size() - round * 16);
    for (size_t k = 0; k < n; ++k)
      std::copy(entries[round * 16 + k].begin(), entries[round * 16 + k].end(), batch.begin() + k * kEntry);
    ASSERT_EQ(NewDownLoadNameList(static_cast<int32_t>(n), batch.data()), 0) << round;
  }
  // Each batch arrived twice but ran once: six received, three executed.
  EXPECT_EQ(sim.Executed(0, fn::kNewDownLoadNameList), 3u);
  EXPECT_EQ(sim.Received(0, fn::kNewDownLoadNameList), 6u);
  // The stored entries are exactly the forty, in order.
  EXPECT_EQ(ReadAll(), entries);
}

TEST_F(ListsTest, ListsAndFormatsSurviveARestartWithState) {
  // The state file lives in the test's home directory and is read by each Simulator built with it.
  const std::string state = (home_ / "lists.state").string();
  // Capacity 50 leaves room for the forty entries and the door-pass card.
  const TerminalConfig c = Terminal(5, ChannelKind::kTcp, 50);
  const auto entries = FortyEntries();
  {
    Simulator sim({c}, state);
    ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 1)), 0);
    DownloadAll(entries);
    ASSERT_EQ(NewSetAllowedCardEx(kFormat, 5, "0800", "0900", "7001", "E7", kChineseName), 0);
    // 45 is accepted since only 41 entries are held.
    int32_t max = 45;
    ASSERT_EQ(NewSetListCardMaxCount(&max), 0);
    ASSERT_EQ(NewSetNameListFormatEx("Fmt,1"), 0);
    ASSERT_EQ(NewSetListCardSaveForamt("Fmt,2", 5), 0);
    // Closing inside the block ends the connection before this simulator goes; the next one
    // rebuilds lists and formats from the state file alone.
    CloseDevice();
  }
  Simulator sim({c}, state);
  EXPECT_EQ(sim.Lists(0), (ListCounts{.capacity = 45, .total = 41, .allowed = 26, .blocked = 14,
                                      .door_pass = 1}));
  ASSERT_EQ(ConnectDevice(test::BlockFor(sim, 0, 5, 1)), 0);
  auto got = ReadAll();
  ASSERT_EQ(got.size(), 41u);
  // The door-pass card was added after the forty and reads back last; dropping it leaves the
  // downloaded entries.
  got.pop_back();
  EXPECT_EQ(got, entries);
  // Week 5 and 08:00 to 09:00, two half-hour bits in byte 2: 000003000000.
  EXPECT_EQ(Probe("7001").data, std::string("2,7001,E7,") + kChineseName + ",0,5,000003000000,,,,,,0");
  Guarded text(TARNVALE_TEXT_SIZE);
  int32_t len = 0;
  ASSERT_EQ(NewReadNameListFormatEx(&len, text.text()), 0);
  EXPECT_EQ(text.str(), "Fmt,1");
  ASSERT_EQ(NewReadListCardSaveFormat(&len, text.text()), 0);
  EXPECT_EQ(text.str(), "Fmt,2");
  CloseDevice();
  // A line that cannot be read refuses the whole file.
  home_.Write("lists.state", "lists 5 capacity=10\nlistentry 5 01000000\n");
  EXPECT_THROW(Simulator({c}, state), std::runtime_error) << "an entry without a card number";
}

}  // namespace
