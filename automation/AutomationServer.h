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
// Thread-safety: main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RemoteEndpoint.h"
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
inline constexpr uint32_t kInvalidArg = 0x80070057;         // E_INVALIDARG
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
// An event goes to the client as a request and the main thread keeps
// serving while it waits for the reply, up to the event time-out, so a
// client that never answers cannot stall the server and a client may call
// back into the server from its handler.
class EventChannel {
 public:
  bool advised() const { return sink_ != nullptr && sink_->open(); }
  // Raises event `name` of the event interface with its arguments (in the
  // event's declared order). Returns the in/out values the client sent back
  // ("out" of its reply); an empty object when nobody is advised, the
  // connection has gone, or the time-out passed.
  Json Raise(const std::string& name, const std::vector<std::pair<std::string, Variant>>& args);

 private:
  friend class AutomationServer;
  RpcConnection* sink_ = nullptr;
  uint64_t object_ = 0;
  const automation::Interface* events_ = nullptr;
  std::chrono::milliseconds timeout_{30000};
};

class AutomationObject {
 public:
  virtual ~AutomationObject() = default;
  // Runs the member; an exception that escapes is the call's automation
  // failure (its message reaches the client).
  virtual void Invoke(CallFrame& frame) = 0;
  // The object's event channel; nullptr for classes without events.
  EventChannel* events() { return events_.get(); }

 private:
  friend class AutomationServer;
  std::shared_ptr<EventChannel> events_;
};

// A class's binding: member name (any case) and kind -> the code that runs it.
template <typename Impl>
class BoundObject : public AutomationObject {
 public:
  using Handler = std::function<void(Impl&, CallFrame&, AutomationObject&)>;
  using Table = std::map<std::string, Handler>;  // key: folded name + "/" + kind

  BoundObject(std::unique_ptr<Impl> impl, const Table& table) : impl_(std::move(impl)), table_(table) {}
  void Invoke(CallFrame& frame) override;
  Impl& impl() { return *impl_; }
  // Handlers receive the object to reach its event channel.
  static std::string Key(std::string_view name, automation::MemberKind kind);

 private:
  std::unique_ptr<Impl> impl_;
  const Table& table_;
};

class NotImplementedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AutomationServer : public RpcHandler {
 public:
  using Factory = std::function<std::unique_ptr<AutomationObject>()>;

  explicit AutomationServer(const automation::TypeLibrary& lib) : lib_(lib) {}
  // How long an event waits for the client's reply (default 30 s).
  void set_event_timeout(std::chrono::milliseconds t) { event_timeout_ = t; }
  void Register(const std::string& coclass, Factory factory);

  Json Handle(RpcConnection& from, const std::string& method, const Json& params) override;
  void Closed(RpcConnection& connection) override;

  size_t live_objects() const { return objects_.size(); }
  // Called whenever the last object is released (the embedding exit).
  std::function<void()> on_last_release;

 private:
  struct Entry {
    uint64_t connection;
    const automation::CoClass* coclass;
    std::shared_ptr<AutomationObject> object;
  };
  Json CreateObject(RpcConnection& from, const Json& params);
  Json Invoke(RpcConnection& from, const Json& params);
  Entry& Lookup(RpcConnection& from, const Json& params);
  void Release(uint64_t id);

  const automation::TypeLibrary& lib_;
  std::map<std::string, Factory> factories_;  // by coclass name
  std::map<uint64_t, Entry> objects_;
  uint64_t next_object_ = 1;
  std::chrono::milliseconds event_timeout_{30000};
};

// Converts an argument to a parameter's declared type.
Variant ConvertArgument(const Variant& v, const automation::Param& p);

template <typename Impl>
std::string BoundObject<Impl>::Key(std::string_view name, automation::MemberKind kind) {
  std::string k;
  for (char c : name) k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  k += "/";
  k += automation::ToString(kind);
  return k;
}

template <typename Impl>
void BoundObject<Impl>::Invoke(CallFrame& frame) {
  auto it = table_.find(Key(frame.member().name, frame.member().kind));
  if (it == table_.end())
    throw NotImplementedError(frame.member().name + " is not implemented yet");
  it->second(*impl_, frame, *this);
}

}  // namespace itarnvale
