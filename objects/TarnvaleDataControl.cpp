#include "TarnvaleDataControl.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "CodePage.h"
#include "Log.h"
#include "uOString.h"
#include "VariantBuffers.h"

namespace itarnvale {

namespace {

constexpr CycleVariant kDataCycle = CycleVariant::kNoCloseAfterFailedConnect;
// Format descriptions: at most 1023 bytes of text in a 1024-byte buffer.
constexpr size_t kFormatText = 1023;
constexpr size_t kFormatBuffer = kFormatText + 1;
constexpr int32_t kBatchRecords = static_cast<int32_t>(icrecord_layout::kBatchRecords);
// GetLineValue's line: the library reads at most 65535 bytes of it.
constexpr size_t kLineText = 65535;

// The bytes of a byte-array argument; nothing for another value.
std::optional<std::vector<uint8_t>> ArrayArg(const Variant& v) {
  if (v.type() == VarType::Bytes) return v.bytes();
  if (v.type() == VarType::Array) return v.ChangeType(VarType::Bytes).bytes();
  return std::nullopt;
}

// A format text for the library: the first `length` bytes of the array
// (clamped to the array and to 1023) in a zeroed 1024-byte buffer, so the
// text always ends inside the buffer. A value that holds no array gives the
// empty text.
std::vector<char> FormatBufferOf(const Variant& fmt, int64_t length) {
  std::vector<char> buffer(kFormatBuffer, 0);
  if (auto bytes = ArrayArg(fmt)) {
    size_t n = ClampFormatLength(length, bytes->size());
    std::copy_n(bytes->begin(), n, buffer.begin());
  }
  return buffer;
}

// The text of a library-filled buffer, up to its first NUL and never past
// the buffer.
size_t TextLength(const std::vector<char>& buffer) {
  return static_cast<size_t>(std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
}

}  // namespace

// ---- Collection state ----

int32_t RecordCollection::FirstFlag(int32_t Dev_ID, bool client_first) const {
  if (client_first) return 1;
  std::lock_guard lock(mu_);
  return stored_.count(Dev_ID) != 0 ? 0 : 1;
}

void RecordCollection::Settle(int32_t Dev_ID, bool in_step) {
  std::lock_guard lock(mu_);
  if (in_step) stored_.insert(Dev_ID);
  else stored_.erase(Dev_ID);
}

int32_t RequestedRecordCount(int32_t client_count) {
  return client_count >= 1 && client_count <= kBatchRecords ? client_count : kBatchRecords;
}

// A failed read's count is whatever was asked for, not what the terminal
// handed out.
int32_t ValidRecordCount(int32_t status, int32_t count) {
  return status == rcOK ? std::clamp(count, 0, kBatchRecords) : 0;
}

size_t ClampFormatLength(int64_t length, size_t array_size) {
  if (length <= 0) return 0;
  return static_cast<size_t>(std::min<int64_t>({length, static_cast<int64_t>(array_size),
                                                static_cast<int64_t>(kFormatText)}));
}

// ---- BatchReadRecord ----

int32_t TDataControl::BatchReadRecord(DeviceCycle& cycle, int32_t Dev_ID, const Variant& RecordFmt,
                                      int32_t& RecordCount, std::vector<uint8_t>& Records, bool isFirst) {
  return cycle.Run(Dev_ID, {.variant = kDataCycle, .member = "DataControl.BatchReadRecord",
                            .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
    // RecordFmtLen is not used: the format is the array cut at 1023 bytes.
    std::vector<char> format = FormatBufferOf(RecordFmt, static_cast<int64_t>(kFormatText));
    std::vector<uint8_t> batch(icrecord_layout::kBatchSize, 0);
    int32_t count = RequestedRecordCount(RecordCount);
    const int32_t first = collection_.FirstFlag(Dev_ID, isFirst);
    // Until the store below has answered, the terminal's batch is not known
    // to be stored: an exception from here on leaves it to come again.
    collection_.Settle(Dev_ID, false);
    Result = lib.Call(TARNVALE_FUNCTION(NewBatchReadRecord), format.data(), &count, batch.data(), first);
    count = ValidRecordCount(Result, count);
    // A failed read hands out no records: no bytes of it reach the client.
    if (Result != rcOK) std::fill(batch.begin(), batch.end(), 0);
    if (Result == rcOK && count > 0) {
      std::vector<TICRecord> records = DecodeBatch(batch, count);
      // All or nothing, committed before this member returns; the terminal
      // drops the batch only at the next read with isFirst 0. A failed store
      // does not change Result: the batch comes again at the next read.
      const bool stored = cycle.data().AddDeviceDataBatch(records) >= 0;
      if (!stored)
        LogWarning("terminal " + std::to_string(Dev_ID) + ": a batch of " + std::to_string(count) +
                   " records was not stored; the terminal keeps it for the next read");
      collection_.Settle(Dev_ID, stored);
    } else {
      collection_.Settle(Dev_ID, Result == rcOK);
    }
    RecordCount = count;
    Records = std::move(batch);
  }});
}

// ---- The member rows ----

const std::vector<DeviceRow>& DataControlRows() {
  using namespace rows;
  static const std::vector<DeviceRow> kRows = {
      // The two counts as the library writes them (the client's values when
      // it writes none).
      MakeRow({.coclass = "DataControl", .member = "ReadDeviceRecordInfo", .variant = kDataCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(ReadDeviceRecordTotal), Handle{}, P{"RecordMax"}, P{"RecordSave"}),
      MakeRow({.coclass = "DataControl", .member = "ClearAllRecord", .variant = kDataCycle},
              TARNVALE_FUNCTION(NewClearAllReadCard)),
      MakeRow({.coclass = "DataControl", .member = "DeleteRecord", .variant = kDataCycle},
              TARNVALE_FUNCTION(NewDelRecord), P{"RecordCount"}),
      // The text up to its NUL, whatever the status (from a zeroed buffer).
      MakeRow({.coclass = "DataControl", .member = "ReadRecordStorageFormatEx", .variant = kDataCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadRecordStorageFormatEx), P{"RecordLen"}, P{"RecordFormat"}),
      MakeRow({.coclass = "DataControl", .member = "ReadRecordReturnFormatEx", .variant = kDataCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadRecordReturnFormatEx), P{"RecordLen"}, P{"RecordFmt"}),
      MakeRow({.coclass = "DataControl", .member = "SetRecordStorageFormatEx", .variant = kDataCycle},
              TARNVALE_FUNCTION(NewSetRecordStorageFormatEx), P{"RecordFmt"}),
      MakeRow({.coclass = "DataControl", .member = "SetRecordReturnFormatEx", .variant = kDataCycle},
              TARNVALE_FUNCTION(NewSetRecordReturnFormatEx), P{"RecordFmt"}),
      MakeRow({.coclass = "DataControl", .member = "DeleteRecordBeforeDate", .variant = kDataCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(DeleteRecrodBeforeDate), Handle{}, P{"iYear"}, P{"iMonth"}, P{"iDay"},
              P{"DeleteCount"}),

      // ---- List cards: the single calls that leave the name-list cache
      // alone ----
      MakeRow({.coclass = "DataControl", .member = "SetDeviceListCardSaveMaxCount", .variant = kDataCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewSetListCardMaxCount), P{"MaxCount"}),
      MakeRow({.coclass = "DataControl", .member = "ReadDeviceListCardSaveparam", .variant = kDataCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadListCardSaveParam), P{"ListCardLen"}, P{"StartAddr"}, P{"MaxCount"},
              P{"WhiteCount"}, P{"BlackCardCount"}),
      // ListCardLen is the member's own variable: the client's stays.
      MakeRow({.coclass = "DataControl", .member = "ReadListCardCount", .variant = kDataCycle,
               .outs = Outs::kAlways, .unused = "ListCardLen"},
              TARNVALE_FUNCTION(ReadListCardCount), Handle{}, Scratch{}, P{"max"}, P{"allow"}, P{"black"}),
      // The library reads Card, TestResult and ListCardData and writes its
      // answer into the last two.
      MakeRow({.coclass = "DataControl", .member = "TestDeviceListCard", .variant = kDataCycle,
               .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewTestListCard), P{"Card"}, P{"TestResult"}, P{"ListCardCount"},
              P{"ListCardData"}),
      MakeRow({.coclass = "DataControl", .member = "DownLoadListCard", .variant = kDataCycle},
              TARNVALE_FUNCTION(NewDownLoadCardList), P{"ListCardFmt"}, P{"CardType"}, P{"WeekTime"},
              P{"BeginTime"}, P{"EndTime"}, P{"CardList"}, P{"EmpIDList"}, P{"EmpNameList"}),
      // The client supplies the storage format itself.
      MakeRow({.coclass = "DataControl", .member = "AddOneWhiteListCardTime", .variant = kDataCycle},
              TARNVALE_FUNCTION(NewSetAllowedCardEx), P{"Fmt"}, P{"WeekPass"}, P{"BeginPass"}, P{"EndPass"},
              P{"Card"}, P{"Emp_ID"}, P{"Emp_Name"}),
  };
  return kRows;
}

// ---- The binding ----

namespace {

using FormatRead = LibraryFunction<int32_t(int32_t*, char*)>;

// The names of a format read's three outs.
struct FormatOuts {
  const char* len;
  const char* fmt;
  const char* fmt_len;
};
constexpr FormatOuts kRecordFormatOuts{"RecordLen", "RecordFmt", "RecordFmtLen"};
constexpr FormatOuts kListCardFormatOuts{"ListCardLen", "ListCardFmt", "ListCardFmtLen"};

// ReadDeviceRecordSaveFormat, ReadDeviceRecordReturnFormat and
// ReadDeviceListCardSaveFormat: after every call that got past the connect,
// the length as the library wrote it, the format the text up to its NUL as
// exactly that many bytes, and that count.
void FormatReadHandler(const BindingContext& ctx, Call& c, FormatRead fn, const char* member,
                       FormatOuts outs = kRecordFormatOuts) {
  std::shared_ptr<CallFrame> f = c.shared_frame();
  const int32_t dev = IntArg(*f, "Dev_ID");
  OnTerminal(ctx, c, dev, [f, fn, member, dev, outs](DeviceCycle& cycle) {
    f->Return(Variant::I4(cycle.Run(dev, {.variant = kDataCycle, .member = member,
                                          .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
      int32_t len = IntArg(*f, outs.len);
      std::vector<char> buffer(kFormatBuffer, 0);
      Result = lib.Call(fn, &len, buffer.data());
      buffer.back() = '\0';
      const size_t n = TextLength(buffer);
      f->Set(outs.len, Variant::I4(len));
      f->Set(outs.fmt, Variant::Bytes(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)));
      f->Set(outs.fmt_len, Variant::I4(static_cast<int32_t>(n)));
    }})));
  });
}

// The terminal's list-card storage format into `format` (zeroed, 1024
// bytes). Its status.
int32_t ReadListCardFormat(DeviceCycle::Library& lib, std::vector<char>& format) {
  int32_t len = 0;
  format.assign(kFormatBuffer, 0);
  int32_t st = lib.Call(TARNVALE_FUNCTION(NewReadListCardSaveFormat), &len, format.data());
  format.back() = '\0';
  return st;
}

// Runs `work` as the member's operation on its terminal; the frame's return
// is the result.
void ListCardHandler(const BindingContext& ctx, Call& c, const char* member,
                     std::function<void(DeviceCycle& cycle, DeviceCycle::Library&, CallFrame&, int32_t Dev_ID,
                                        int32_t& Result)>
                         work) {
  std::shared_ptr<CallFrame> f = c.shared_frame();
  const int32_t dev = IntArg(*f, "Dev_ID");
  OnTerminal(ctx, c, dev, [f, member, dev, work](DeviceCycle& cycle) {
    f->Return(Variant::I4(cycle.Run(dev, {.variant = kDataCycle, .member = member,
                                          .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
      work(cycle, lib, *f, dev, Result);
    }})));
  });
}

// AddOneWhiteListCard / AddOneBlackListCard: from generation 4.0 the
// terminal's storage format, read first; below 4.0 an all-zero format. The
// card is sent either way and Result is the status of sending it: after a
// format read that fails the format is all zero, as for an older terminal.
void AddOneCard(DeviceCycle::Library& lib, CallFrame& f, bool allowed, int32_t& Result) {
  double generation = 0;
  Result = lib.Call(TARNVALE_FUNCTION(NewGetDeviceType), &generation);
  std::vector<char> format(kFormatBuffer, 0);
  if (Result == rcOK && generation >= 4.0 && ReadListCardFormat(lib, format) != rcOK)
    std::fill(format.begin(), format.end(), 0);
  const std::string card = ShortAnsiText(f, "Card"), emp = ShortAnsiText(f, "Emp_ID"), name = ShortAnsiText(f, "Emp_Name");
  if (allowed)
    Result = lib.Call(TARNVALE_FUNCTION(NewSetAllowedCard), static_cast<const char*>(format.data()), card.c_str(),
                      emp.c_str(), name.c_str());
  else
    Result = lib.Call(TARNVALE_FUNCTION(NewSetBlackCard), static_cast<const char*>(format.data()), card.c_str(),
                      emp.c_str(), name.c_str());
}

// The two batch reads that keep the records on the terminal's side as they
// are (nothing stored here): the generation is asked first (its value is not
// used), the format is the first RecordFmtLen bytes of the array (clamped);
// Records is the whole batch when the count is above 0, otherwise Null.
template <typename Fn>
void PlainBatchHandler(const BindingContext& ctx, Call& c, const char* member, const char* count_name,
                       Fn call_library) {
  std::shared_ptr<CallFrame> f = c.shared_frame();
  const int32_t dev = IntArg(*f, "Dev_ID");
  OnTerminal(ctx, c, dev, [f, member, count_name, dev, call_library](DeviceCycle& cycle) {
    f->Return(Variant::I4(cycle.Run(dev, {.variant = CycleVariant::kStandard, .member = member,
                                          .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
      double generation = 0;
      Result = lib.Call(TARNVALE_FUNCTION(NewGetDeviceType), &generation);
      std::vector<char> format = FormatBufferOf(f->Arg("RecordFmt"), IntArg(*f, "RecordFmtLen"));
      std::vector<uint8_t> batch(icrecord_layout::kBatchSize, 0);
      int32_t count = RequestedRecordCount(IntArg(*f, count_name));
      Result = call_library(lib, *f, format.data(), &count, batch.data());
      count = ValidRecordCount(Result, count);
      f->Set(count_name, Variant::I4(count));
      f->Set("Records", count > 0 ? Variant::Bytes(std::move(batch)) : Variant::Null());
    }})));
  });
}

}  // namespace

void RegisterDataControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  // Which terminals' last batch is stored: one for the process, shared by
  // every DataControl object and owned by the class's handlers.
  auto collection = std::make_shared<RecordCollection>();
  ClassTable<TDataControl> t;

  t.Add("ReadDeviceRecordSaveFormat", M::Method, [&ctx](TDataControl&, Call& c) {
    FormatReadHandler(ctx, c, TARNVALE_FUNCTION(NewReadRecordSaveFormat), "DataControl.ReadDeviceRecordSaveFormat");
  });
  t.Add("ReadDeviceRecordReturnFormat", M::Method, [&ctx](TDataControl&, Call& c) {
    FormatReadHandler(ctx, c, TARNVALE_FUNCTION(NewReadRecordReturnFormat),
                      "DataControl.ReadDeviceRecordReturnFormat");
  });

  // A format that is not a byte array gives 12 before any connect; the
  // length is clamped to the array and to 1023 bytes.
  t.Add("SetDeviceRecordSaveFormat", M::Method, [&ctx](TDataControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t dev = IntArg(*f, "Dev_ID");
    OnTerminal(ctx, c, dev, [f, dev](DeviceCycle& cycle) {
      f->Return(Variant::I4(cycle.Run(
          dev, {.variant = CycleVariant::kStandard, .member = "DataControl.SetDeviceRecordSaveFormat",
                .check = [&] { return ArrayArg(f->Arg("RecordFmt")) ? rcOK : rcBadArgument; },
                .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
                  Result = rcException;  // an exception below closes and answers 8
                  std::vector<char> format = FormatBufferOf(f->Arg("RecordFmt"), IntArg(*f, "RecordLen"));
                  Result = lib.Call(TARNVALE_FUNCTION(NewSetRecordSaveFormat), format.data(),
                                    static_cast<int32_t>(TextLength(format)));
                }})));
    });
  });
  t.Add("SetDeviceRecordReturnFormat", M::Method, [&ctx](TDataControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t dev = IntArg(*f, "Dev_ID");
    OnTerminal(ctx, c, dev, [f, dev](DeviceCycle& cycle) {
      f->Return(Variant::I4(cycle.Run(
          dev, {.variant = kDataCycle, .member = "DataControl.SetDeviceRecordReturnFormat",
                .check = [&] { return ArrayArg(f->Arg("RecordFmt")) ? rcOK : rcBadArgument; },
                .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
                  // An exception answers 8 and leaves the connection open.
                  try {
                    std::vector<char> format = FormatBufferOf(f->Arg("RecordFmt"), IntArg(*f, "RecordFmtLen"));
                    Result = lib.Call(TARNVALE_FUNCTION(NewSetRecordReturnFormat), IntArg(*f, "RecordLen"),
                                      static_cast<const char*>(format.data()));
                  } catch (const std::exception& e) {
                    LogError(std::string("DataControl.SetDeviceRecordReturnFormat: ") + e.what());
                    Result = rcException;
                  }
                }})));
    });
  });

  // No behaviour: nothing is written, Result included.
  t.Add("ReadRecord", M::Method, [](TDataControl&, Call&) {});
  t.Add("GetAllDeviceAllNewData", M::Method, [](TDataControl&, Call&) {});
  t.Add("ReadAllRecord", M::Method, [](TDataControl&, Call&) {});

  t.Add("BatchReadRecord", M::Method, [&ctx](TDataControl& o, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t dev = IntArg(*f, "Dev_ID");
    OnTerminal(ctx, c, dev, [&o, f, dev](DeviceCycle& cycle) {
      int32_t count = IntArg(*f, "RecordCount");
      const Variant& first = f->Arg("isFirst");
      const bool is_first = !first.is_empty() && !first.is_null() && first.ToInt32("isFirst") != 0;
      std::vector<uint8_t> records;
      const int32_t result = o.BatchReadRecord(cycle, dev, f->Arg("RecordFmt"), count, records, is_first);
      if (!records.empty()) {
        f->Set("RecordCount", Variant::I4(count));
        f->Set("Records", Variant::Bytes(std::move(records)));
      }
      f->Return(Variant::I4(result));
    });
  });
  t.Add("BatchReadRecordNotDel", M::Method, [&ctx](TDataControl&, Call& c) {
    PlainBatchHandler(ctx, c, "DataControl.BatchReadRecordNotDel", "RecordCount",
                      [](DeviceCycle::Library& lib, CallFrame& f, char* format, int32_t* count, uint8_t* batch) {
                        return lib.Call(TARNVALE_FUNCTION(NewReadRecordNotDel), static_cast<const char*>(format),
                                        IntArg(f, "StratNo"), count, batch);
                      });
  });
  t.Add("BatchReadDelRecord", M::Method, [&ctx](TDataControl&, Call& c) {
    PlainBatchHandler(ctx, c, "DataControl.BatchReadDelRecord", "Count",
                      [](DeviceCycle::Library& lib, CallFrame& f, char* format, int32_t* count, uint8_t* batch) {
                        return lib.Call(TARNVALE_FUNCTION(NewBatchReadDelRecord), static_cast<const char*>(format),
                                        IntArg(f, "Control"), count, batch);
                      });
  });

  // No terminal: the library's line parser. Result true (-1) when the
  // library answers non-zero; Value the buffer's text up to its NUL.
  t.Add("GetLineValue", M::Method, [&ctx](TDataControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f](DeviceCycle& cycle) {
      std::string line = AnsiText(*f, "StrLine"), key = AnsiText(*f, "StrKey");
      if (line.size() > kLineText) line.resize(kLineText);
      if (key.size() >= kFormatBuffer) key.resize(kFormatText);
      std::vector<uint8_t> value(kFormatBuffer, 0);
      auto found = cycle.library().library().Invoke(TARNVALE_FUNCTION(GetLineValue), line.c_str(), key.c_str(),
                                                     reinterpret_cast<char*>(value.data()));
      value.back() = 0;
      f->Set("Value", rows::TextToVariant(value));
      f->Return(Variant::Bool(found.has_value() && *found != 0));
    });
  });

  // ---- List cards ----
  t.Add("ReadDeviceListCardSaveFormat", M::Method, [&ctx](TDataControl&, Call& c) {
    FormatReadHandler(ctx, c, TARNVALE_FUNCTION(NewReadListCardSaveFormat),
                      "DataControl.ReadDeviceListCardSaveFormat", kListCardFormatOuts);
  });
  // A format that is not a byte array gives 12 before any connect; the
  // length is clamped to the array and to 1023 bytes. An exception answers
  // 8 and leaves the connection open.
  t.Add("SetDeviceListCardSaveFormat", M::Method, [&ctx](TDataControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t dev = IntArg(*f, "Dev_ID");
    OnTerminal(ctx, c, dev, [f, dev](DeviceCycle& cycle) {
      f->Return(Variant::I4(cycle.Run(
          dev, {.variant = kDataCycle, .member = "DataControl.SetDeviceListCardSaveFormat",
                .check = [&] { return ArrayArg(f->Arg("ListCardFmt")) ? rcOK : rcBadArgument; },
                .operation = [&](DeviceCycle::Library& lib, int32_t& Result) {
                  try {
                    std::vector<char> format = FormatBufferOf(f->Arg("ListCardFmt"), IntArg(*f, "ListCardFmtLen"));
                    Result = lib.Call(TARNVALE_FUNCTION(NewSetListCardSaveForamt),
                                      static_cast<const char*>(format.data()),
                                      static_cast<int32_t>(TextLength(format)));
                  } catch (const std::exception& e) {
                    LogError(std::string("DataControl.SetDeviceListCardSaveFormat: ") + e.what());
                    Result = rcException;
                  }
                }})));
    });
  });
  t.Add("AddOneWhiteListCard", M::Method, [&ctx](TDataControl&, Call& c) {
    ListCardHandler(ctx, c, "DataControl.AddOneWhiteListCard",
                    [](DeviceCycle&, DeviceCycle::Library& lib, CallFrame& f, int32_t, int32_t& Result) {
                      AddOneCard(lib, f, true, Result);
                    });
  });
  t.Add("AddOneBlackListCard", M::Method, [&ctx](TDataControl&, Call& c) {
    ListCardHandler(ctx, c, "DataControl.AddOneBlackListCard",
                    [](DeviceCycle&, DeviceCycle::Library& lib, CallFrame& f, int32_t, int32_t& Result) {
                      AddOneCard(lib, f, false, Result);
                    });
  });
  // The storage format first; only when it was read is the card sent.
  t.Add("AddDoorPassListCard", M::Method, [&ctx](TDataControl&, Call& c) {
    ListCardHandler(ctx, c, "DataControl.AddDoorPassListCard",
                    [](DeviceCycle&, DeviceCycle::Library& lib, CallFrame& f, int32_t, int32_t& Result) {
                      std::vector<char> format;
                      Result = ReadListCardFormat(lib, format);
                      if (Result != rcOK) return;
                      const std::string begin = ShortAnsiText(f, "BeginPass"), end = ShortAnsiText(f, "EndPass"),
                                        card = ShortAnsiText(f, "Card"), emp = ShortAnsiText(f, "Emp_ID"),
                                        name = ShortAnsiText(f, "Emp_Name");
                      Result = lib.Call(TARNVALE_FUNCTION(NewSetAllowedCardEx),
                                        static_cast<const char*>(format.data()), IntArg(f, "WeekPass"),
                                        begin.c_str(), end.c_str(), card.c_str(), emp.c_str(), name.c_str());
                    });
  });
  // Deletions: the terminal first; on its 0 the name-list cache forgets the
  // same cards (table and copy), so a later download sends them again.
  struct Deletion {
    const char* member;
    enum { kOneAllowed, kOneBlocked, kAllAllowed, kAllBlocked, kAll, kByCard } what;
  };
  static const Deletion kDeletions[] = {
      {"DeleteOnWhiteListCard", Deletion::kOneAllowed}, {"DeleteOnBlackListCard", Deletion::kOneBlocked},
      {"DeleteAllWhiteListCard", Deletion::kAllAllowed}, {"DeleteAllBlackListCard", Deletion::kAllBlocked},
      {"DeleteAllListCard", Deletion::kAll},             {"DeleteAllListCardByCardNo", Deletion::kByCard},
  };
  for (const Deletion& d : kDeletions) {
    t.Add(d.member, M::Method, [&ctx, &d](TDataControl&, Call& c) {
      ListCardHandler(ctx, c, d.member, [&d](DeviceCycle& cycle, DeviceCycle::Library& lib, CallFrame& f,
                                             int32_t dev, int32_t& Result) {
        TDataController& data = cycle.data();
        switch (d.what) {
          case Deletion::kOneAllowed:
            return DeleteListCards(lib, data, dev, ListDeletion::kOneAllowed, ShortAnsiText(f, "Card"), Result);
          case Deletion::kOneBlocked:
            return DeleteListCards(lib, data, dev, ListDeletion::kOneBlocked, ShortAnsiText(f, "Card"), Result);
          case Deletion::kAllAllowed:
            return DeleteListCards(lib, data, dev, ListDeletion::kAllAllowed, {}, Result);
          case Deletion::kAllBlocked:
            return DeleteListCards(lib, data, dev, ListDeletion::kAllBlocked, {}, Result);
          case Deletion::kAll:
            return DeleteListCards(lib, data, dev, ListDeletion::kAll, {}, Result);
          case Deletion::kByCard: {
            const std::string card = ShortAnsiText(f, "Card");
            Result = lib.Call(TARNVALE_FUNCTION(NewDeleteAllCardByEmpID), card.c_str());
            if (Result == rcOK) data.DeleteNameListCardAllTypes(dev, card);
            break;
          }
        }
      });
    });
  }
  // Pass-time texts: no terminal, the database. Lines cut at CR, LF and
  // CR LF, kept each followed by CR LF. A text that could not be stored
  // answers -1.
  t.Add("SetLisCardTime", M::Method, [&ctx](TDataControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    TDataController* data = &ctx.data;
    OnDatabase(ctx, c, [f, data] {
      const bool stored = data->SetDoorPassTime(IntArg(*f, "Dev_ID"), SplitLines(AnsiText(*f, "PassTime")));
      f->Return(Variant::I4(stored ? rcOK : rcDirectoryError));
    });
  });
  t.Add("GetListCardTime", M::Method, [&ctx](TDataControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    TDataController* data = &ctx.data;
    OnDatabase(ctx, c, [f, data] {
      std::string text;
      for (const std::string& line : data->GetDoorPassTime(IntArg(*f, "Dev_ID"))) text += line + "\r\n";
      f->Set("PassTime", Variant::Ansi(text));
      f->Return(Variant::I4(rcOK));
    });
  });

  registry.Register<TDataControl>("DataControl", std::move(t), &DataControlRows(),
                                  [collection](const auto&) { return std::make_unique<TDataControl>(*collection); });
}

void DeleteListCards(DeviceCycle::Library& lib, TDataController& data, int32_t dev, ListDeletion what,
                     const std::string& card, int32_t& Result) {
  switch (what) {
    case ListDeletion::kOneAllowed:
    case ListDeletion::kOneBlocked: {
      const bool allowed = what == ListDeletion::kOneAllowed;
      Result = allowed ? lib.Call(TARNVALE_FUNCTION(NewDeleteAllowedCard), card.c_str())
                       : lib.Call(TARNVALE_FUNCTION(NewDeleteBlackCard), card.c_str());
      if (Result == rcOK) data.DeleteNameListCard(dev, allowed ? 1 : 0, SystemCodePage().ToUtf8(card));
      break;
    }
    case ListDeletion::kAllAllowed:
      Result = lib.Call(TARNVALE_FUNCTION(NewDeleteAllAllowedCard));
      if (Result == rcOK) data.DeleteNameListByType(dev, 1);
      break;
    case ListDeletion::kAllBlocked:
      Result = lib.Call(TARNVALE_FUNCTION(NewDeleteAllBlackCard));
      if (Result == rcOK) data.DeleteNameListByType(dev, 0);
      break;
    case ListDeletion::kAll:
      // The terminal empties every list: every row of it goes.
      Result = lib.Call(TARNVALE_FUNCTION(NewDeleteAllCard));
      if (Result == rcOK) data.DeleteNameListOfDevice(dev);
      break;
  }
}

}  // namespace itarnvale
