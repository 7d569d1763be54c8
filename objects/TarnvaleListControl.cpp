#include "TarnvaleListControl.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CodePage.h"
#include "JsonValue.h"
#include "Log.h"
#include "TarnvaleDataControl.h"
#include "TarnvaleNameListArray.h"
#include "uOString.h"

namespace itarnvale {

namespace {

constexpr CycleVariant kListCycle = CycleVariant::kNoCloseAfterFailedConnect;
// What a call answers when the client left one of its events unanswered for
// the event time-out: communication time-out.
constexpr int32_t kEventUnanswered = 7;
// Format texts: at most 1023 bytes in a 1024-byte buffer.
constexpr size_t kFormatText = 1023;
constexpr size_t kFormatBuffer = kFormatText + 1;
// Terminals of a generation below this take the text route of the batched
// downloads; from it on, the entry array.
constexpr double kEntryRouteGeneration = 4.049;
// The library's entry array.
constexpr size_t kBatchEntries = namelist_layout::kBatchEntries;
// ReadDeviceListCard: a failed read is asked again this many more times.
constexpr int kReadRetries = 3;

// ASCII is the same in both; only other texts go through the converter.
bool IsAscii(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
std::string ToUtf8(std::string_view ansi) {
  return IsAscii(ansi) ? std::string(ansi) : SystemCodePage().ToUtf8(ansi);
}
std::string ToAnsi(std::string_view utf8) { return SystemCodePage().ToAnsi(utf8); }

// The Stop the client sent back (false when it sent none or nothing
// readable).
bool StopSet(const Json& out) {
  if (!out.is_object() || !out.contains("Stop")) return false;
  try {
    return JsonToVariant(out["Stop"]).ToBool("Stop");
  } catch (const std::exception&) {
    return false;
  }
}

// Runs `work` as the operation of the member's cycle on its terminal, with
// `check` as its check step (optional); the result is the return value.
using CheckFn = std::function<int32_t(CallFrame&)>;
using WorkFn = std::function<void(DeviceCycle&, DeviceCycle::Library&, CallFrame&, int32_t Dev_ID, int32_t& Result)>;
void CycleHandler(const BindingContext& ctx, Call& c, const char* member, CheckFn check, WorkFn work) {
  std::shared_ptr<CallFrame> f = c.shared_frame();
  const int32_t dev = IntArg(*f, "Dev_ID");
  OnTerminal(ctx, c, dev, [f, member, dev, check, work](DeviceCycle& cycle) {
    DeviceCycle::Steps steps{.variant = kListCycle, .member = member,
                             .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
                               work(cycle, lib, *f, dev, Result);
                             }};
    if (check) steps.check = [&] { return check(*f); };
    f->Return(Variant::I4(cycle.Run(dev, steps)));
  });
}

// ---- Batched downloads (DownLoadListCard, DownLoadListCardEx) ----

// Line `i` of `lines`; a list that is shorter than the card list ends the
// call (8).
const std::string& LineOf(const std::vector<std::string>& lines, size_t i, const char* list) {
  if (i >= lines.size())
    throw std::out_of_range(std::string(list) + " has no line " + std::to_string(i + 1));
  return lines[i];
}

NameListRow CacheRow(int32_t dev, int32_t list_type, int32_t week, const std::string& begin, const std::string& end,
                     const LineEntry& e) {
  NameListRow r;
  r.Dev_id = dev;
  r.CardNo = ToUtf8(e.card);
  r.Emp_No = ToUtf8(e.emp);
  r.Emp_Name = ToUtf8(e.name);
  r.listType = list_type;
  r.BeginTime = ToUtf8(begin);
  r.EndTime = ToUtf8(end);
  r.Week = week;
  for (int k = 0; k < 4; ++k) r.CustomInfo[k] = ToUtf8(e.custom[k]);
  return r;
}

// Every line followed by CR LF, the last one included.
std::string LinesText(const std::vector<LineEntry>& pending, std::string LineEntry::*field) {
  std::string out;
  for (const LineEntry& e : pending) out += e.*field + "\r\n";
  return out;
}
std::string CustomText(const std::vector<LineEntry>& pending, int k) {
  std::string out;
  for (const LineEntry& e : pending) out += e.custom[k] + "\r\n";
  return out;
}

// Raises OnAfterDownLoad for each of `sent` (when the setting asks for it):
// false when the client set Stop or left an event unanswered (then Result
// is 7).
bool AfterDownLoad(const BindingContext& ctx, EventChannel* events, const std::vector<LineEntry>& sent,
                   size_t max, int32_t& Result) {
  if (!ctx.after_download_events || events == nullptr) return true;
  for (const LineEntry& e : sent) {
    std::optional<Json> out = events->RaiseForReply(
        "OnAfterDownLoad", {{"CardNo", Variant::FromUtf8(ToUtf8(e.card))},
                            {"EmpNo", Variant::FromUtf8(ToUtf8(e.emp))},
                            {"Name", Variant::FromUtf8(ToUtf8(e.name))},
                            {"max", Variant::I4(static_cast<int32_t>(max))},
                            {"Position", Variant::I4(static_cast<int32_t>(e.position))},
                            {"Stop", Variant::Bool(false)}});
    if (!out) {
      LogWarning("ListControl: OnAfterDownLoad was not answered; the download ends");
      Result = kEventUnanswered;
      return false;
    }
    if (StopSet(*out)) return false;
  }
  return true;
}

void RunBatchedDownload(const BindingContext& ctx, EventChannel* events, DeviceCycle& cycle,
                        DeviceCycle::Library& lib, const BatchedDownload& d, int32_t dev, int32_t& Result) {
  Result = rcOK;  // the connect status, until a flush answers
  const TimeBitmap bits = TimeBitmapOf(d.begin, d.end);
  TDataController& data = cycle.data();
  std::vector<LineEntry> pending;
  pending.reserve(kBatchEntries);
  // Sends the pending entries; on 0 stores them in the cache. False ends the
  // download: 16 entries pending and refused (the array is full), or the
  // client stopped it through OnAfterDownLoad.
  auto flush = [&]() -> bool {
    double generation = 0;
    lib.Call(TARNVALE_FUNCTION(NewGetDeviceType), &generation);
    int32_t st;
    if (generation < kEntryRouteGeneration) {
      const std::string cards = LinesText(pending, &LineEntry::card), emps = LinesText(pending, &LineEntry::emp),
                        names = LinesText(pending, &LineEntry::name);
      if (d.ex) {
        const std::string c1 = CustomText(pending, 0), c2 = CustomText(pending, 1), c3 = CustomText(pending, 2),
                          c4 = CustomText(pending, 3);
        st = lib.Call(TARNVALE_FUNCTION(NewDownLoadCardListOfCustom), static_cast<const char*>(d.format.data()),
                      d.list_type, d.week, d.begin.c_str(), d.end.c_str(), cards.c_str(), emps.c_str(),
                      names.c_str(), c1.c_str(), c2.c_str(), c3.c_str(), c4.c_str());
      } else {
        st = lib.Call(TARNVALE_FUNCTION(NewDownLoadCardList), static_cast<const char*>(d.format.data()),
                      d.list_type, d.week, d.begin.c_str(), d.end.c_str(), cards.c_str(), emps.c_str(),
                      names.c_str());
      }
    } else {
      std::vector<uint8_t> batch(namelist_layout::kBatchSize, 0);
      for (size_t k = 0; k < pending.size(); ++k) {
        const LineEntry& e = pending[k];
        NameListFields fields{.list_type = d.list_type, .card_no = e.card, .emp_no = e.emp, .emp_name = e.name,
                              .dev_id = dev, .week = d.week, .time_bits = bits};
        for (int j = 0; j < 4; ++j) fields.custom[j] = e.custom[j];
        EncodeNameListEntry(Bytes(batch).subspan(k * namelist_layout::kSize, namelist_layout::kSize), fields);
      }
      st = lib.Call(TARNVALE_FUNCTION(NewDownLoadNameList), static_cast<int32_t>(pending.size()),
                    static_cast<const uint8_t*>(batch.data()));
    }
    Result = st;
    if (st != rcOK) return pending.size() < kBatchEntries;
    std::vector<NameListRow> rows;
    rows.reserve(pending.size());
    for (const LineEntry& e : pending) rows.push_back(CacheRow(dev, d.list_type, d.week, d.begin, d.end, e));
    // A failed store is logged there and leaves Result alone: the entries
    // are on the terminal and are only sent once more by the next download.
    data.StoreNameListRows(rows);
    std::vector<LineEntry> sent;
    sent.swap(pending);
    return AfterDownLoad(ctx, events, sent, d.cards.size(), Result);
  };
  for (size_t i = 0; i < d.cards.size(); ++i) {
    std::optional<LineEntry> e = UncachedEntry(data, d, i, dev);
    if (!e) continue;
    pending.push_back(std::move(*e));
    if (pending.size() >= kFlushAt && !flush()) return;
  }
  if (!pending.empty()) flush();
}

void AddBatchedDownload(ClassTable<TListControl>& t, const BindingContext& ctx, const char* member, bool ex) {
  const std::string name = std::string("ListControl.") + member;
  t.Add(member, automation::MemberKind::Method, [&ctx, ex, name](TListControl& o, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t dev = IntArg(*f, "Dev_ID");
    std::shared_ptr<EventChannel> events = o.shared_events();
    OnTerminal(ctx, c, dev, [&ctx, f, dev, ex, name, events](DeviceCycle& cycle) {
      auto d = std::make_shared<BatchedDownload>();
      DeviceCycle::Steps steps{
          .variant = kListCycle, .member = name,
          .check = [&]() -> int32_t {
            d->ex = ex;
            d->list_type = IntArg(*f, "ListType");
            d->week = IntArg(*f, "Week");
            d->begin = ShortAnsiText(*f, "BeginTime");
            d->end = ShortAnsiText(*f, "EndTime");
            if (PassPeriodRefused(d->begin, d->end)) return rcBadArgument;
            // The first ListCardFmtLen bytes of the array (clamped to the
            // array and to 1023); no array is the empty format.
            d->format.assign(kFormatBuffer, 0);
            const Variant& fmt = f->Arg("ListCardFmt");
            if (fmt.type() == VarType::Bytes || fmt.type() == VarType::Array) {
              const std::vector<uint8_t> bytes = fmt.ChangeType(VarType::Bytes, "ListCardFmt").bytes();
              const size_t n = ClampFormatLength(IntArg(*f, "ListCardFmtLen"), bytes.size());
              std::copy_n(bytes.begin(), n, d->format.begin());
            }
            d->cards = SplitLines(AnsiText(*f, "CardNoList"));
            d->emps = SplitLines(AnsiText(*f, "EmpNoList"));
            d->names = SplitLines(AnsiText(*f, "EmpNameList"));
            if (ex)
              for (int k = 0; k < 4; ++k) d->custom[k] = SplitLines(AnsiText(*f, "CustomList" + std::to_string(k + 1)));
            return rcOK;
          },
          .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
            try {
              RunBatchedDownload(ctx, events.get(), cycle, lib, *d, dev, Result);
            } catch (...) {
              // Entries flushed before stay on the terminal and in the cache;
              // the cycle closes the connection.
              Result = rcException;
              throw;
            }
          }};
      f->Return(Variant::I4(cycle.Run(dev, steps)));
    });
  });
}

// ---- DownLoadNameList ----

void AddDownLoadNameList(ClassTable<TListControl>& t, const BindingContext& ctx) {
  t.Add("DownLoadNameList", automation::MemberKind::Method, [&ctx](TListControl& o, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t dev = IntArg(*f, "Dev_ID");
    // The items are copied here, on the main thread, as the list is read
    // nowhere else: min(iCount, Count) of them.
    auto items = std::make_shared<std::vector<TNameList>>();
    if (TTNameListArray* list = ObjectArgument<TTNameListArray>(c, "NameLists")) {
      const int32_t n = std::min(IntArg(*f, "iCount"), list->Count());
      for (int32_t i = 0; i < n; ++i) items->push_back(list->GetItems(i));
    }
    std::shared_ptr<EventChannel> events = o.shared_events();
    OnTerminal(ctx, c, dev, [&ctx, f, dev, items, events](DeviceCycle& cycle) {
      DeviceCycle::Steps steps{
          .variant = kListCycle, .member = "ListControl.DownLoadNameList",
          .check = [&]() -> int32_t {
            for (const TNameList& item : *items)
              if (PassPeriodRefused(item.BeginTime, item.EndTime)) return rcBadArgument;
            return rcOK;
          },
          .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
            Result = rcOK;
            TDataController& data = cycle.data();
            std::vector<uint8_t> batch(namelist_layout::kBatchSize, 0);
            std::vector<LineEntry> chunk;
            // Sends the chunk; false at the first failure (or a Stop).
            auto send = [&]() -> bool {
              Result = lib.Call(TARNVALE_FUNCTION(NewDownLoadNameList), static_cast<int32_t>(chunk.size()),
                                static_cast<const uint8_t*>(batch.data()));
              if (Result != rcOK) return false;
              std::vector<LineEntry> sent;
              sent.swap(chunk);
              std::fill(batch.begin(), batch.end(), 0);
              return AfterDownLoad(ctx, events.get(), sent, items->size(), Result);
            };
            try {
              for (size_t i = 0; i < items->size(); ++i) {
                const TNameList& item = (*items)[i];
                NameListRow key{.Dev_id = dev, .CardNo = item.CardNo, .Emp_No = item.Emp_No,
                                .Emp_Name = item.Emp_Name, .listType = item.ListType, .BeginTime = item.BeginTime,
                                .EndTime = item.EndTime, .Week = item.Week};
                key.CustomInfo[0] = item.CustomInfo1;
                key.CustomInfo[1] = item.CustomInfo2;
                key.CustomInfo[2] = item.CustomInfo3;
                key.CustomInfo[3] = item.CustomInfo4;
                if (data.NameListHit(key)) continue;
                NameListFields fields{.list_type = item.ListType, .card_no = ToAnsi(item.CardNo),
                                      .emp_no = ToAnsi(item.Emp_No), .emp_name = ToAnsi(item.Emp_Name),
                                      .dev_id = 0, .week = item.Week,
                                      .time_bits = TimeBitmapOf(item.BeginTime, item.EndTime),
                                      .custom = {ToAnsi(item.CustomInfo1), ToAnsi(item.CustomInfo2),
                                                 ToAnsi(item.CustomInfo3), ToAnsi(item.CustomInfo4)},
                                      .password = ToAnsi(item.Password), .right = item.Right};
                EncodeNameListEntry(
                    Bytes(batch).subspan(chunk.size() * namelist_layout::kSize, namelist_layout::kSize), fields);
                chunk.push_back(LineEntry{.position = i + 1, .card = fields.card_no, .emp = fields.emp_no,
                                          .name = fields.emp_name});
                if (chunk.size() == kBatchEntries && !send()) return;
              }
              if (!chunk.empty()) send();
            } catch (...) {
              Result = rcException;
              throw;
            }
          }};
      f->Return(Variant::I4(cycle.Run(dev, steps)));
    });
  });
}

// ---- ReadDeviceListCard ----

TNameList FromTerminal(const NameListFields& e) {
  TNameList r;
  r.ListType = e.list_type;
  r.CardNo = ToUtf8(e.card_no);
  r.Emp_No = ToUtf8(e.emp_no);
  r.Emp_Name = ToUtf8(e.emp_name);
  r.Devid = e.dev_id;
  r.Week = e.week;
  return r;
}

void AddReadDeviceListCard(ClassTable<TListControl>& t, const BindingContext& ctx) {
  t.Add("ReadDeviceListCard", automation::MemberKind::Method, [&ctx](TListControl&, Call& c) {
    // The list is lent to this call (no other call reaches it until the
    // call ends), so the terminal's worker fills it.
    TTNameListArray* list = ObjectArgument<TTNameListArray>(c, "aryNameList");
    CycleHandler(ctx, c, "ListControl.ReadDeviceListCard", nullptr,
                 [list](DeviceCycle&, DeviceCycle::Library& lib, CallFrame&, int32_t, int32_t& Result) {
                   std::vector<char> format(kFormatBuffer, 0);
                   int32_t len = 0;
                   Result = lib.Call(TARNVALE_FUNCTION(NewReadListCardSaveFormat), &len, format.data());
                   format.back() = '\0';
                   if (Result != rcOK) return;
                   if (list != nullptr) list->RemoveAll();
                   std::vector<uint8_t> batch(namelist_layout::kBatchSize);
                   int32_t position = 0;
                   for (;;) {
                     int32_t n = 0;
                     for (int attempt = 0; attempt <= kReadRetries; ++attempt) {
                       std::fill(batch.begin(), batch.end(), 0);
                       n = static_cast<int32_t>(kBatchEntries);
                       Result = lib.Call(TARNVALE_FUNCTION(NewReadDeviceListCard),
                                         static_cast<const char*>(format.data()), position, &n, batch.data());
                       if (Result == rcOK) break;
                     }
                     if (Result != rcOK) return;
                     n = std::clamp<int32_t>(n, 0, static_cast<int32_t>(kBatchEntries));
                     if (n == 0) return;
                     position += n;
                     for (int32_t k = 0; k < n; ++k) {
                       const NameListFields e = DecodeNameListEntry(ConstBytes(batch).subspan(
                           static_cast<size_t>(k) * namelist_layout::kSize, namelist_layout::kSize));
                       if (e.list_type >= 16) continue;
                       // A full list ends the read: what it holds stays.
                       if (list == nullptr || !list->Add(FromTerminal(e))) return;
                     }
                   }
                 });
  });
}

// ---- ReadDBListCard ----

TNameList FromCache(const NameListRow& r) {
  TNameList n;
  n.Devid = r.Dev_id;
  n.CardNo = r.CardNo;
  n.Emp_No = r.Emp_No;
  n.Emp_Name = r.Emp_Name;
  n.Week = r.Week;
  n.ListType = r.listType;
  n.BeginTime = r.BeginTime;
  n.EndTime = r.EndTime;
  n.CustomInfo1 = r.CustomInfo[0];
  n.CustomInfo2 = r.CustomInfo[1];
  n.CustomInfo3 = r.CustomInfo[2];
  n.CustomInfo4 = r.CustomInfo[3];
  n.CustomInfo5 = r.CustomInfo[4];
  return n;
}

// The rows delivered one by one on the main thread: Add, then the event,
// whose reply (never awaited on this thread) delivers the next row.
class CacheRead : public std::enable_shared_from_this<CacheRead> {
 public:
  CacheRead(std::vector<NameListRow> rows, TTNameListArray* list, std::shared_ptr<EventChannel> events,
            std::shared_ptr<CallFrame> frame, Call::Completion done)
      : rows_(std::move(rows)), list_(list), events_(std::move(events)), frame_(std::move(frame)),
        done_(std::move(done)) {}

  void Start() {
    if (list_ != nullptr) list_->RemoveAll();
    Next();
  }

 private:
  void Next() {
    try {
      while (list_ != nullptr && next_ < rows_.size()) {
        // A full list ends the read: what it holds stays.
        if (!list_->Add(FromCache(rows_[next_]))) break;
        ++next_;
        if (events_ == nullptr || !events_->advised()) continue;
        events_->RaiseAsyncForReply(
            "OnReadNameList",
            {{"max", Variant::I4(static_cast<int32_t>(rows_.size()))},
             {"Pos", Variant::I4(static_cast<int32_t>(next_))},
             {"Stop", Variant::Bool(false)}},
            [self = shared_from_this()](std::optional<Json> out) {
              if (!out) {
                LogWarning("ListControl: OnReadNameList was not answered; the read ends");
                self->frame_->Return(Variant::I4(kEventUnanswered));
                return self->done_(nullptr);
              }
              if (StopSet(*out)) return self->done_(nullptr);
              self->Next();
            });
        return;
      }
      done_(nullptr);
    } catch (...) {
      done_(std::current_exception());
    }
  }

  std::vector<NameListRow> rows_;
  TTNameListArray* list_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<CallFrame> frame_;
  Call::Completion done_;
  size_t next_ = 0;
};

void AddReadDBListCard(ClassTable<TListControl>& t, const BindingContext& ctx) {
  t.Add("ReadDBListCard", automation::MemberKind::Method, [&ctx](TListControl& o, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t dev = IntArg(*f, "Dev_ID");
    TTNameListArray* list = ObjectArgument<TTNameListArray>(c, "aNameList");
    std::shared_ptr<EventChannel> events = o.shared_events();
    Call::Completion done = c.Defer();
    TDataController* data = &ctx.data;
    Apartment* main = &ctx.apartment;
    // The query on the database thread; the rows and their events on the
    // main thread. A database error fails the call.
    const bool queued = ctx.database.Post([=] {
      std::shared_ptr<CacheRead> read;
      try {
        read = std::make_shared<CacheRead>(data->ReadNameListRows(dev), list, events, f, done);
      } catch (...) {
        main->Post([done, error = std::current_exception()] { done(error); });
        return;
      }
      main->Post([read] { read->Start(); });
    });
    if (!queued) throw AutomationError(hresult::kBusy, "too many calls waiting for the database");
  });
}

// ---- Deletions: the terminal first; on its 0 the cache forgets the same
// cards (table and copy) ----

struct Deletion {
  const char* member;
  const char* logged;  // the member for the error log
  ListDeletion what;
};

void AddDeletions(ClassTable<TListControl>& t, const BindingContext& ctx) {
  static const Deletion kDeletions[] = {
      {"DeleteOnWhiteListCard", "ListControl.DeleteOnWhiteListCard", ListDeletion::kOneAllowed},
      {"DeleteOnBlackListCard", "ListControl.DeleteOnBlackListCard", ListDeletion::kOneBlocked},
      {"DeleteAllWhiteCard", "ListControl.DeleteAllWhiteCard", ListDeletion::kAllAllowed},
      {"DeleteAllBlackCard", "ListControl.DeleteAllBlackCard", ListDeletion::kAllBlocked},
      {"DeleteAllNameList", "ListControl.DeleteAllNameList", ListDeletion::kAll},
  };
  for (const Deletion& d : kDeletions) {
    t.Add(d.member, automation::MemberKind::Method, [&ctx, &d](TListControl&, Call& c) {
      CycleHandler(ctx, c, d.logged, nullptr,
                   [&d](DeviceCycle& cycle, DeviceCycle::Library& lib, CallFrame& f, int32_t dev, int32_t& Result) {
                     DeleteListCards(lib, cycle.data(), dev, d.what,
                                     d.what == ListDeletion::kOneAllowed || d.what == ListDeletion::kOneBlocked
                                         ? ShortAnsiText(f, "CardNo")
                                         : std::string(),
                                     Result);
                   });
    });
  }
  // The library answers true or false: 0 for true, 12 for false. A deletion
  // the terminal made is followed by the cache as the others are.
  t.Add("DeleteNameList", automation::MemberKind::Method, [&ctx](TListControl&, Call& c) {
    CycleHandler(ctx, c, "ListControl.DeleteNameList", nullptr,
                 [](DeviceCycle& cycle, DeviceCycle::Library& lib, CallFrame& f, int32_t dev, int32_t& Result) {
                   const int32_t kind = IntArg(f, "ListType"), all = IntArg(f, "DeleteAll");
                   const std::string card = ShortAnsiText(f, "CardNo");
                   const int32_t deleted = lib.CallWithHandle(TARNVALE_FUNCTION(DeleteNameList), kind, all,
                                                              card.c_str());
                   Result = deleted != 0 ? rcOK : rcBadArgument;
                   if (Result != rcOK) return;
                   if (all != 0) cycle.data().DeleteNameListByType(dev, kind);
                   else cycle.data().DeleteNameListCard(dev, kind, ToUtf8(card));
                 });
  });
}

}  // namespace

std::optional<LineEntry> UncachedEntry(TDataController& data, const BatchedDownload& d, size_t i, int32_t dev) {
  LineEntry e;
  e.position = i + 1;
  e.card = d.cards.at(i);
  e.emp = LineOf(d.emps, i, "EmpNoList");
  e.name = LineOf(d.names, i, "EmpNameList");
  // A free-text line is needed only by an entry that is sent: a missing one
  // compares as empty.
  bool custom_missing = false;
  if (d.ex) {
    for (int k = 0; k < 4; ++k) {
      if (i < d.custom[k].size()) e.custom[k] = d.custom[k][i];
      else custom_missing = true;
    }
  }
  if (data.NameListHit(CacheRow(dev, d.list_type, d.week, d.begin, d.end, e))) return std::nullopt;
  if (custom_missing)
    for (int k = 0; k < 4; ++k) LineOf(d.custom[k], i, ("CustomList" + std::to_string(k + 1)).c_str());
  return e;
}

bool PassPeriodRefused(std::string_view begin, std::string_view end) {
  if (begin == end) return false;
  bool ok = false;
  TimeBitmapOf(begin, end, &ok);
  return !ok;
}

std::string NameListCountText(int32_t len, int32_t max_total, int32_t white, int32_t black, int32_t remain,
                              int32_t charge) {
  char text[256];
  std::snprintf(text, sizeof text, "[NameListLen]=[%d],[MaxTotal]=[%d],[White]=[%d],[Black]=[%d],[Remain]=[%d],"
                "[Charge]=[%d]", len, max_total, white, black, remain, charge);
  return text;
}

// ---- The member rows ----

const std::vector<DeviceRow>& ListControlRows() {
  using namespace rows;
  static const std::vector<DeviceRow> kRows = {
      // ListCardLen is the member's own variable: the client's stays. The
      // counts as the library writes them (the client's when it writes
      // none).
      MakeRow({.coclass = "ListControl", .member = "ReadListCardCount", .variant = kListCycle,
               .outs = Outs::kAlways, .unused = "ListCardLen"},
              TARNVALE_FUNCTION(ReadListCardCount), Handle{}, Scratch{}, P{"max"}, P{"White"}, P{"black"}),
      MakeRow({.coclass = "ListControl", .member = "SetListCardCapacity", .variant = kListCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewSetListCardMaxCount), P{"MaxCapacity"}),
      // On 0 the text up to its NUL; otherwise both outs as the client sent
      // them.
      MakeRow({.coclass = "ListControl", .member = "ReadNameListFormatEx", .variant = kListCycle},
              TARNVALE_FUNCTION(NewReadNameListFormatEx), P{"NameListLen"}, P{"NameListFormat"}),
      MakeRow({.coclass = "ListControl", .member = "SetNameListFormatEx", .variant = kListCycle},
              TARNVALE_FUNCTION(NewSetNameListFormatEx), P{"NameListFormat"}),
      // The list text passes through; no cache.
      MakeRow({.coclass = "ListControl", .member = "DownLoadNameListByString", .variant = kListCycle},
              TARNVALE_FUNCTION(DownLoadNameListByString), Handle{}, P{"NameListCount"}, P{"NameLists"}),
      MakeRow({.coclass = "ListControl", .member = "ReadDeviceNameListByString", .variant = kListCycle},
              TARNVALE_FUNCTION(ReadDeviceNameListByString), Handle{}, P{"FromPos"}, P{"NameListCount"},
              P{"NameListString"}),
  };
  return kRows;
}

// ---- The binding ----

void RegisterListControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  ClassTable<TListControl> t;

  AddBatchedDownload(t, ctx, "DownLoadListCard", false);
  AddBatchedDownload(t, ctx, "DownLoadListCardEx", true);
  AddDownLoadNameList(t, ctx);
  AddReadDeviceListCard(t, ctx);
  AddReadDBListCard(t, ctx);
  AddDeletions(t, ctx);

  // No terminal: the copy of the cache loaded again from the table. A
  // database error fails the call.
  t.Add("RefrushNameList", M::Method, [&ctx](TListControl&, Call& c) {
    TDataController* data = &ctx.data;
    OnDatabase(ctx, c, [data] {
      data->CloseNameList();
      data->OpenNameList();
    });
  });

  // On 0 the six counts as one text; otherwise the client's text stays.
  t.Add("ReadDeviceNameListCount", M::Method, [&ctx](TListControl&, Call& c) {
    CycleHandler(ctx, c, "ListControl.ReadDeviceNameListCount", nullptr,
                 [](DeviceCycle&, DeviceCycle::Library& lib, CallFrame& f, int32_t, int32_t& Result) {
                   int32_t a = 0, b = 0, w = 0, k = 0, r = 0, g = 0;
                   Result = lib.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceNameListCount), &a, &b, &w, &k, &r, &g);
                   if (Result == rcOK) f.Set("NameListCount", Variant::Ansi(NameListCountText(a, b, w, k, r, g)));
                 });
  });

  t.Raises("OnReadNameList");
  t.Raises("OnAfterDownLoad");
  registry.Register<TListControl>("ListControl", std::move(t), &ListControlRows(),
                                  [](const std::shared_ptr<EventChannel>& events) {
                                    return std::make_unique<TListControl>(events);
                                  });
}

}  // namespace itarnvale
