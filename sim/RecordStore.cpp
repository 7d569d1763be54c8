/*
 * Keeps a terminal's records and answers the record functions of the device protocol. Records sit
 * in a vector, oldest first with strictly increasing POS_Sequ; a mark goes from new to handed to
 * read, and any record can become deleted. first_new_ and handed_ are kept in step with the marks
 * by SkipPastNew, Acknowledge and the clearing paths. The format functions touch no record: they
 * read and rewrite two encoded entries in the caller's generic map. Save writes a text state that
 * Load reads back one line at a time; the card pattern and day-number helpers serve the stores and
 * PushTerminal.
 */
#include "RecordStore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <istream>
#include <ostream>

#include "ICRecord.h"
#include "Status.h"

namespace itarnvale::sim {

using sdk::Value;
using sdk::Values;
namespace fn = sdk::fn;
namespace status = sdk::status;

namespace {

// Days from 30 December 1899 to 1 January 1970.
constexpr int64_t kUnixEpochDay = 25569;

// The two format descriptions live in the terminal's generic store under
// these keys, each as the reply of its Read: RecordLen, then the text.
constexpr std::string_view kStorageFormatKey = "RecordStorageFormat";
constexpr std::string_view kReturnFormatKey = "RecordReturnFormat";

// What a format read returns when its key is missing or cannot be decoded.
struct Format {
  int32_t record_len = RecordStore::kDefaultRecordLen;
  std::vector<uint8_t> text;
};

// Both keys are encoded and decoded with this one reply layout: value 0 the RecordLen, value 1 the
// text.
const sdk::FunctionSpec& FormatReadRow() { return sdk::Row("NewReadRecordSaveFormat"); }

// A missing or undecodable entry gives the defaults: kDefaultRecordLen and an empty text.
Format GetFormat(const std::map<std::string, std::vector<uint8_t>, std::less<>>& store,
                 std::string_view key) {
  Format f;
  auto it = store.find(key);
  if (it == store.end()) return f;
  auto values = sdk::DecodeArgs(FormatReadRow(), sdk::Direction::kReply, it->second);
  if (!values) return f;
  f.record_len = static_cast<int32_t>((*values)[0].i);
  f.text = (*values)[1].bytes;
  return f;
}

void PutFormat(std::map<std::string, std::vector<uint8_t>, std::less<>>& store,
               std::string_view key, const Format& f) {
  // Stored in the reply's encoding, so a later read decodes it unchanged.
  store[std::string(key)] = sdk::EncodeArgs(FormatReadRow(), sdk::Direction::kReply,
                                            {Value{.i = f.record_len}, Value{.bytes = f.text}});
}

// Which of the two formats a format function works on.
std::string_view FormatKey(uint16_t code) {
  // The four storage-format codes map to one key; every other code, the return-format ones
  // included, maps to the other.
  switch (code) {
    case fn::kNewReadRecordSaveFormat:
    case fn::kNewReadRecordStorageFormatEx:
    case fn::kNewSetRecordSaveFormat:
    case fn::kNewSetRecordStorageFormatEx:
      return kStorageFormatKey;
    default:
      return kReturnFormatKey;
  }
}

// The letters Save writes and Load parses back; the return after the switch is reached only for a
// value outside the enum.
char MarkLetter(Mark m) {
  switch (m) {
    case Mark::kNew: return 'n';
    case Mark::kHanded: return 'h';
    case Mark::kRead: return 'r';
    case Mark::kDeleted: return 'd';
  }
  return 'd';
}

}  // namespace

// "20######" passes (8 characters, 6 of them '#'); "AB-12" fails on the '-'.
bool ValidCardPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > 15) return false;
  size_t digits = 0;
  for (char c : pattern) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (c == '#') ++digits;
    else if (!alnum) return false;
  }
  return digits <= 9;
}

// For "88####": largest 9999; k=1 gives 880001, k=10000 wraps to 880001 again, and k=0 gives
// 889999 because the double modulo keeps n in 1..largest for k below 1.
std::string CardNumber(std::string_view pattern, int64_t k) {
  std::string card(pattern);
  int64_t largest = 1;
  for (char c : card)
    if (c == '#') largest *= 10;
  // A pattern without '#' is returned unchanged for every k.
  if (largest == 1) return card;
  largest -= 1;
  int64_t n = ((k - 1) % largest + largest) % largest + 1;
  // Digits are written right to left, so the last '#' holds the units.
  for (size_t i = card.size(); i-- > 0;) {
    if (card[i] != '#') continue;
    card[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return card;
}

// 25569.5 gives "1970-01-01 12:00:00": floor gives the day, the fraction times 86400 the seconds.
std::string DayNumberText(double days) {
  double whole = std::floor(days);
  int64_t day = static_cast<int64_t>(whole);
  int64_t secs = std::llround((days - whole) * 86400.0);
  // Rounding can reach 86400 seconds; it then carries into 00:00:00 of the next day.
  if (secs >= 86400) {
    secs -= 86400;
    ++day;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day - kUnixEpochDay}}};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", int{ymd.year()},
                unsigned{ymd.month()}, unsigned{ymd.day()}, static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return text;
}

// ---------------------------------------------------------------------------

bool RecordStore::Add(std::string_view card, int32_t dev_id, std::string_view card_time) {
  // A capacity at or below 0 counts as 0, so each Add then needs a deleted record to evict.
  if (records_.size() >= static_cast<size_t>(std::max(capacity_, 0))) {
    auto oldest_deleted = std::find_if(records_.begin(), records_.end(),
                                       [](const Stored& r) { return r.mark == Mark::kDeleted; });
    if (oldest_deleted == records_.end()) return false;
    // Erasing a record before first_new_ shifts later indices down by one; handed_ holds POS_Sequ,
    // not indices, so it needs no change.
    if (static_cast<size_t>(oldest_deleted - records_.begin()) < first_new_) --first_new_;
    records_.erase(oldest_deleted);
  }
  records_.push_back(Stored{.sequ = next_sequ_++, .mark = Mark::kNew, .dev_id = dev_id,
                            .time = std::string(card_time), .card = std::string(card)});
  return true;
}

void RecordStore::RestartNumbering() {
  // After 5 records next_sequ_ is 6, so the offset grows by 5 and next_card() stays 6 while
  // POS_Sequ restarts at 1.
  card_offset_ += next_sequ_ - 1;
  records_.clear();
  handed_.clear();
  first_new_ = 0;
  next_sequ_ = 1;
  deleted_cursor_ = 0;
}

RecordCounts RecordStore::Counts() const {
  RecordCounts c;
  for (const Stored& r : records_) {
    // Any mark that is not new, handed or read counts as deleted.
    if (r.mark == Mark::kNew) ++c.fresh;
    else if (r.mark == Mark::kHanded) ++c.handed;
    else if (r.mark == Mark::kRead) ++c.read;
    else ++c.deleted;
  }
  return c;
}

std::vector<std::string> RecordStore::Cards() const {
  std::vector<std::string> out;
  for (const Stored& r : records_) out.push_back(r.card);
  return out;
}

std::vector<int32_t> RecordStore::Sequences() const {
  std::vector<int32_t> out;
  out.reserve(records_.size());
  for (const Stored& r : records_) out.push_back(r.sequ);
  return out;
}

// Codes in this range that Execute has no case for get kNotSupported.
bool RecordStore::Serves(uint16_t code) { return code >= 0x0200 && code <= 0x020E; }

Values RecordStore::Batch(const std::vector<const Stored*>& picked) const {
  namespace L = icrecord_layout;
  static_assert(L::kBatchSize == sdk::kBatchSize);
  Value block;
  // Record i goes at offset i*kSize of a zeroed block; unused slots stay zero and entries past 16
  // are ignored.
  block.bytes.assign(sdk::kBatchSize, 0);
  for (size_t i = 0; i < picked.size() && i < kBatchRecords; ++i) {
    const Stored& r = *picked[i];
    Bytes rec = Bytes(block.bytes).subspan(i * L::kSize, L::kSize);
    EncodeText(rec, L::kCardNo, r.card);
    EncodeInt32(rec, L::kDevId, r.dev_id);
    EncodeText(rec, L::kCardTime, r.time);
    EncodeInt32(rec, L::kPosSequ, r.sequ);
    EncodeInt32(rec, L::kDevVer, dev_ver_);
  }
  return {Value{.i = static_cast<int64_t>(std::min(picked.size(), kBatchRecords))},
          std::move(block)};
}

int32_t RecordStore::MarkDeleted(size_t limit, const std::function<bool(const Stored&)>& pick) {
  int32_t marked = 0;
  for (Stored& r : records_) {
    // A limit of 0 marks nothing.
    if (static_cast<size_t>(marked) >= limit) break;
    // Handed records may be marked deleted; they stay in handed_, but Find's callers check the
    // mark, so they are neither acknowledged nor handed out again.
    if (r.mark == Mark::kDeleted || !pick(r)) continue;
    r.mark = Mark::kDeleted;
    ++marked;
  }
  SkipPastNew();
  return marked;
}

// Only moves forward: no path turns a record before first_new_ back into new.
void RecordStore::SkipPastNew() {
  while (first_new_ < records_.size() && records_[first_new_].mark != Mark::kNew) ++first_new_;
}

RecordStore::Stored* RecordStore::Find(int32_t sequ) {
  // Binary search relies on POS_Sequ strictly increasing, which Add and Load both keep.
  auto it = std::lower_bound(records_.begin(), records_.end(), sequ,
                             [](const Stored& r, int32_t s) { return r.sequ < s; });
  return it != records_.end() && it->sequ == sequ ? &*it : nullptr;
}

void RecordStore::Acknowledge() {
  for (int32_t sequ : handed_)
    if (Stored* r = Find(sequ); r != nullptr && r->mark == Mark::kHanded) r->mark = Mark::kRead;
  handed_.clear();
}

int32_t RecordStore::Execute(uint16_t code, const Values& in,
                             std::map<std::string, std::vector<uint8_t>, std::less<>>& store,
                             Values* out, bool* changed) {
  // Cleared first, so a failing status leaves no reply values.
  out->clear();
  switch (code) {
    case fn::kNewReadRecordSaveFormat:
    case fn::kNewReadRecordStorageFormatEx:
    case fn::kNewReadRecordReturnFormat:
    case fn::kNewReadRecordReturnFormatEx: {
      Format f = GetFormat(store, FormatKey(code));
      *out = {Value{.i = f.record_len}, Value{.bytes = f.text}};
      return status::kOK;
    }
    case fn::kNewSetRecordSaveFormat:
    case fn::kNewSetRecordStorageFormatEx:
    case fn::kNewSetRecordReturnFormat:
    case fn::kNewSetRecordReturnFormatEx: {
      const std::string_view key = FormatKey(code);
      Format f = GetFormat(store, key);
      if (code == fn::kNewSetRecordSaveFormat) {
        // The text, then the length of it to keep.
        if (in[1].i < 0) return status::kBadArgument;
        f.text = in[0].bytes;
        if (static_cast<size_t>(in[1].i) < f.text.size()) f.text.resize(static_cast<size_t>(in[1].i));
      } else if (code == fn::kNewSetRecordReturnFormat) {
        f.record_len = static_cast<int32_t>(in[0].i);
        f.text = in[1].bytes;
      } else {
        // The Ex variants replace only the text and keep the stored RecordLen.
        f.text = in[0].bytes;
      }
      PutFormat(store, key, f);
      *changed = true;
      return status::kOK;
    }
    case fn::kReadDeviceRecordTotal:
      *out = {Value{.i = capacity_}, Value{.i = static_cast<int64_t>(records_.size())}};
      return status::kOK;
    case fn::kNewBatchReadRecord: {
      // in[1] is isFirst; only 0 and 1 are accepted.
      if (in[1].i != 0 && in[1].i != 1) return status::kBadArgument;
      std::vector<const Stored*> picked;
      if (in[1].i == 1) {
        // The unacknowledged batch again, as far as its records are still
        // held and not deleted since.
        for (int32_t sequ : handed_)
          if (const Stored* r = Find(sequ); r != nullptr && r->mark == Mark::kHanded) picked.push_back(r);
      } else {
        *changed = !handed_.empty();
        Acknowledge();
      }
      // Also reached when isFirst 1 finds none of the batch still handed: a fresh batch then
      // starts from first_new_, and handed_ is emptied of its stale entries.
      if (picked.empty()) {
        handed_.clear();
        for (size_t i = first_new_; i < records_.size() && picked.size() < kBatchRecords; ++i) {
          if (records_[i].mark != Mark::kNew) continue;
          records_[i].mark = Mark::kHanded;
          handed_.push_back(records_[i].sequ);
          picked.push_back(&records_[i]);
        }
        SkipPastNew();
        // With nothing new, the reply is count 0 and a zeroed block.
        if (!picked.empty()) *changed = true;
      }
      *out = Batch(picked);
      return status::kOK;
    }
    case fn::kNewReadRecordNotDel: {
      // in[1] is a record number from 1; values below 1 read from the oldest. Marks are not
      // checked, and a start past the end gives count 0.
      int64_t start = std::max<int64_t>(in[1].i, 1);
      std::vector<const Stored*> picked;
      for (size_t i = static_cast<size_t>(start - 1);
           i < records_.size() && picked.size() < kBatchRecords; ++i)
        picked.push_back(&records_[i]);
      *out = Batch(picked);
      return status::kOK;
    }
    case fn::kNewBatchReadDelRecord: {
      if (in[1].i != 0 && in[1].i != 1) return status::kBadArgument;
      // Deleted sequ 3, 5, 9 with cursor 5: isFirst 0 returns 9 and moves the cursor to 9; isFirst
      // 1 starts again from 3.
      int32_t after = in[1].i == 1 ? 0 : deleted_cursor_;
      std::vector<const Stored*> picked;
      for (const Stored& r : records_) {
        if (picked.size() >= kBatchRecords) break;
        if (r.mark == Mark::kDeleted && r.sequ > after) picked.push_back(&r);
      }
      // An empty result keeps the starting point, which is 0 for isFirst 1.
      int32_t cursor = picked.empty() ? after : picked.back()->sequ;
      *changed = cursor != deleted_cursor_;
      deleted_cursor_ = cursor;
      *out = Batch(picked);
      return status::kOK;
    }
    case fn::kNewClearAllReadCard:
      *changed = !records_.empty() || deleted_cursor_ != 0;
      records_.clear();
      handed_.clear();
      first_new_ = 0;
      deleted_cursor_ = 0;
      return status::kOK;
    case fn::kNewDelRecord:
      if (in[0].i < 0) return status::kBadArgument;
      *changed = MarkDeleted(static_cast<size_t>(in[0].i), [](const Stored&) { return true; }) > 0;
      return status::kOK;
    case fn::kDeleteRecrodBeforeDate: {
      using namespace std::chrono;
      int64_t y = in[0].i, m = in[1].i, d = in[2].i;
      // year_month_day::ok() also rejects a day past the month's end, which the range checks alone
      // let through.
      if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31 ||
          !year_month_day{year{static_cast<int>(y)}, month{static_cast<unsigned>(m)},
                          day{static_cast<unsigned>(d)}}
               .ok())
        return status::kBadArgument;
      char date[32];
      std::snprintf(date, sizeof date, "%04d-%02d-%02d 00:00:00", static_cast<int>(y),
                    static_cast<int>(m), static_cast<int>(d));
      const std::string before = date;
      // Fixed-width "yyyy-mm-dd hh:nn:ss" text compares in time order, so records from midnight of
      // the given day on are kept; the reply is how many were marked.
      int32_t marked = MarkDeleted(records_.size(),
                                   [&](const Stored& r) { return r.time < before; });
      *changed = marked > 0;
      *out = {Value{.i = marked}};
      return status::kOK;
    }
    default:
      return status::kNotSupported;
  }
}

// ---------------------------------------------------------------------------

void RecordStore::Save(std::ostream& out, int64_t configured) const {
  out << "records " << configured << " next=" << next_sequ_ << " deleted-cursor=" << deleted_cursor_;
  // Written only after a restart; Load treats cards= as optional.
  if (card_offset_ > 0) out << " cards=" << card_offset_;
  out << "\n";
  for (const Stored& r : records_)
    out << "record " << configured << " " << r.sequ << " " << MarkLetter(r.mark) << " "
        << r.dev_id << " " << r.time << " " << r.card << "\n";
}

bool RecordStore::Load(std::string_view kind, std::istream& words) {
  if (kind == "records") {
    std::string next_word, cursor_word;
    words >> next_word >> cursor_word;
    if (!words || next_word.rfind("next=", 0) != 0 ||
        cursor_word.rfind("deleted-cursor=", 0) != 0)
      return false;
    try {
      size_t used = 0;
      long next = std::stol(next_word.substr(5), &used);
      // The used-length checks reject trailing characters such as "next=12x"; stol throws on text
      // with no number, caught below.
      if (used != next_word.size() - 5 || next < 1 || next > INT32_MAX) return false;
      long cursor = std::stol(cursor_word.substr(15), &used);
      if (used != cursor_word.size() - 15 || cursor < 0 || cursor > INT32_MAX) return false;
      next_sequ_ = static_cast<int32_t>(next);
      deleted_cursor_ = static_cast<int32_t>(cursor);
      std::string cards_word;
      if (words >> cards_word) {
        if (cards_word.rfind("cards=", 0) != 0) return false;
        long long cards = std::stoll(cards_word.substr(6), &used);
        if (used != cards_word.size() - 6 || cards < 0) return false;
        card_offset_ = cards;
      }
    } catch (const std::exception&) {
      return false;
    }
    loaded_ = true;
    return true;
  }
  if (kind != "record") return false;
  Stored r;
  char mark = 0;
  std::string date, time;
  words >> r.sequ >> mark >> r.dev_id >> date >> time >> r.card;
  if (!words || date.size() != 10 || time.size() != 8 || !ValidCardPattern(r.card)) return false;
  if (mark != 'n' && mark != 'h' && mark != 'r' && mark != 'd') return false;
  // Rejecting non-increasing POS_Sequ keeps Find's binary search valid.
  if (!records_.empty() && r.sequ <= records_.back().sequ) return false;
  // Keeps the invariant of at most 16 handed records.
  if (mark == 'h' && handed_.size() >= kBatchRecords) return false;
  r.mark = mark == 'n' ? Mark::kNew : mark == 'h' ? Mark::kHanded : mark == 'r' ? Mark::kRead : Mark::kDeleted;
  if (r.mark == Mark::kHanded) handed_.push_back(r.sequ);
  r.time = date + " " + time;
  records_.push_back(std::move(r));
  SkipPastNew();
  // Raises next_sequ_ past the last record held, so a low next= value cannot reuse a number.
  if (next_sequ_ <= records_.back().sequ) next_sequ_ = records_.back().sequ + 1;
  return true;
}

}  // namespace itarnvale::sim
