/*
 * Keeps a terminal's name-list entries and answers the device protocol's list functions on them.
 * Execute dispatches each function code to one of four groups. The format texts are read from and
 * written to the caller's generic store. Counts come from Counts. Every add or download builds a
 * batch and hands it to Put. Reads encode entries as fixed-size binary blocks or as
 * comma-separated text lines. Deletes go through Remove. Put and Load both keep card numbers
 * unique within entries_. Save and Load turn entries into state-file lines through the binary
 * entry encoding, with trailing zero bytes trimmed on save and restored on load.
 */
#include "ListStore.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <ostream>

#include "NameListLine.h"
#include "Status.h"

namespace itarnvale::sim {

using sdk::Value;
using sdk::Values;
namespace fn = sdk::fn;
namespace status = sdk::status;
namespace L = namelist_layout;

namespace {

// Terminal-side statuses of the list functions besides 0, 11 and 12.
constexpr int32_t kNothingFound = 10;  // DeleteNameList: no entry matched
constexpr int32_t kBadCard = 24;       // a card number that is empty or too long

// The two format texts live in the terminal's generic store under these keys.
constexpr std::string_view kListCardFormatKey = "ListCardSaveFormat";
// These texts live in the map passed to Execute, not in this object, so Save never writes them.
constexpr std::string_view kNameListFormatKey = "NameListFormat";

using Store = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// Takes the bytes exactly as they are, so a zero byte stays inside the string.
std::string Text(const Value& v) { return std::string(v.bytes.begin(), v.bytes.end()); }

Value TextValue(std::string_view s) { return Value{.bytes = std::vector<uint8_t>(s.begin(), s.end())}; }

// A card number is valid at 1 to kCardNo.width bytes. The same check guards adding, deleting,
// testing and loading.
bool CardOk(std::string_view card) { return !card.empty() && card.size() <= L::kCardNo.width; }

bool FitsField(std::string_view text, TextField f) { return text.size() <= f.width; }

// The lines of a list text: breaks are CR, LF and CR LF; a last line without
// a break counts, nothing follows a last break.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // CR LF is taken as one break, but LF CR is two breaks, so "a\n\rb" yields an empty line
    // between "a" and "b".
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

bool ParseNumber(std::string_view s, int32_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  // The whole text must be the number: the empty text, trailing characters and out-of-range values
  // all fail. from_chars allows a leading '-' but not '+' or spaces.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Accepts both cases, so Load also reads upper-case hex even though ToHex writes only lower case.
int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1;
}

bool ParseHex(std::string_view hex, uint8_t* out, size_t n) {
  // The text must be exactly 2n digits; for n = 3 that is 6 digits.
  if (hex.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The text form of an entry: its fields separated by commas,
//   ListType,CardNo,Emp_No,Emp_Name,Dev_ID,Week,TimeBits,Custom1,Custom2,Custom3,Custom4,Password,Right
// TimeBits being the six bitmap bytes as 12 hexadecimal digits, byte 0 first.
std::string EntryLine(const NameListFields& e) {
  // The custom fields follow TimeBits in the order of e.custom, so the column order matches the
  // layout listed above.
  std::string line = std::to_string(e.list_type) + "," + e.card_no + "," + e.emp_no + "," +
                     e.emp_name + "," + std::to_string(e.dev_id) + "," + std::to_string(e.week) + "," +
                     ToHex(e.time_bits.data(), e.time_bits.size());
  for (const std::string& c : e.custom) line += "," + c;
  return line + "," + e.password + "," + std::to_string(e.right);
}

// Ties this store's kind range to the line parser's, so the kind checks here and in
// ParseNameListLine accept the same kinds.
static_assert(ListStore::kKinds == kNameListKinds);

// Reads one line of the text form (core/NameListLine.h, the parser the
// library's LineToNameList uses too). Returns the status.
int32_t ParseEntryLine(std::string_view line, NameListFields* e) {
  switch (ParseNameListLine(line, e)) {
    case NameListLineError::kNone: return status::kOK;
    case NameListLineError::kBadCard: return kBadCard;
    case NameListLineError::kBadField: break;
  }
  // kBadField, and any parser result the switch does not list, both become kBadArgument.
  return status::kBadArgument;
}

// Entries from parallel line lists: line i of every list belongs to card i.
// A list that is empty text gives every entry an empty field; any other list
// has as many lines as the card list. `texts` are the card, employee number,
// name and up to four free-text lists. Returns the status.
int32_t ParallelEntries(const NameListFields& common, const std::vector<std::string_view>& texts,
                        std::vector<NameListFields>* out) {
  // texts must hold at least the card list. Its lines decide how many entries come out.
  const std::vector<std::string_view> cards = Lines(texts[0]);
  std::vector<std::vector<std::string_view>> lists;
  for (size_t k = 1; k < texts.size(); ++k) {
    lists.push_back(Lines(texts[k]));
    // An empty text gives no lines and is exempt from the count check. For example, 3 cards with a
    // name list "a\nb" returns kBadArgument.
    if (!texts[k].empty() && lists.back().size() != cards.size()) return status::kBadArgument;
  }
  const TextField fields[] = {L::kEmpNo, L::kEmpName, L::kCustom[0], L::kCustom[1],
                              L::kCustom[2], L::kCustom[3]};
  for (size_t i = 0; i < cards.size(); ++i) {
    NameListFields e = common;
    // On a failure, *out may already hold the earlier entries. Execute drops the batch on any
    // non-OK status, so nothing is stored.
    if (!CardOk(cards[i])) return kBadCard;
    e.card_no = cards[i];
    for (size_t k = 0; k < lists.size(); ++k) {
      // When the list's text was empty, every entry gets an empty field.
      std::string_view v = lists[k].empty() ? std::string_view() : lists[k][i];
      if (!FitsField(v, fields[k])) return status::kBadArgument;
      (k == 0 ? e.emp_no : k == 1 ? e.emp_name : e.custom[k - 2]) = v;
    }
    out->push_back(std::move(e));
  }
  return status::kOK;
}

std::string Format(const Store& store, std::string_view key) {
  auto it = store.find(key);
  // A key never set reads as empty text.
  return it == store.end() ? std::string() : std::string(it->second.begin(), it->second.end());
}

}  // namespace

// ---------------------------------------------------------------------------

ListCounts ListStore::Counts() const {
  ListCounts c{.capacity = capacity_, .total = static_cast<int64_t>(entries_.size())};
  for (const NameListFields& e : entries_) {
    if (e.list_type == kAllowed) ++c.allowed;
    else if (e.list_type == kBlocked) ++c.blocked;
    else if (e.list_type == kDoorPass) ++c.door_pass;
  }
  return c;
}

bool ListStore::Serves(uint16_t code) {
  // Takes every code inside each range. A code in range that Execute has no case for is answered
  // with kNotSupported.
  return (code >= fn::kNewReadListCardSaveFormat && code <= fn::kNewDeleteAllCardByEmpID) ||
         (code >= fn::kNewReadNameListFormatEx && code <= fn::kReadDeviceNameListCount);
}

// A linear search returning the first match, which is the only match because Put and Load never
// let two entries share a card.
NameListFields* ListStore::Find(std::string_view card) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const NameListFields& e) { return e.card_no == card; });
  return it == entries_.end() ? nullptr : &*it;
}

// Checks the whole batch first and changes nothing until every entry passes and the new cards fit.
// For example, capacity 10, 9 held, and a batch of A (held), B, B: fresh = {B}, and 9 + 1 fits. A
// is replaced, B is appended, and the second B replaces the first, so the last entry for a card
// wins.
int32_t ListStore::Put(const std::vector<NameListFields>& batch, bool* changed) {
  // Counted before any check, so refused batches count too.
  entries_received_ += static_cast<int64_t>(batch.size());
  std::vector<std::string_view> fresh;
  for (const NameListFields& e : batch) {
    // One bad entry anywhere refuses the whole batch.
    if (e.list_type < 0 || e.list_type >= kKinds) return status::kBadArgument;
    if (!CardOk(e.card_no)) return kBadCard;
    if (Find(e.card_no) == nullptr && std::find(fresh.begin(), fresh.end(), e.card_no) == fresh.end())
      fresh.push_back(e.card_no);
  }
  // Only cards not held already count against the capacity; replacements take no room.
  if (entries_.size() + fresh.size() > static_cast<size_t>(capacity_)) return status::kBadArgument;
  for (const NameListFields& e : batch) {
    if (NameListFields* held = Find(e.card_no)) *held = e;
    else entries_.push_back(e);
  }
  *changed = *changed || !batch.empty();
  return status::kOK;
}

template <typename Pick>
size_t ListStore::Remove(int32_t kind, Pick pick) {
  // erase_if keeps the surviving entries in their original order.
  return std::erase_if(entries_, [&](const NameListFields& e) {
    return (kind < 0 || e.list_type == kind) && pick(e);
  });
}

int32_t ListStore::Execute(uint16_t code, const Values& in, Store& store, Values* out,
                           bool* changed) {
  out->clear();
  // Taken before the switch, so these counts describe the state as it was before this call; only
  // the read-only cases use them.
  const ListCounts counts = Counts();
  auto everything = [](const NameListFields&) { return true; };
  // Deleting by a card text takes the entries whose card number or employee
  // number is that text.
  auto deleting = [&](int32_t kind, const Value& text) {
    const std::string t = Text(text);
    if (!CardOk(t)) return kBadCard;
    *changed = Remove(kind, [&](const NameListFields& e) {
                 return e.card_no == t || e.emp_no == t;
               }) > 0;
    return status::kOK;
  };
  switch (code) {
    // Formats and counts.
    case fn::kNewReadListCardSaveFormat:
      *out = {Value{.i = kEntryLength}, TextValue(Format(store, kListCardFormatKey))};
      return status::kOK;
    case fn::kNewSetListCardSaveForamt: {
      // The text, then how much of it to keep.
      if (in[1].i < 0) return status::kBadArgument;
      std::vector<uint8_t> text = in[0].bytes;
      // Keeps at most in[1] bytes. For example, a 10-byte text with 4 keeps the first 4 bytes, and
      // with 20 keeps all 10.
      text.resize(std::min(text.size(), static_cast<size_t>(in[1].i)));
      store[std::string(kListCardFormatKey)] = std::move(text);
      *changed = true;
      return status::kOK;
    }
    case fn::kNewReadNameListFormatEx:
      *out = {Value{.i = kEntryLength}, TextValue(Format(store, kNameListFormatKey))};
      return status::kOK;
    case fn::kNewSetNameListFormatEx:
      // Stored whole, with no length limit.
      store[std::string(kNameListFormatKey)] = in[0].bytes;
      *changed = true;
      return status::kOK;
    case fn::kNewSetListCardMaxCount: {
      // Never below what is held: the answer is the capacity now in force.
      if (in[0].i < 0 || in[0].i > kMaxCapacity) return status::kBadArgument;
      // For example, with 120 entries held, asking for 100 sets the capacity to 120 and replies
      // 120. *changed is set only when the capacity moves.
      const auto wanted = std::max<int64_t>(in[0].i, static_cast<int64_t>(entries_.size()));
      *changed = wanted != capacity_;
      capacity_ = static_cast<int32_t>(wanted);
      *out = {Value{.i = capacity_}};
      return status::kOK;
    }
    case fn::kNewReadListCardSaveParam:
      // ListCardLen, StartAddr (the list area starts at 0), MaxCount, allowed, blocked.
      *out = {Value{.i = kEntryLength}, Value{.i = 0}, Value{.i = capacity_},
              Value{.i = counts.allowed}, Value{.i = counts.blocked}};
      return status::kOK;
    case fn::kReadListCardCount:
      *out = {Value{.i = kEntryLength}, Value{.i = capacity_}, Value{.i = counts.allowed},
              Value{.i = counts.blocked}};
      return status::kOK;
    case fn::kReadDeviceNameListCount:
      // NameListLen, MaxTotal, White, Black, Remain, Charge (every other list).
      *out = {Value{.i = kEntryLength}, Value{.i = capacity_}, Value{.i = counts.allowed},
              Value{.i = counts.blocked}, Value{.i = capacity_ - counts.total},
              Value{.i = counts.total - counts.allowed - counts.blocked}};
      return status::kOK;
    case fn::kNewTestListCard: {
      // Card in; out: which list holds it, how many entries (1 or 0), and
      // the entry in the text form.
      const std::string card = Text(in[0]);
      if (!CardOk(card)) return kBadCard;
      const NameListFields* e = Find(card);
      // Kinds other than the three named ones are reported by number, such as "list 7".
      const std::string kind = e == nullptr                  ? "none"
                               : e->list_type == kAllowed  ? "allowed"
                               : e->list_type == kBlocked  ? "blocked"
                               : e->list_type == kDoorPass ? "door-pass"
                                                           : "list " + std::to_string(e->list_type);
      *out = {TextValue(kind), Value{.i = e == nullptr ? 0 : 1},
              TextValue(e == nullptr ? std::string() : EntryLine(*e))};
      return status::kOK;
    }

    // Adding.
    case fn::kNewSetAllowedCard:
    case fn::kNewSetBlackCard: {
      // in[0] is not read by either function.
      NameListFields e{.list_type = code == fn::kNewSetAllowedCard ? kAllowed : kBlocked,
                       .card_no = Text(in[1]), .emp_no = Text(in[2]), .emp_name = Text(in[3])};
      if (!CardOk(e.card_no)) return kBadCard;
      if (!FitsField(e.emp_no, L::kEmpNo) || !FitsField(e.emp_name, L::kEmpName))
        return status::kBadArgument;
      return Put({e}, changed);
    }
    case fn::kNewSetAllowedCardEx: {
      // Format, WeekPass, BeginPass, EndPass, Card, Emp_ID, Emp_Name.
      NameListFields e{.list_type = kDoorPass, .card_no = Text(in[4]), .emp_no = Text(in[5]),
                       .emp_name = Text(in[6]), .week = static_cast<int32_t>(in[1].i),
                       .time_bits = TimeBitmapOf(Text(in[2]), Text(in[3]))};
      if (!CardOk(e.card_no)) return kBadCard;
      if (!FitsField(e.emp_no, L::kEmpNo) || !FitsField(e.emp_name, L::kEmpName))
        return status::kBadArgument;
      return Put({e}, changed);
    }
    case fn::kNewDownLoadCardList:
    case fn::kNewDownLoadCardListOfCustom: {
      // Format, list kind, week, begin and end texts, then the line lists.
      if (in[1].i < 0 || in[1].i >= kKinds) return status::kBadArgument;
      const NameListFields common{.list_type = static_cast<int32_t>(in[1].i),
                                  .week = static_cast<int32_t>(in[2].i),
                                  .time_bits = TimeBitmapOf(Text(in[3]), Text(in[4]))};
      std::vector<std::string_view> texts;
      for (size_t k = 5; k < in.size(); ++k)
        texts.emplace_back(reinterpret_cast<const char*>(in[k].bytes.data()), in[k].bytes.size());
      std::vector<NameListFields> batch;
      if (int32_t st = ParallelEntries(common, texts, &batch); st != status::kOK) return st;
      return Put(batch, changed);
    }
    case fn::kNewDownLoadNameList: {
      // Each entry is the k-th kSize-byte slice of in[1], decoded without a check of its own; Put
      // then checks its kind and card.
      if (in[0].i < 0 || in[0].i > static_cast<int64_t>(L::kBatchEntries))
        return status::kBadArgument;
      std::vector<NameListFields> batch;
      for (int64_t k = 0; k < in[0].i; ++k)
        batch.push_back(DecodeNameListEntry(
            ConstBytes(in[1].bytes).subspan(static_cast<size_t>(k) * L::kSize, L::kSize)));
      return Put(batch, changed);
    }
    case fn::kDownLoadNameListByString: {
      // The count, then one entry a line in the text form.
      const std::string text = Text(in[1]);
      const std::vector<std::string_view> lines = Lines(text);
      // The count must equal the line count. For example, a count of 3 with "a\nb\n" (two lines)
      // is refused. A count of 0 with empty text puts an empty batch and leaves *changed
      // untouched.
      if (in[0].i != static_cast<int64_t>(lines.size())) return status::kBadArgument;
      std::vector<NameListFields> batch(lines.size());
      for (size_t k = 0; k < lines.size(); ++k)
        if (int32_t st = ParseEntryLine(lines[k], &batch[k]); st != status::kOK) return st;
      return Put(batch, changed);
    }

    // Reading.
    case fn::kNewReadDeviceListCard: {
      // Format, FromPos (0 is the first entry), count wanted (at most 16).
      const int64_t from = in[1].i, wanted = in[2].i;
      if (from < 0 || wanted < 0 || wanted > static_cast<int64_t>(L::kBatchEntries))
        return status::kBadArgument;
      // The block is always kBatchSize bytes, and slots past the last entry read stay zero.
      Value block{.bytes = std::vector<uint8_t>(L::kBatchSize, 0)};
      int64_t n = 0;
      // For example, from 10 and wanted 16 with 20 entries gives n = 10, entries 10 to 19. A from
      // at or past the end gives n = 0.
      for (; n < wanted && from + n < static_cast<int64_t>(entries_.size()); ++n)
        EncodeNameListEntry(Bytes(block.bytes).subspan(static_cast<size_t>(n) * L::kSize, L::kSize),
                            entries_[static_cast<size_t>(from + n)]);
      *out = {Value{.i = n}, std::move(block)};
      return status::kOK;
    }
    case fn::kReadDeviceNameListByString: {
      // Whole lines from FromPos on, each ending in CR LF, as many as fit.
      if (in[0].i < 0) return status::kBadArgument;
      std::string text;
      int64_t n = 0;
      for (size_t k = static_cast<size_t>(std::min<int64_t>(in[0].i, entries_.size()));
           k < entries_.size(); ++k, ++n) {
        std::string line = EntryLine(entries_[k]) + "\r\n";
        // Stops at the first line that would not fit, so lines are never split and n counts only
        // whole lines sent. If the first line alone does not fit, n is 0.
        if (text.size() + line.size() > sdk::kLongTextSize - 1) break;
        text += line;
      }
      *out = {Value{.i = n}, TextValue(text)};
      return status::kOK;
    }

    // Deleting.
    case fn::kNewDeleteAllowedCard:
      return deleting(kAllowed, in[0]);
    case fn::kNewDeleteBlackCard:
      return deleting(kBlocked, in[0]);
    case fn::kNewDeleteAllCardByEmpID:
      // -1 makes Remove match entries of any kind.
      return deleting(-1, in[0]);
    case fn::kNewDeleteAllAllowedCard:
      *changed = Remove(kAllowed, everything) > 0;
      return status::kOK;
    case fn::kNewDeleteAllBlackCard:
      *changed = Remove(kBlocked, everything) > 0;
      return status::kOK;
    case fn::kNewDeleteAllCard:
      *changed = Remove(-1, everything) > 0;
      return status::kOK;
    case fn::kDeleteNameList: {
      // List kind, DeleteAll, card text: true (status 0) when an entry went,
      // or with DeleteAll non-zero always.
      const auto kind = static_cast<int32_t>(in[0].i);
      if (kind < 0 || kind >= kKinds) return status::kBadArgument;
      // DeleteAll answers OK even when the list was already empty.
      if (in[1].i != 0) {
        *changed = Remove(kind, everything) > 0;
        return status::kOK;
      }
      if (int32_t st = deleting(kind, in[2]); st != status::kOK) return st;
      // Relies on deleting having assigned *changed for this call alone.
      return *changed ? status::kOK : kNothingFound;
    }
    default:
      return status::kNotSupported;
  }
}

// ---------------------------------------------------------------------------

void ListStore::Save(std::ostream& out, int64_t configured) const {
  // The capacity line comes first, but Load accepts the lines in any order.
  out << "lists " << configured << " capacity=" << capacity_ << "\n";
  std::vector<uint8_t> bytes(L::kSize);
  for (const NameListFields& e : entries_) {
    EncodeNameListEntry(bytes, e);
    size_t used = L::kSize;
    while (used > 0 && bytes[used - 1] == 0) --used;
    out << "listentry " << configured << " " << ToHex(bytes.data(), used) << "\n";
  }
}

// Entries are appended in line order, so a file written by Save rebuilds the original order.
bool ListStore::Load(std::string_view kind, std::istream& words) {
  std::string word;
  words >> word;
  if (!words) return false;
  if (kind == "lists") {
    int32_t capacity = 0;
    if (word.rfind("capacity=", 0) != 0 || !ParseNumber(std::string_view(word).substr(9), &capacity) ||
        capacity < 0 || capacity > kMaxCapacity)
      return false;
    // Replaces only the capacity; entries already loaded are kept and are not checked against it.
    capacity_ = capacity;
    return true;
  }
  if (kind != "listentry" || word.size() % 2 != 0 || word.size() > 2 * L::kSize) return false;
  // Starts as all zeros, so a shortened line decodes to the same bytes Save encoded.
  std::vector<uint8_t> bytes(L::kSize, 0);
  if (!ParseHex(word, bytes.data(), word.size() / 2)) return false;
  NameListFields e = DecodeNameListEntry(bytes);
  // Refuses a line whose card is already held, keeping card numbers unique.
  if (e.list_type < 0 || e.list_type >= kKinds || !CardOk(e.card_no) || Find(e.card_no) != nullptr)
    return false;
  entries_.push_back(std::move(e));
  return true;
}

}  // namespace itarnvale::sim
