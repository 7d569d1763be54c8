/*
 * Runs automation calls off the main thread and checks bindings against the type library.
 * OnTerminal and OnDatabase defer a call, queue its work on a terminal worker or on the database
 * queue, and through Finishing post the outcome, result or exception, back to the apartment.
 * RunRow and RunRowOn do this for a table-driven DeviceRow, reading the terminal key and returning
 * the library's int32 result. The rows helpers fill fixed-size byte buffers from client arguments
 * and turn buffers and library pointers back into variants. CheckCoverage, with CheckRow, compares
 * registered classes, rows and a not-built list with the type library and returns each problem
 * found as text.
 */
#include "Binding.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "CodePage.h"
#include "DeviceProtocol.h"
#include "Log.h"
#include "NameCase.h"
#include "VariantBuffers.h"

namespace itarnvale {

using automation::Member;
using automation::MemberKind;
using automation::Param;
using automation::ParamDir;
using automation::TypeKind;

namespace {

// Posts the call's end to the main thread once `work` has run.
template <typename Work>
auto Finishing(Apartment& apartment, Call::Completion done, Work work) {
  // The apartment is captured by reference, so it must outlive every queued job. Any exception
  // from work is caught and handed to done instead of escaping on the worker thread; done runs on
  // the apartment whether work succeeded or failed.
  return [&apartment, done = std::move(done), work = std::move(work)](auto&&... args) {
    std::exception_ptr error;
    try {
      work(args...);
    } catch (...) {
      error = std::current_exception();
    }
    apartment.Post([done, error] { done(error); });
  };
}

}  // namespace

// Defers the call first so the client's reply waits for the posted completion, then queues the
// work on the worker for `key`. An accepted job returns at once; a full queue or a stopping server
// throws kBusy here, e.g. "too many calls waiting for terminal 3 (TerminalQueueLimit 8)", or "the
// searches" when key is kNoTerminal.
void OnTerminal(const BindingContext& ctx, Call& call, int64_t key, std::function<void(DeviceCycle&)> work) {
  Call::Completion done = call.Defer();
  auto job = Finishing(ctx.apartment, std::move(done), std::move(work));
  switch (ctx.workers.Submit(key, [job](DeviceCycle& cycle) mutable { job(cycle); })) {
    case DeviceWorkers::Queued::kAccepted: return;
    case DeviceWorkers::Queued::kFull:
      throw AutomationError(hresult::kBusy, "too many calls waiting for " +
                                                (key == DeviceWorkers::kNoTerminal ? std::string("the searches")
                                                                                   : "terminal " + std::to_string(key)) +
                                                " (TerminalQueueLimit " +
                                                std::to_string(ctx.workers.terminal_queue_limit()) + ")");
    case DeviceWorkers::Queued::kStopped: throw AutomationError(hresult::kBusy, "the server is stopping");
  }
}

// The same deferral and completion path as OnTerminal but on the database queue; a refused Post
// becomes kBusy.
void OnDatabase(const BindingContext& ctx, Call& call, std::function<void()> work) {
  Call::Completion done = call.Defer();
  auto job = Finishing(ctx.apartment, std::move(done), std::move(work));
  if (!ctx.database.Post([job]() mutable { job(); }))
    throw AutomationError(hresult::kBusy, "too many calls waiting for the database");
}

// The key parameter picks the worker. The worker gets a shared_ptr to the frame so the frame lives
// on after this returns; row is captured by reference and must outlive the queued work.
void RunRow(const BindingContext& ctx, const DeviceRow& row, Call& call) {
  std::shared_ptr<CallFrame> frame = call.shared_frame();
  const int32_t key = frame->Arg(row.key_param).ToInt32(row.key_param);
  OnTerminal(ctx, call, key, [&row, frame](DeviceCycle& cycle) { RunRowOn(row, cycle, *frame); });
}

// Runs on the worker: reads the key again, builds the row's steps, runs them on the cycle and
// stores the library's int32 result as the call's return value.
int32_t RunRowOn(const DeviceRow& row, DeviceCycle& cycle, CallFrame& frame) {
  const int32_t key = frame.Arg(row.key_param).ToInt32(row.key_param);
  // Declared before steps, keep is destroyed after them, so the buffers they point into stay valid
  // for the whole Run.
  std::shared_ptr<void> keep;  // the call's buffers, alive through the cycle
  DeviceCycle::Steps steps = row.steps(frame, keep);
  const int32_t result = cycle.Run(key, steps);
  frame.Return(Variant::I4(result));
  return result;
}

// ---- Row helpers ----

namespace rows {

// The buffer size for argument i from the function table: for kOutEntries it is entry size times
// entry count, e.g. 3 entries of 40 bytes give 120. An unknown function, an index at or past
// kMaxArgs or a size of 0 falls back to kTextBufferSize.
size_t BufferSize(std::string_view function, size_t i) {
  const sdk::FunctionSpec* f = sdk::FindFunction(function);
  if (f == nullptr || i >= sdk::kMaxArgs) return CallFrame::kTextBufferSize;
  const sdk::ArgSpec& a = f->args[i];
  size_t n = a.kind == sdk::ArgKind::kOutEntries ? static_cast<size_t>(a.size) * a.count : a.size;
  return n == 0 ? CallFrame::kTextBufferSize : n;
}

// The overloads pick the automation type from the C type, so an out value keeps its width and
// sign: int64 becomes I8, uint8 UI1, int16 I2.
Variant ValueToVariant(int32_t v) { return Variant::I4(v); }
Variant ValueToVariant(int64_t v) { return Variant::Int(VarType::I8, v); }
Variant ValueToVariant(double v) { return Variant::R8(v); }
Variant ValueToVariant(uint8_t v) { return Variant::UInt(VarType::UI1, v); }
Variant ValueToVariant(uint32_t v) { return Variant::UInt(VarType::UI4, v); }
Variant ValueToVariant(int16_t v) { return Variant::Int(VarType::I2, v); }

// Stops at the first NUL; a buffer with none is taken whole, so text that fills the buffer is
// kept.
Variant TextToVariant(const std::vector<uint8_t>& buffer) {
  auto end = std::find(buffer.begin(), buffer.end(), uint8_t{0});
  return Variant::Ansi(std::string(buffer.begin(), end));
}

Variant BlockToVariant(const std::vector<uint8_t>& buffer) { return Variant::Bytes(buffer); }

namespace {
// The client's value of an [in] or [in,out] parameter; Empty for an [out].
const Variant* InValue(const CallFrame& f, const std::string& name) {
  for (const Param& p : f.member().params) {
    if (automation::FoldName(p.name) != automation::FoldName(name)) continue;
    if (p.dir == ParamDir::Out) return nullptr;
    const Variant& v = f.Arg(name);
    return v.is_empty() || v.is_null() ? nullptr : &v;
  }
  throw std::logic_error("row of " + f.member().name + " names no parameter " + name);
}
}  // namespace

// Each conversion passes the parameter's name, so a value that does not convert fails naming it,
// while an absent value defaults instead of failing.
int64_t IntegerArg(const CallFrame& f, const std::string& name) {
  const Variant* v = InValue(f, name);
  return v ? v->ToInt64(name) : 0;
}

double DoubleArg(const CallFrame& f, const std::string& name) {
  const Variant* v = InValue(f, name);
  return v ? v->ChangeType(VarType::R8, name).ToDouble() : 0.0;
}

std::string AnsiArg(const CallFrame& f, const std::string& name) {
  const Variant* v = InValue(f, name);
  return v ? v->ChangeType(VarType::AnsiStr, name).ansi() : std::string();
}

// Unlike InValue, this checks Null only: an Empty value gives false.
bool NullArg(const CallFrame& f, const std::string& name) { return f.Arg(name).is_null(); }

// Copies at most size-1 bytes, e.g. 15 into a 16-byte buffer, leaving the last byte untouched so a
// zeroed buffer keeps its terminating NUL; an empty buffer receives nothing.
void CopyText(std::string_view ansi, std::vector<uint8_t>& buffer) {
  if (buffer.empty()) return;
  std::string_view kept = SystemCodePage().CutAnsi(ansi, buffer.size() - 1);
  std::copy(kept.begin(), kept.end(), buffer.begin());
}

// Copies no more than the buffer holds but returns the full length of the client's array, so a
// caller can compare the two; a value that is neither Bytes nor Array copies nothing and returns
// 0.
size_t CopyBytes(const CallFrame& f, const std::string& name, std::vector<uint8_t>& buffer) {
  const Variant* v = InValue(f, name);
  if (v == nullptr || (v->type() != VarType::Bytes && v->type() != VarType::Array)) return 0;
  std::vector<uint8_t> bytes;
  try {
    bytes = v->ChangeType(VarType::Bytes, name).bytes();
  } catch (const TypeMismatch& e) {
    throw BadArgument(e.what());  // an array element that is no byte
  }
  std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
  return bytes.size();
}

// The length is checked before anything is copied and must lie in 0..buffer size, e.g. 0..64 for a
// 64-byte buffer. For text, a Null value only sets `null` and leaves the buffer as it was.
void PrepareSized(const CallFrame& f, const Sized& src, bool text, std::vector<uint8_t>& buffer, bool& null) {
  const int64_t length = IntegerArg(f, src.length);
  if (length < 0 || static_cast<uint64_t>(length) > buffer.size())
    throw BadArgument(std::string(src.length) + " " + std::to_string(length) + " is outside 0.." +
                      std::to_string(buffer.size()));
  if (text) {
    if (NullArg(f, src.name)) {
      null = true;
      return;
    }
    std::string ansi = AnsiArg(f, src.name);
    // Unlike CopyText, the text may fill the whole buffer with no NUL after it.
    std::string_view kept = SystemCodePage().CutAnsi(ansi, buffer.size());
    std::copy(kept.begin(), kept.end(), buffer.begin());
    return;
  }
  // A length above the array sends the array and zeros after it (the buffer
  // starts zeroed). A value that is no byte array gives no bytes at all: it
  // is refused unless the length asks for none.
  const Variant* v = InValue(f, src.name);
  const bool bytes = v != nullptr && (v->type() == VarType::Bytes || v->type() == VarType::Array);
  if (!bytes && length > 0)
    throw BadArgument(std::string(src.length) + " " + std::to_string(length) + " for " + src.name +
                      ", which is no byte array");
  // The count CopyBytes returns goes unused here; the length already checked above is what the
  // call passes on.
  CopyBytes(f, src.name, buffer);
}

// Count is 0 when the source names no count parameter. The encoded block is kept in `state`, so it
// lives past this call, and its size must equal the buffer's exactly; client text the encoder
// rejects becomes BadArgument, a size mismatch a logic_error.
void PrepareTable(const CallFrame& f, const TableIn& src, std::vector<uint8_t>& buffer, RowState& state) {
  const int32_t count = src.count == nullptr ? 0 : static_cast<int32_t>(IntegerArg(f, src.count));
  try {
    state.table = src.encode(count, AnsiArg(f, src.name));
  } catch (const TableTextError& e) {
    throw BadArgument(std::string(src.name) + ": " + e.what());
  }
  if (state.table.bytes.size() != buffer.size())
    throw std::logic_error(std::string(src.name) + ": a block of " + std::to_string(state.table.bytes.size()) +
                           " bytes for a buffer of " + std::to_string(buffer.size()));
  std::copy(state.table.bytes.begin(), state.table.bytes.end(), buffer.begin());
}

// A null pointer becomes Null. If the library returned the frame's own text buffer, the frame
// converts that buffer into the argument and its value is returned; any other pointer is read up
// to its first NUL or kTextBufferSize bytes.
Variant RefToVariant(CallFrame& f, const std::string& name, const char* text) {
  if (text == nullptr) return Variant::Null();
  const char* own = f.TextBuffer(name);
  if (text == own) {
    f.SetFromTextBuffer(name);
    return f.Arg(name);
  }
  // Text the library keeps: NUL-terminated within its text size.
  return Variant::Ansi(std::string(text, ::strnlen(text, CallFrame::kTextBufferSize)));
}

// A negative count is clamped to 0.
Variant SizedBlockToVariant(const std::vector<uint8_t>& buffer, int32_t count) {
  Variant v;
  BufferToVariant(buffer, v, count < 0 ? 0 : static_cast<size_t>(count));
  return v;
}

// True only for a kInOutText argument of a function in the table.
bool LibraryReads(std::string_view function, size_t i) {
  const sdk::FunctionSpec* f = sdk::FindFunction(function);
  return f != nullptr && i < sdk::kMaxArgs && f->args[i].kind == sdk::ArgKind::kInOutText;
}

}  // namespace rows

// ---- The coverage check ----

namespace {

// Whether a row's C argument kind fits the function table's argument kind.
bool KindFits(rows::SlotKind slot, sdk::ArgKind table) {
  using K = sdk::ArgKind;
  using S = rows::SlotKind;
  // One slot kind may fit several table kinds, e.g. kConstText fits kInText and kInBytes; a slot
  // kind not handled in the switch reaches the final false.
  switch (slot) {
    case S::kHandle: return table == K::kHandle;
    case S::kValue: return table == K::kInInt32 || table == K::kInInt64;
    case S::kDouble: return table == K::kInDouble;
    case S::kText: return table == K::kOutText || table == K::kInOutText;
    case S::kConstText: return table == K::kInText || table == K::kInBytes;
    case S::kBlock: return table == K::kOutBlock || table == K::kOutEntries;
    case S::kConstBlock: return table == K::kInBlock || table == K::kInBytes;
    case S::kPointer:
      return table == K::kOutInt32 || table == K::kInOutInt32 || table == K::kOutInt64 || table == K::kOutDouble ||
             table == K::kOutInt8 || table == K::kOutRef;
  }
  return false;
}

// The slot kinds whose memory the library writes into.
bool WritesThrough(rows::SlotKind k) {
  return k == rows::SlotKind::kText || k == rows::SlotKind::kBlock || k == rows::SlotKind::kPointer;
}

// Collects every problem instead of stopping at the first, except that a member missing from the
// type library or a function missing from the table ends the check, since the later steps need
// them. The key, the unused parameter and each kParam argument are counted by folded name: each
// must name a non-retval parameter and be used once, and each non-retval parameter must be used.
void CheckRow(const automation::CoClass& c, const DeviceRow& row, std::vector<std::string>& problems) {
  const std::string where = c.name + "." + row.member + ": ";
  const Member* m = c.iface.Find(row.member, row.kind);
  if (m == nullptr) {
    problems.push_back(where + "no such member in the type library");
    return;
  }
  // The member was found, but the row's spelling differs from the type library's, and that is
  // still reported.
  if (m->name != row.member) problems.push_back(where + "spelt " + m->name + " in the type library");
  std::map<std::string, int> used;  // folded parameter name -> uses
  used[automation::FoldName(row.key_param)]++;
  if (!row.unused.empty()) used[automation::FoldName(row.unused)]++;
  for (const RowArg& a : row.args)
    if (a.from == RowArg::From::kParam) used[automation::FoldName(a.param)]++;
  for (const auto& [name, n] : used) {
    const Param* p = nullptr;
    for (const Param& q : m->params)
      if (automation::FoldName(q.name) == name && q.dir != ParamDir::RetVal) p = &q;
    if (p == nullptr) problems.push_back(where + "no parameter " + name);
    if (n > 1) problems.push_back(where + "parameter " + name + " used " + std::to_string(n) + " times");
  }
  for (const Param& q : m->params)
    if (q.dir != ParamDir::RetVal && used.count(automation::FoldName(q.name)) == 0)
      problems.push_back(where + "parameter " + q.name + " not used");
  const sdk::FunctionSpec* f = sdk::FindFunction(row.function);
  if (f == nullptr) {
    problems.push_back(where + "no library function " + row.function + " in the function table");
    return;
  }
  if (sdk::ArgCount(*f) != row.args.size())
    problems.push_back(where + row.function + " takes " + std::to_string(sdk::ArgCount(*f)) + " arguments in the function table");
  // Stops at kMaxArgs even when the row has more arguments, since the table holds no more; the
  // count mismatch is already reported above.
  for (size_t i = 0; i < row.args.size() && i < sdk::kMaxArgs; ++i) {
    const RowArg& a = row.args[i];
    // An argument taken from the handle is checked as kHandle whatever kind the row names.
    const rows::SlotKind k = a.from == RowArg::From::kHandle ? rows::SlotKind::kHandle : a.kind;
    if (!KindFits(k, f->args[i].kind))
      problems.push_back(where + "argument " + std::to_string(i + 1) + " of " + row.function +
                         " does not fit the function table");
    // The library reads as many bytes as another argument says: the row
    // checks that length against the buffer before the call.
    if (f->args[i].kind == sdk::ArgKind::kInBytes) {
      // length_arg is 0-based: with 2 the row's length_param must be the param of row.args[2],
      // reported as argument 3.
      const size_t at = f->args[i].length_arg;
      if (a.length_param.empty())
        problems.push_back(where + "argument " + std::to_string(i + 1) + " of " + row.function +
                           " is read by length: it needs a Sized source");
      else if (at >= row.args.size() || automation::FoldName(row.args[at].param) != automation::FoldName(a.length_param))
        problems.push_back(where + "the length of argument " + std::to_string(i + 1) + " is " + a.length_param +
                           ", but " + row.function + " takes it as argument " + std::to_string(at + 1));
    }
    if (a.from != RowArg::From::kParam) continue;
    for (const Param& q : m->params) {
      if (automation::FoldName(q.name) != automation::FoldName(a.param)) continue;
      // An [in] parameter may feed a slot the library writes only when the row copies it.
      if (WritesThrough(a.kind) && q.dir == ParamDir::In && !a.copy)
        problems.push_back(where + "parameter " + q.name + " is [in] but the library writes it");
      if (!WritesThrough(a.kind) && q.dir == ParamDir::Out)
        problems.push_back(where + "parameter " + q.name + " is [out] but the library only reads it");
    }
  }
}

}  // namespace

// Three passes: each not-built entry "Class.member" must name a declared interface member or event
// and appear once; then each class's hand-written members and rows are marked covered; then every
// type-library member and event that is neither covered nor listed is reported. An empty result
// means everything matches.
std::vector<std::string> CheckCoverage(const automation::TypeLibrary& lib, const std::vector<ClassCoverage>& classes,
                                       const std::vector<std::string>& not_built) {
  std::vector<std::string> problems;
  std::set<std::string> covered;  // folded "class.member/kind" and "class.member"
  std::set<std::string> listed;   // folded "class.member" not built yet
  for (const std::string& n : not_built) {
    size_t dot = n.find('.');
    // An entry with no dot finds no class and is reported as undeclared.
    const automation::CoClass* c = dot == std::string::npos ? nullptr : lib.FindCoClass(n.substr(0, dot));
    bool found = false;
    if (c != nullptr) {
      std::string member = n.substr(dot + 1);
      found = c->iface.DispIdOf(member).has_value();
      if (!found && c->events)
        for (const Member& e : c->events->members) found = found || automation::FoldName(e.name) == automation::FoldName(member);
    }
    if (!found) problems.push_back("not built yet: " + n + " is not declared in the type library");
    // Duplicates are found after folding, so "A.b" and "a.B" count as the same entry.
    if (!listed.insert(automation::FoldName(n)).second) problems.push_back("not built yet: " + n + " is listed twice");
  }
  for (const ClassCoverage& cc : classes) {
    const automation::CoClass* c = lib.FindCoClass(cc.coclass);
    if (c == nullptr) {
      problems.push_back("registered class " + cc.coclass + " is not in the type library");
      continue;
    }
    auto cover = [&](const std::string& member, std::string_view kind) {
      std::string key = automation::FoldName(c->name + "." + member);
      covered.insert(key + "/" + std::string(kind));
      covered.insert(key);
      if (listed.count(key)) problems.push_back(c->name + "." + member + " is bound and also listed as not built yet");
    };
    for (const std::string& h : cc.hand_written) {
      // Entries are "member/kind"; an entry with no '/' gives npos, and npos + 1 wraps to 0, so
      // kind becomes the whole entry.
      std::string member = h.substr(0, h.find('/'));
      std::string kind = h.substr(h.find('/') + 1);
      bool declared = c->iface.DispIdOf(member).has_value();
      if (!declared && c->events)
        for (const Member& e : c->events->members) declared = declared || automation::FoldName(e.name) == automation::FoldName(member);
      if (!declared) problems.push_back(c->name + "." + member + ": hand-written but not in the type library");
      // Runs even for an undeclared member, which is still marked covered.
      cover(member, kind);
    }
    if (cc.rows != nullptr) {
      for (const DeviceRow& row : *cc.rows) {
        // A row registered under the wrong class is reported but still checked against this class.
        if (automation::FoldName(row.coclass) != automation::FoldName(c->name)) problems.push_back(row.coclass + "." + row.member + ": row registered under " + c->name);
        CheckRow(*c, row, problems);
        cover(row.member, automation::ToString(row.kind));
      }
    }
  }
  for (const automation::CoClass& c : lib.coclasses) {
    for (const Member& m : c.iface.members) {
      std::string key = automation::FoldName(c.name + "." + m.name);
      // A member listed as not built counts whatever its kind.
      bool ok = listed.count(key) || covered.count(key + "/" + std::string(automation::ToString(m.kind)));
      // A property declared get-and-put is covered by its get and its put.
      if (!ok && m.kind == MemberKind::PropGetPut)
        ok = covered.count(key + "/propget") && covered.count(key + "/propput");
      if (!ok) problems.push_back(c.name + "." + m.name + " (" + std::string(automation::ToString(m.kind)) +
                                  ") is neither bound nor listed as not built yet");
    }
    if (c.events)
      for (const Member& e : c.events->members) {
        std::string key = automation::FoldName(c.name + "." + e.name);
        // Events are matched on the plain key, which coverage of any kind under that name sets.
        if (!listed.count(key) && !covered.count(key))
          problems.push_back(c.name + "." + e.name + " (event) is neither raised nor listed as not built yet");
      }
  }
  return problems;
}

}  // namespace itarnvale
