// How the automation classes are bound: each class's file holds its binding
// (member rows for the members that are one library call, hand-written
// handlers for the rest) and registers it with one line in Bindings.cpp.
//
// A handler runs on the main thread. Work that reaches a terminal runs on
// the device workers (OnTerminal), directory and database work on the
// database thread (OnDatabase); the call's reply goes out when that work
// ends, and the main thread goes on serving meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Apartment.h"
#include "AutomationServer.h"
#include "DataController.h"
#include "DeviceLibrary.h"
#include "DeviceWorkers.h"
#include "MemberRows.h"
#include "SerialQueue.h"

namespace itarnvale {

class RecordJournal;

// What a binding may use. Everything outlives the server's objects.
struct BindingContext {
  TDataController& data;
  const DeviceLibrary& library;
  DeviceWorkers& workers;
  SerialQueue& database;
  Apartment& apartment;  // the main thread's executor
  // Starts the process's exit (DevControl.CloseITarnvale).
  std::function<void()> request_close;
  // Records one working list (TNameListArray, TDeviceDataArray) may hold
  // (WorkingListLimit).
  size_t working_list_limit = 100000;
  // ListControl raises OnAfterDownLoad after each entry a download put on
  // a terminal (AfterDownLoadEvents).
  bool after_download_events = false;
  // Real-time collection: the record journal every collector commits to
  // (null when it could not be opened), a shutdown step's registration
  // (runs once, on the main thread, before the device workers stop), and
  // the pause after each polling pass (RealPollPause).
  RecordJournal* journal = nullptr;
  std::function<void(std::string, std::function<void()>)> add_shutdown_step;
  std::chrono::milliseconds real_poll_pause{10};
};

// Ends `call` when `work` has run on terminal `key`'s lane (a Dev_ID, or
// DeviceWorkers::kNoTerminal). Throws AutomationError (busy) at once when
// the terminal's queue is full.
void OnTerminal(const BindingContext& ctx, Call& call, int64_t key, std::function<void(DeviceCycle&)> work);
// Ends `call` when `work` has run on the database thread.
void OnDatabase(const BindingContext& ctx, Call& call, std::function<void()> work);

// The server-side object a client passed for parameter `name`
// ({"$object": id}), as its implementation class; nullptr when the client
// passed null or nothing. The endpoint has checked its connection and
// class, and the object takes no other call until `call` ends.
template <typename Impl>
Impl* ObjectArgument(Call& call, const std::string& name) {
  auto* bound = dynamic_cast<BoundObject<Impl>*>(call.ObjectArg(name));
  return bound == nullptr ? nullptr : &bound->impl();
}

// Runs one device row for `call` on the row's terminal.
void RunRow(const BindingContext& ctx, const DeviceRow& row, Call& call);
// The runner's core: one row on `cycle`, on the calling thread; the result
// is also the frame's return value.
int32_t RunRowOn(const DeviceRow& row, DeviceCycle& cycle, CallFrame& frame);

// A hand-written member's in-arguments: a number (0 when empty or null) and
// a text in the ANSI code page ("" when empty or null). A value that does
// not convert throws the type mismatch naming the parameter.
inline int32_t IntArg(const CallFrame& f, const std::string& name) {
  const Variant& v = f.Arg(name);
  return v.is_empty() || v.is_null() ? 0 : v.ToInt32(name);
}
inline std::string AnsiText(const CallFrame& f, const std::string& name) {
  const Variant& v = f.Arg(name);
  if (v.is_empty() || v.is_null()) return {};
  return v.ChangeType(VarType::AnsiStr, name).ansi();
}
// The same for a 1024-byte library buffer: a longer text is cut to the
// 1023 bytes the library reads.
inline std::string ShortAnsiText(const CallFrame& f, const std::string& name) {
  std::string t = AnsiText(f, name);
  if (t.size() > 1023) t.resize(1023);
  return t;
}

// One class's binding.
template <typename Impl>
struct ClassTable {
  using Handler = typename BoundObject<Impl>::Handler;
  std::map<std::string, Handler> handlers;  // BoundObject keys
  std::vector<std::string> hand_written;    // "Member/kind" of the hand-written handlers

  void Add(const std::string& member, automation::MemberKind kind, Handler h) {
    handlers[BoundObject<Impl>::Key(member, kind)] = std::move(h);
    hand_written.push_back(member + "/" + std::string(automation::ToString(kind)));
  }
  // The class raises event `name` (for the coverage check).
  void Raises(const std::string& name) { hand_written.push_back(name + "/event"); }
};

// What the coverage check knows of a registered class.
struct ClassCoverage {
  std::string coclass;
  std::vector<std::string> hand_written;  // "Member/kind"
  const std::vector<DeviceRow>* rows = nullptr;
};

class ClassRegistry {
 public:
  ClassRegistry(AutomationServer& server, const BindingContext& ctx) : server_(server), ctx_(ctx) {}
  const BindingContext& context() const { return ctx_; }

  // Registers class `coclass`: objects made by `make`, members run by the
  // hand-written handlers of `table` and by `rows` (device members).
  template <typename Impl, typename Make>
  void Register(const std::string& coclass, ClassTable<Impl> table, const std::vector<DeviceRow>* rows, Make make) {
    auto owned = std::make_shared<ClassTable<Impl>>(std::move(table));
    if (rows != nullptr) {
      for (const DeviceRow& row : *rows) {
        const BindingContext* ctx = &ctx_;
        owned->handlers[BoundObject<Impl>::Key(row.member, row.kind)] = [ctx, &row](Impl&, Call& call) {
          RunRow(*ctx, row, call);
        };
      }
    }
    coverage_.push_back(ClassCoverage{coclass, owned->hand_written, rows});
    tables_.push_back(owned);
    server_.Register(coclass, [owned, make](const std::shared_ptr<EventChannel>& events) -> std::unique_ptr<AutomationObject> {
      return std::make_unique<BoundObject<Impl>>(make(events), owned->handlers);
    });
  }

  const std::vector<ClassCoverage>& coverage() const { return coverage_; }

 private:
  AutomationServer& server_;
  const BindingContext& ctx_;
  std::vector<ClassCoverage> coverage_;
  std::vector<std::shared_ptr<void>> tables_;
};

// The members declared in the type library whose implementation has not
// landed yet, "Class.Member" (any kind).
const std::vector<std::string>& NotBuiltYet();

// The coverage check: every member of the type library is bound by a row,
// by a hand-written handler, or listed in `not_built`; every row's member
// and parameters exist, every parameter is used once, every library function
// it names is in the function table and fits its declaration; every listed
// name exists. Returns the problems, one line each (empty: all well).
std::vector<std::string> CheckCoverage(const automation::TypeLibrary& lib, const std::vector<ClassCoverage>& classes,
                                       const std::vector<std::string>& not_built);

}  // namespace itarnvale
