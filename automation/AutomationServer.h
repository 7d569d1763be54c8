// The automation object model served over the remote endpoint: clients
// create objects of the type library's classes, call their members by name
// or DISPID with the declared parameters, release them, and advise an event
// sink. Objects belong to the connection that created them and go when it
// closes.
//
// Every member call goes through one mechanism: the member is found in the
// type library, the arguments are checked against its parameters and
// converted to the declared types, the class's binding runs, and the out
// values that the binding wrote (and, for those it did not write, the values
// the client sent) go back. A class whose binding is not built yet answers
// every member with a "not implemented" automation error.
//
// Calls on one object run one at a time, in the order they arrived; a call
// that receives other objects as arguments waits until they are free too,
// and they take no other call until it ends. One exception: while the
// object's call waits for the reply to an event it raised, the advised
// client's own calls to the object run (the event handler may call back;
// they nest, at most 32 deep). A call that defers its end
// (device work on a worker thread) leaves the main thread free: its reply
// goes out when the work ends, so replies may leave out of order.
//
// Thread-safety: main thread only, except where a class says otherwise.
#pragma once

#include <functional>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "RemoteEndpoint.h"
#include "NameCase.h"
#include "TypeLibrary.h"
#include "Variant.h"

namespace itarnvale {

// HRESULT-like codes carried in the "hresult" of automation errors.
namespace hresult {
inline constexpr uint32_t kNotImplemented = 0x80004001;     // E_NOTIMPL
inline constexpr uint32_t kUnknownName = 0x80020006;        // DISP_E_UNKNOWNNAME
inline constexpr uint32_t kMemberNotFound = 0x80020003;     // DISP_E_MEMBERNOTFOUND
inline constexpr uint32_t kTypeMismatch = 0x80020005;       // DISP_E_TYPEMISMATCH
inline constexpr uint32_t kBadParamCount = 0x8002000E;      // DISP_E_BADPARAMCOUNT
inline constexpr uint32_t kException = 0x80020009;          // DISP_E_EXCEPTION
inline constexpr uint32_t kClassNotRegistered = 0x80040154; // REGDB_E_CLASSNOTREG
inline constexpr uint32_t kNoConnection = 0x80040200;       // CONNECT_E_NOCONNECTION
inline constexpr uint32_t kAdviseLimit = 0x80040201;        // CONNECT_E_ADVISELIMIT
inline constexpr uint32_t kInvalidArg = 0x80070057;         // E_INVALIDARG
inline constexpr uint32_t kBusy = 0x8001010A;               // RPC_E_SERVERCALL_RETRYLATER
// A bound on what one client may make the server hold (objects of a
// connection, elements of a list): the call is refused, nothing changed.
inline constexpr uint32_t kOutOfMemory = 0x8007000E;        // E_OUTOFMEMORY
}  // namespace hresult

// One call of a member: the arguments by declared parameter, converted to
// the declared types, and what the binding writes back.
class CallFrame {
 public:
  CallFrame(const automation::Member& member, std::vector<Variant> args, std::vector<bool> present)
      : member_(member), args_(std::move(args)), present_(std::move(present)),
        written_(args_.size(), false) {}

  const automation::Member& member() const { return member_; }
  // The argument of parameter `name` (in or in/out); Empty when left off.
  const Variant& Arg(const std::string& name) const;
  bool Present(const std::string& name) const;
  // Writes an out or in/out parameter.
  void Set(const std::string& name, Variant value);
  void Return(Variant value) { retval_ = std::move(value); has_return_ = true; }

  // The text buffer behind an LPSTR or LPSTR* parameter that the device
  // library writes into: at least `size` bytes (the size the method names;
  // 1024 where it names none) and never fewer than the client's text plus
  // its terminator, holding that text (ANSI) followed by zeros, so no write
  // of `size` bytes or of the client's own length can overrun it. nullptr
  // when the client passed null (a null pointer). The frame owns the buffer
  // until the call ends; asking again for the same parameter gives the same
  // buffer.
  static constexpr size_t kTextBufferSize = 1024;
  char* TextBuffer(const std::string& name, size_t size = kTextBufferSize);
  // Writes parameter `name` from its buffer: the text up to the first NUL,
  // or the whole buffer when no NUL was left in it.
  void SetFromTextBuffer(const std::string& name);

  bool written(size_t i) const { return written_[i]; }
  const Variant& value(size_t i) const { return args_[i]; }
  bool has_return() const { return has_return_; }
  const Variant& return_value() const { return retval_; }

 private:
  size_t Index(const std::string& name) const;
  const automation::Member& member_;
  std::vector<Variant> args_;
  std::vector<bool> present_;
  std::vector<bool> written_;
  std::map<size_t, std::vector<char>> text_buffers_;  // by parameter index
  Variant retval_;
  bool has_return_ = false;
};

// The way from an object to the client advised on its event interface.
// An event goes to the client as a request; its reply comes back later. The
// main thread never waits for it: RaiseAsync hands the reply to a callback,
// and Raise (for worker threads) waits on the calling thread only, so a
// client that does not answer delays only the work that waits for it, up to
// the event time-out.
//
// Thread-safety: RaiseAsync on the main thread; Raise on any other thread.
class EventChannel : public std::enable_shared_from_this<EventChannel> {
 public:
  using Args = std::vector<std::pair<std::string, Variant>>;
  // Main thread.
  bool advised() const { return sink_ != nullptr && sink_->open(); }
  // Main thread: raises event `name` with its arguments (in the event's
  // declared order); `done` receives the in/out values the client sent back
  // ("out" of its reply), or an empty object when nobody is advised, the
  // connection has gone, or the time-out passed.
  void RaiseAsync(const std::string& name, const Args& args, std::function<void(Json)> done);
  // Any thread but the main one: the same, waiting for the reply.
  Json Raise(const std::string& name, const Args& args);
  // The same two, telling an unanswered event apart: nullopt when the
  // advised client did not answer within the time-out (or its connection
  // went); an empty object when nobody is advised.
  void RaiseAsyncForReply(const std::string& name, const Args& args,
                          std::function<void(std::optional<Json>)> done);
  std::optional<Json> RaiseForReply(const std::string& name, const Args& args);

 private:
  friend class AutomationServer;
  class AutomationServer* server_ = nullptr;
  Apartment* apartment_ = nullptr;
  RpcConnection* sink_ = nullptr;
  uint64_t object_ = 0;
  const automation::Interface* events_ = nullptr;
  std::chrono::milliseconds timeout_{30000};
};

class AutomationObject;

// A member call in progress. The binding runs on the main thread; a call
// that has more to do (device work on a worker) takes its Completion with
// Defer() and ends when that is run, on the main thread. A call that does
// not defer ends when its binding returns.
class Call {
 public:
  // Ends the call: nullptr, or the exception that escaped the work (it
  // becomes the call's automation error). Main thread; at most once.
  using Completion = std::function<void(std::exception_ptr)>;

  CallFrame& frame() { return *frame_; }
  // The frame, for work that outlives the binding's handler.
  std::shared_ptr<CallFrame> shared_frame() { return frame_; }
  AutomationObject& self() { return self_; }
  // An object argument: the server-side object the client named with
  // {"$object": id} for parameter `name`; nullptr when the client passed
  // null or nothing.
  AutomationObject* ObjectArg(const std::string& name) const;
  Completion Defer();
  bool deferred() const { return deferred_; }

 private:
  friend class AutomationServer;
  Call(std::shared_ptr<CallFrame> frame, AutomationObject& self) : frame_(std::move(frame)), self_(self) {}
  std::shared_ptr<CallFrame> frame_;
  AutomationObject& self_;
  std::map<std::string, std::shared_ptr<AutomationObject>> object_args_;  // by folded name
  Completion completion_;
  bool deferred_ = false;
};

// A named automation error with its HRESULT (busy, not implemented ...).
class AutomationError : public std::runtime_error {
 public:
  AutomationError(uint32_t hresult, const std::string& message) : std::runtime_error(message), hresult_(hresult) {}
  uint32_t hresult() const { return hresult_; }

 private:
  uint32_t hresult_;
};

class AutomationObject {
 public:
  virtual ~AutomationObject() = default;
  // Runs the member; an exception that escapes is the call's automation
  // failure (its message reaches the client).
  virtual void Invoke(Call& call) = 0;
  // The object's event channel; nullptr for classes without events.
  EventChannel* events() { return events_.get(); }
  // The coclass the object was created as.
  const automation::CoClass& coclass() const { return *coclass_; }

 private:
  friend class AutomationServer;
  std::shared_ptr<EventChannel> events_;
  const automation::CoClass* coclass_ = nullptr;
};

// A class's binding: member name (any case) and kind -> the code that runs it.
template <typename Impl>
class BoundObject : public AutomationObject {
 public:
  using Handler = std::function<void(Impl&, Call&)>;
  using Table = std::map<std::string, Handler>;  // key: folded name + "/" + kind

  BoundObject(std::unique_ptr<Impl> impl, const Table& table) : impl_(std::move(impl)), table_(table) {}
  void Invoke(Call& call) override;
  Impl& impl() { return *impl_; }
  static std::string Key(std::string_view name, automation::MemberKind kind);

 private:
  std::unique_ptr<Impl> impl_;
  const Table& table_;
};

class NotImplementedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AutomationLimits {
  size_t object_queue_limit = 64;         // calls waiting on one object
  size_t connection_call_limit = 1024;    // calls of one connection not yet answered
  size_t connection_object_limit = 4096;  // objects one connection holds at once
};

class AutomationServer : public RpcHandler {
 public:
  // Makes an object of a class; `events` is its event channel (nullptr for
  // classes without events), which the object may keep from the start.
  using Factory = std::function<std::unique_ptr<AutomationObject>(const std::shared_ptr<EventChannel>& events)>;

  AutomationServer(const automation::TypeLibrary& lib, Apartment& apartment, AutomationLimits limits = {})
      : lib_(lib), apartment_(apartment), limits_(limits) {}
  // How long an event waits for the client's reply (default 30 s).
  void set_event_timeout(std::chrono::milliseconds t) { event_timeout_ = t; }
  void Register(const std::string& coclass, Factory factory);
  bool Registered(const std::string& coclass) const { return factories_.count(coclass) != 0; }

  void Handle(RpcConnection& from, const std::string& method, const Json& params, Respond respond) override;
  void Closed(RpcConnection& connection) override;

  size_t live_objects() const { return objects_.size(); }
  // Called whenever the last object is released (the embedding exit).
  std::function<void()> on_last_release;

 private:
  struct PendingInvoke {
    uint64_t connection = 0;  // the client that made the call
    std::shared_ptr<CallFrame> frame;
    std::map<std::string, uint64_t> object_args;  // folded parameter name -> object id
    Json client_args;
    Respond respond;
  };
  struct Entry {
    uint64_t connection;
    const automation::CoClass* coclass;
    std::shared_ptr<AutomationObject> object;
    std::deque<PendingInvoke> queue;  // calls waiting, in arrival order
    int running = 0;                  // calls started and not ended (more than one only nested)
    int in_event = 0;                 // running calls waiting for the reply to an event they raised
    int lent = 0;                     // calls running that received it as an argument
  };
  Json CreateObject(RpcConnection& from, const Json& params);
  void Invoke(RpcConnection& from, const Json& params, Respond respond);
  Entry& Lookup(RpcConnection& from, const Json& params);
  void Release(uint64_t id);
  // Starts the next waiting call of `id` when the object and the objects
  // that call receives are free.
  void Pump(uint64_t id);
  void PumpWaiting();
  void Finish(uint64_t id, PendingInvoke call, std::exception_ptr error);
  // One call of `connection` has been answered.
  void Answered(uint64_t connection);
  // An event of object `id` went out (+1) or was answered (-1). While every
  // running call of the object waits for its event's reply, calls from the
  // advised client may run: the handler calls back into the object, as a
  // single-threaded apartment lets it. Throws when events nest too deep.
  friend class EventChannel;
  void EventWait(uint64_t id, int delta);
  static constexpr int kMaxEventNesting = 32;

  const automation::TypeLibrary& lib_;
  Apartment& apartment_;
  AutomationLimits limits_;
  std::map<std::string, Factory> factories_;  // by coclass name
  std::map<uint64_t, Entry> objects_;
  std::set<uint64_t> waiting_;  // objects with calls queued
  std::map<uint64_t, size_t> unanswered_;  // by connection: calls queued or running
  std::map<uint64_t, size_t> held_;        // by connection: its objects (entries of objects_)
  uint64_t next_object_ = 1;
  std::chrono::milliseconds event_timeout_{30000};
};

// Converts an argument to a parameter's declared type.
Variant ConvertArgument(const Variant& v, const automation::Param& p);

template <typename Impl>
std::string BoundObject<Impl>::Key(std::string_view name, automation::MemberKind kind) {
  std::string k = automation::FoldName(name);
  k += "/";
  k += automation::ToString(kind);
  return k;
}

template <typename Impl>
void BoundObject<Impl>::Invoke(Call& call) {
  const automation::Member& m = call.frame().member();
  auto it = table_.find(Key(m.name, m.kind));
  if (it == table_.end()) throw NotImplementedError(m.name + " is not implemented yet");
  it->second(*impl_, call);
}

}  // namespace itarnvale
