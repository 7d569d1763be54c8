/*
 * Serves the endpoint's automation requests on the main thread. Handle dispatches each request.
 * Invoke resolves the member, converts the arguments into a CallFrame and queues a PendingInvoke
 * on the object's Entry. Pump starts the front call only when the object, and the objects that
 * call receives, are free. The binding runs through Call and ends either at once or later through
 * its Completion. Finish then builds the reply from the frame and pumps every waiting object
 * again. EventChannel sends events to the advised connection and, through EventWait, lets that
 * client's calls run while the reply is awaited.
 */
#include "AutomationServer.h"

#include <algorithm>
#include <cctype>
#include <future>

namespace itarnvale {

using automation::CoClass;
using automation::Member;
using automation::MemberKind;
using automation::Param;
using automation::ParamDir;
using automation::TypeKind;

namespace {

// Every automation failure becomes an RpcError with code kAutomationError, carrying its
// HRESULT-like code in the error data's "hresult".
[[noreturn]] void Fail(uint32_t hr, const std::string& message) {
  throw RpcError(rpc_error::kAutomationError, message, Json{{"hresult", hr}});
}

[[noreturn]] void BadParams(const std::string& message) {
  throw RpcError(rpc_error::kInvalidParams, message);
}

}  // namespace

// Maps a parameter name, compared with SameName, to its position among the non-retval parameters,
// which is the layout of args_, present_ and written_. For example, params (a, [retval] r, b) give
// b the index 1. An unknown name throws logic_error, since the binding asked for a parameter its
// member does not declare.
size_t CallFrame::Index(const std::string& name) const {
  size_t k = 0;
  for (const Param& p : member_.params) {
    if (p.dir == ParamDir::RetVal) continue;
    if (automation::SameName(p.name, name)) return k;
    ++k;
  }
  throw std::logic_error("binding of " + member_.name + " names no parameter " + name);
}

const Variant& CallFrame::Arg(const std::string& name) const { return args_[Index(name)]; }
bool CallFrame::Present(const std::string& name) const { return present_[Index(name)]; }

void CallFrame::Set(const std::string& name, Variant value) {
  size_t i = Index(name);
  args_[i] = std::move(value);
  written_[i] = true;
}

// A buffer already made for this parameter is returned again, so text the device library wrote
// into it is kept. Otherwise the argument is converted to ANSI and copied into a zeroed buffer of
// max(size, text length + 1). A 2000-character text with the default 1024 gets 2001 bytes; a
// 10-character text gets 1024.
char* CallFrame::TextBuffer(const std::string& name, size_t size) {
  size_t i = Index(name);
  if (auto it = text_buffers_.find(i); it != text_buffers_.end()) return it->second.data();
  const Variant& v = args_[i];
  // A null argument gets no buffer, so a later SetFromTextBuffer for it throws.
  if (v.is_null()) return nullptr;
  std::string text = v.is_empty() ? std::string() : v.ChangeType(VarType::AnsiStr, name).ansi();
  std::vector<char> buffer(std::max(size, text.size() + 1), '\0');
  std::copy(text.begin(), text.end(), buffer.begin());
  return text_buffers_.emplace(i, std::move(buffer)).first->second.data();
}

// Needs a buffer made earlier by TextBuffer for the same parameter; the text read from it goes
// back as an ANSI Variant and marks the parameter written.
void CallFrame::SetFromTextBuffer(const std::string& name) {
  size_t i = Index(name);
  auto it = text_buffers_.find(i);
  if (it == text_buffers_.end()) throw std::logic_error("no text buffer for parameter " + name);
  const std::vector<char>& b = it->second;
  auto end = std::find(b.begin(), b.end(), '\0');
  Set(name, Variant::Ansi(std::string(b.begin(), end)));
}

// Chooses the target VarType by the parameter's TypeKind and passes the parameter name to
// ChangeType. Record and interface parameters are only checked, and throw TypeMismatch on the
// wrong kind of value. Variant parameters pass through unchanged.
Variant ConvertArgument(const Variant& v, const Param& p) {
  const std::string& n = p.name;
  switch (p.type.kind) {
    case TypeKind::Long:
    case TypeKind::Int:
    case TypeKind::LongPtr: return v.ChangeType(VarType::I4, n);
    case TypeKind::Short: return v.ChangeType(VarType::I2, n);
    case TypeKind::Byte:
    case TypeKind::UnsignedChar: return v.ChangeType(VarType::UI1, n);
    case TypeKind::UnsignedShort: return v.ChangeType(VarType::UI2, n);
    case TypeKind::UnsignedLong: return v.ChangeType(VarType::UI4, n);
    case TypeKind::Int64: return v.ChangeType(VarType::I8, n);
    case TypeKind::UInt64: return v.ChangeType(VarType::UI8, n);
    case TypeKind::Single: return v.ChangeType(VarType::R4, n);
    case TypeKind::Double: return v.ChangeType(VarType::R8, n);
    case TypeKind::Bstr: return v.ChangeType(VarType::BStr, n);
    case TypeKind::VariantBool: return v.ChangeType(VarType::Bool, n);
    case TypeKind::Lpstr:
    case TypeKind::LpstrPtr:
      if (v.is_null()) return v;  // a null pointer
      // Bytes stay bytes: data with zero bytes among them reach the
      // terminal whole, and come back as bytes where a member echoes them.
      if (v.type() == VarType::Bytes) return v;
      return v.ChangeType(VarType::AnsiStr, n);
    case TypeKind::Variant: return v;
    case TypeKind::Record:
    case TypeKind::RecordPtr:
      if (v.type() != VarType::Record) throw TypeMismatch("type mismatch in parameter '" + n + "': a " + p.type.target + " record expected");
      return v;
    case TypeKind::InterfacePtr:
      // Null and Empty pass as well, standing for a null interface pointer.
      if (v.type() != VarType::Object && !v.is_null() && !v.is_empty())
        throw TypeMismatch("type mismatch in parameter '" + n + "': an object expected");
      return v;
  }
  // A kind the switch does not list reaches here and passes unchanged.
  return v;
}

// Folds the nullopt of an unanswered event into an empty object, so done cannot tell a time-out
// apart from nobody being advised.
void EventChannel::RaiseAsync(const std::string& name, const Args& args, std::function<void(Json)> done) {
  RaiseAsyncForReply(name, args, [done = std::move(done)](std::optional<Json> out) {
    done(out ? std::move(*out) : Json::object());
  });
}

void EventChannel::RaiseAsyncForReply(const std::string& name, const Args& args,
                                      std::function<void(std::optional<Json>)> done) {
  // With nobody advised, done runs at once, synchronously, with an empty object, and no request
  // goes out.
  if (!advised()) return done(Json::object());
  const Member* m = events_->Find(name, MemberKind::Method);
  if (m == nullptr) throw std::logic_error("no event " + name + " in " + events_->name);
  Json jargs = Json::object();
  for (const auto& [n, v] : args) jargs[n] = VariantToJson(v);
  // Marks the object as waiting for an event reply before the request leaves, so the advised
  // client's calls can run meanwhile; the reply callback undoes the mark. Past the nesting limit,
  // EventWait throws before anything is sent.
  if (server_ != nullptr) server_->EventWait(object_, +1);
  sink_->Request("Event", {{"object", object_}, {"event", m->name}, {"dispid", m->dispid}, {"args", jargs}},
                 timeout_, [self = shared_from_this(), done = std::move(done)](std::optional<Json> reply) {
                   if (self->server_ != nullptr) self->server_->EventWait(self->object_, -1);
                   // nullopt means no reply within timeout_, or the connection went. A reply
                   // without an object "out" counts as answered with nothing.
                   if (!reply) return done(std::nullopt);
                   if (!reply->is_object() || !reply->contains("out") || !(*reply)["out"].is_object())
                     return done(Json::object());
                   done((*reply)["out"]);
                 });
}

Json EventChannel::Raise(const std::string& name, const Args& args) {
  std::optional<Json> out = RaiseForReply(name, args);
  return out ? std::move(*out) : Json::object();
}

// Hands the raise to the main thread through Post and blocks this worker on a promise. An
// exception thrown by the raise, such as events nesting too deep, is rethrown by get().
std::optional<Json> EventChannel::RaiseForReply(const std::string& name, const Args& args) {
  if (apartment_ == nullptr || apartment_->IsMainThread())
    throw std::logic_error("EventChannel::Raise waits for the client: not on the main thread");
  auto reply = std::make_shared<std::promise<std::optional<Json>>>();
  auto got = reply->get_future();
  // name, args and the promise are captured by value: this worker may give up on the time-out and
  // return before the posted job runs.
  apartment_->Post([self = shared_from_this(), name, args, reply] {
    try {
      self->RaiseAsyncForReply(name, args, [reply](std::optional<Json> out) { reply->set_value(std::move(out)); });
    } catch (...) {
      reply->set_exception(std::current_exception());
    }
  });
  // The reply, or the time-out, ends the wait; the margin covers a main
  // thread that is busy or stopping.
  if (got.wait_for(timeout_ + std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return got.get();
}

// Looked up by folded name, as Pump stores them; a parameter passed as null, left off, or whose
// object was released before the call started has no entry.
AutomationObject* Call::ObjectArg(const std::string& name) const {
  auto it = object_args_.find(automation::FoldName(name));
  return it == object_args_.end() ? nullptr : it->second.get();
}

// After this, the call ends only when the returned completion runs; Pump no longer ends it when
// Invoke returns. A second Defer throws logic_error.
Call::Completion Call::Defer() {
  if (deferred_) throw std::logic_error("a call is deferred once");
  deferred_ = true;
  return completion_;
}

// Registering the same coclass name again replaces the earlier factory.
void AutomationServer::Register(const std::string& coclass, Factory factory) {
  factories_[coclass] = std::move(factory);
}

// Invoke answers through respond itself, possibly later; every other method answers before Handle
// returns. Errors are thrown as RpcError instead of being passed to respond.
void AutomationServer::Handle(RpcConnection& from, const std::string& method, const Json& params, Respond respond) {
  if (!params.is_object()) BadParams("params must be an object");
  if (method == "Invoke") return Invoke(from, params, std::move(respond));
  Json result;
  if (method == "CreateObject") {
    result = CreateObject(from, params);
  } else if (method == "Release") {
    // Lookup checks that the object exists and belongs to this connection before it is released.
    Lookup(from, params);
    Release(params["object"].get<uint64_t>());
    result = Json::object();
  } else if (method == "Advise" || method == "Unadvise") {
    Entry& e = Lookup(from, params);
    if (!e.coclass->events) Fail(hresult::kNoConnection, e.coclass->name + " raises no events");
    EventChannel& ch = *e.object->events_;
    if (method == "Advise") {
      // One sink per object: a second Advise, from any connection, is refused.
      if (ch.advised()) Fail(hresult::kAdviseLimit, "the object already has an event sink");
      // The sink is the connection itself; Closed clears it when that connection closes.
      ch.sink_ = &from;
    } else {
      if (ch.sink_ != &from) Fail(hresult::kNoConnection, "this connection is not advised");
      ch.sink_ = nullptr;
    }
    result = Json{{"interface", e.coclass->events->name}};
  } else if (method == "GetTypeLibrary") {
    // Read once: a request of a few bytes is answered with some hundred
    // kilobytes, and parsing them anew for every request would cost the main
    // thread more than the answer's copy does.
    static const Json kTypeLibrary = Json::parse(automation::TypeLibrary::EmbeddedText());
    result = kTypeLibrary;
  } else {
    throw RpcError(rpc_error::kMethodNotFound, "no method " + method);
  }
  respond(RpcOutcome{std::move(result), std::nullopt});
}

// Looks the class up by name, then ProgID, then CLSID; a class that is not creatable is refused
// like an unknown one.
Json AutomationServer::CreateObject(RpcConnection& from, const Json& params) {
  if (!params.contains("class") || !params["class"].is_string()) BadParams("CreateObject needs \"class\"");
  std::string name = params["class"].get<std::string>();
  const CoClass* c = lib_.FindCoClass(name);
  if (!c) c = lib_.FindByProgId(name);
  if (!c) c = lib_.FindByClsid(name);
  if (!c || !c->creatable) Fail(hresult::kClassNotRegistered, "class not registered: " + name);
  // With the default limit of 4096, a connection that holds 4096 objects is refused until it
  // releases one.
  if (auto h = held_.find(from.id()); h != held_.end() && h->second >= limits_.connection_object_limit)
    Fail(hresult::kOutOfMemory, "this connection holds " + std::to_string(h->second) +
                                    " objects, as many as it may (ConnectionObjectLimit " +
                                    std::to_string(limits_.connection_object_limit) + "); release one first");
  // Ids start at 1 and only grow, so a released id is never handed out again by this counter.
  uint64_t id = next_object_++;
  std::shared_ptr<EventChannel> ch;
  // Only classes with an event interface get a channel. It is wired completely before the factory
  // runs, so the object may keep it and use it from the start.
  if (c->events) {
    ch = std::make_shared<EventChannel>();
    ch->apartment_ = &apartment_;
    ch->server_ = this;
    ch->object_ = id;
    ch->events_ = &*c->events;
    ch->timeout_ = event_timeout_;
  }
  std::shared_ptr<AutomationObject> object;
  auto f = factories_.find(c->name);
  if (f != factories_.end()) {
    object = f->second(ch);
  } else {
    // A class of the library whose implementation has not landed yet: it
    // can be created, and every member answers "not implemented".
    struct Unbuilt : AutomationObject {
      void Invoke(Call& call) override {
        throw NotImplementedError(call.frame().member().name + " is not implemented yet");
      }
    };
    object = std::make_shared<Unbuilt>();
  }
  object->events_ = std::move(ch);
  object->coclass_ = c;
  // The entry records the creating connection; Lookup refuses the id to any other connection.
  objects_[id] = Entry{from.id(), c, std::move(object)};
  ++held_[from.id()];
  return Json{{"object", id}, {"interface", c->iface.name}};
}

// An unknown id and another connection's id get the same invalid-params answer.
AutomationServer::Entry& AutomationServer::Lookup(RpcConnection& from, const Json& params) {
  if (!params.contains("object") || !params["object"].is_number_unsigned()) BadParams("\"object\" must be an object id");
  auto it = objects_.find(params["object"].get<uint64_t>());
  if (it == objects_.end() || it->second.connection != from.id())
    BadParams("unknown object " + params["object"].dump());
  return it->second;
}

// Resolves the member, checks and converts the arguments, applies the limits, then queues the call
// and pumps. Every refusal throws before the queue or any counter changes.
void AutomationServer::Invoke(RpcConnection& from, const Json& params, Respond respond) {
  Entry& e = Lookup(from, params);
  const uint64_t object_id = params["object"].get<uint64_t>();
  std::string kind_text = params.value("kind", std::string("method"));
  MemberKind kind;
  if (kind_text == "method") kind = MemberKind::Method;
  else if (kind_text == "get") kind = MemberKind::PropGet;
  else if (kind_text == "put") kind = MemberKind::PropPut;
  else BadParams("\"kind\" must be method, get or put");
  if (!params.contains("member")) BadParams("Invoke needs \"member\"");
  const Json& mj = params["member"];
  const Member* m = nullptr;
  if (mj.is_string()) {
    m = e.coclass->iface.Find(mj.get<std::string>(), kind);
    // A name that exists, but not as this kind (for example "put" on a member declared only as a
    // get), is told apart from an unknown name.
    if (!m && e.coclass->iface.DispIdOf(mj.get<std::string>()))
      Fail(hresult::kMemberNotFound, mj.get<std::string>() + " cannot be called as " + kind_text);
    if (!m) Fail(hresult::kUnknownName, "unknown name " + mj.get<std::string>() + " in " + e.coclass->iface.name);
  } else if (mj.is_number_integer()) {
    // A DISPID is a signed 32-bit number; a larger one is refused, not cut
    // to 32 bits (2^32 + 0xCC must not reach the member 0xCC).
    const bool fits = mj.is_number_unsigned() ? mj.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                                              : mj.get<int64_t>() >= INT32_MIN && mj.get<int64_t>() <= INT32_MAX;
    if (!fits) BadParams("\"member\" " + mj.dump() + " is no DISPID: a DISPID is a signed 32-bit integer");
    // The range check above guarantees that the 64-bit value fits int32_t here.
    m = e.coclass->iface.Find(static_cast<int32_t>(mj.get<int64_t>()), kind);
    if (!m) Fail(hresult::kMemberNotFound, "no " + kind_text + " with DISPID " + mj.dump() + " in " + e.coclass->iface.name);
  } else {
    BadParams("\"member\" must be a name or a DISPID");
  }
  // Read where it is, not copied: the arguments may be large.
  static const Json kNoArgs = Json::array();
  auto args_at = params.find("args");
  const Json& args = args_at != params.end() ? *args_at : kNoArgs;
  if (!args.is_array()) BadParams("\"args\" must be an array");

  // Arguments by declared parameter (the retval excluded).
  std::vector<const Param*> declared;
  for (const Param& p : m->params)
    if (p.dir != ParamDir::RetVal) declared.push_back(&p);
  // Fewer arguments than parameters are allowed; the trailing ones are filled in below.
  if (args.size() > declared.size())
    Fail(hresult::kBadParamCount, m->name + " takes " + std::to_string(declared.size()) + " arguments, " +
                                      std::to_string(args.size()) + " given");
  std::vector<Variant> values;
  std::vector<bool> present;
  std::map<std::string, uint64_t> object_args;
  // The out and in/out arguments as the client sent them (null in the other
  // places): they come back so when the member does not write them.
  Json client_args = Json::array();
  for (size_t i = 0; i < declared.size(); ++i) {
    const Param& p = *declared[i];
    // A left-off argument may be an Out parameter, an optional one, or one with a default. A
    // default of "true" or "false" becomes a Bool; any other text goes through FromUtf8 and then
    // the parameter's conversion. Without a default the value stays Empty, and present is false in
    // either case.
    if (i >= args.size()) {
      if (p.dir != ParamDir::Out && !p.optional && !p.defaultValue)
        Fail(hresult::kBadParamCount, m->name + ": argument " + p.name + " missing");
      Variant d;
      if (p.defaultValue) {
        const std::string& t = *p.defaultValue;
        d = t == "true" ? Variant::Bool(true) : t == "false" ? Variant::Bool(false) : Variant::FromUtf8(t);
        d = ConvertArgument(d, p);
      }
      values.push_back(std::move(d));
      present.push_back(false);
      continue;
    }
    // client_args gets one entry per argument sent, so its index matches the parameter index;
    // Finish falls back to null past its end.
    client_args.push_back(p.dir == ParamDir::Out || p.dir == ParamDir::InOut ? args[i] : Json(nullptr));
    try {
      Variant v = JsonToVariant(args[i]);
      // Taken as it is by an out-only or a VARIANT parameter: moved, not
      // copied, as it may be a large array.
      if (p.dir == ParamDir::Out || p.type.kind == TypeKind::Variant)
        values.push_back(std::move(v));
      else
        values.push_back(ConvertArgument(v, p));
    } catch (const TypeMismatch& ex) {
      std::string what = ex.what();
      // A message that names no parameter (it contains no quote) gets this parameter's name
      // appended.
      if (what.find('\'') == std::string::npos) what += " (parameter '" + p.name + "')";
      Fail(hresult::kTypeMismatch, what);
    }
    present.push_back(true);
    // An object argument: one of this connection's objects, of the class
    // the parameter declares.
    if (p.type.kind == TypeKind::InterfacePtr && values.back().type() == VarType::Object) {
      uint64_t ref = values.back().object().id;
      auto it = objects_.find(ref);
      const std::string mismatch = "type mismatch in parameter '" + p.name + "': ";
      if (it == objects_.end() || it->second.connection != from.id())
        Fail(hresult::kTypeMismatch, mismatch + "no object " + std::to_string(ref) + " of this connection");
      if (it->second.coclass->iface.name != p.type.target)
        Fail(hresult::kTypeMismatch, mismatch + "an object of " + p.type.target + " expected, " +
                                         it->second.coclass->name + " given");
      if (ref == object_id) Fail(hresult::kTypeMismatch, mismatch + "an object cannot receive itself");
      object_args[automation::FoldName(p.name)] = ref;
    }
  }
  // unanswered_ counts queued and running calls alike. With the default 1024, the 1025th
  // unanswered call of one connection is refused as busy.
  if (auto u = unanswered_.find(from.id()); u != unanswered_.end() && u->second >= limits_.connection_call_limit)
    Fail(hresult::kBusy, "too many calls of this connection not yet answered (ConnectionCallLimit " +
                             std::to_string(limits_.connection_call_limit) + ")");
  if (e.queue.size() >= limits_.object_queue_limit)
    Fail(hresult::kBusy, "too many calls waiting on object " + std::to_string(object_id) + " (ObjectQueueLimit " +
                             std::to_string(limits_.object_queue_limit) + ")");
  // Decremented by Answered, in Finish when the call ends or in Release when it is dropped from
  // the queue.
  ++unanswered_[from.id()];
  e.queue.push_back(PendingInvoke{from.id(), std::make_shared<CallFrame>(*m, std::move(values), std::move(present)),
                                  std::move(object_args), std::move(client_args), std::move(respond)});
  // waiting_ lists the objects with queued calls, so that Finish can try them again.
  waiting_.insert(object_id);
  Pump(object_id);
}

// Starts at most one call per invocation. Later queued calls start from Finish's loop over
// waiting_, which also runs when a call ends synchronously inside this function.
void AutomationServer::Pump(uint64_t id) {
  auto it = objects_.find(id);
  if (it == objects_.end()) {
    waiting_.erase(id);
    return;
  }
  Entry& e = it->second;
  if (e.queue.empty()) {
    waiting_.erase(id);
    return;
  }
  // An object lent as an argument to a running call takes no call of its own until that call ends.
  if (e.lent > 0) return;
  if (e.running > 0) {
    // Only a call back from the client that is handling the object's event.
    EventChannel* ch = e.object->events();
    // in_event == running means every running call of the object waits for an event reply; only
    // then may the sink's front call nest. For example, with running 1, in_event 1 and the front
    // call from the sink, that call starts and running becomes 2.
    const bool callback = ch != nullptr && ch->sink_ != nullptr && e.in_event == e.running &&
                          e.queue.front().connection == ch->sink_->id();
    if (!callback) return;
  }
  // The objects the call receives must be free as well.
  for (const auto& [name, ref] : e.queue.front().object_args) {
    auto a = objects_.find(ref);
    if (a != objects_.end() && a->second.running > 0) return;
  }
  PendingInvoke call = std::move(e.queue.front());
  e.queue.pop_front();
  if (e.queue.empty()) waiting_.erase(id);
  ++e.running;
  std::shared_ptr<AutomationObject> object = e.object;  // alive through the call
  Call c(call.frame, *object);
  for (const auto& [name, ref] : call.object_args) {
    auto a = objects_.find(ref);
    if (a == objects_.end()) continue;  // released meanwhile: the call sees null
    // Each received object is marked lent; Finish removes the mark.
    ++a->second.lent;
    c.object_args_[name] = a->second.object;
  }
  auto state = std::make_shared<PendingInvoke>(std::move(call));
  // finished makes the completion take effect once: a deferred completion run twice, or run after
  // the call already ended with an error, does nothing more.
  auto finished = std::make_shared<bool>(false);
  // The lambda holds the object, so a deferred call keeps it alive after Release; Finish then
  // finds no entry and skips its counts.
  c.completion_ = [this, id, state, finished, object](std::exception_ptr error) {
    if (*finished) return;
    *finished = true;
    Finish(id, std::move(*state), error);
  };
  std::exception_ptr error;
  try {
    object->Invoke(c);
  } catch (...) {
    error = std::current_exception();
  }
  // A call that did not defer ends now. One that deferred and then threw also ends now, with its
  // error, and its later completion does nothing.
  if (!c.deferred_ || error) c.completion_(error);
}

// Undoes the running and lent counts before building the reply, so the pumps at the end see these
// objects free.
void AutomationServer::Finish(uint64_t id, PendingInvoke call, std::exception_ptr error) {
  auto it = objects_.find(id);
  if (it != objects_.end() && it->second.running > 0) --it->second.running;
  for (const auto& [name, ref] : call.object_args) {
    auto a = objects_.find(ref);
    if (a != objects_.end() && a->second.lent > 0) --a->second.lent;
  }
  const Member& m = call.frame->member();
  RpcOutcome outcome;
  try {
    // Errors map to HRESULTs. NotImplementedError, TypeMismatch and AutomationError keep their
    // own, an RpcError passes as thrown, and any other std::exception becomes kException.
    if (error) std::rethrow_exception(error);
    const CallFrame& frame = *call.frame;
    Json out = Json::object();
    size_t i = 0;
    for (const Param& p : m.params) {
      if (p.dir == ParamDir::RetVal) continue;
      // An [in] long* the method writes through goes back like an out.
      const bool written_pointer = p.dir == ParamDir::In && p.type.kind == TypeKind::LongPtr && frame.written(i);
      if (p.dir == ParamDir::Out || p.dir == ParamDir::InOut || written_pointer) {
        // An out that the binding wrote goes back as written. An unwritten one echoes the client's
        // value, or null when the client sent none.
        if (frame.written(i))
          out[p.name] = VariantToJson(frame.value(i));
        else
          out[p.name] = i < call.client_args.size() ? call.client_args[i] : Json(nullptr);  // as the client sent it
      }
      ++i;
    }
    // "return" is null when the binding never called Return.
    outcome.result = Json{{"return", frame.has_return() ? VariantToJson(frame.return_value()) : Json(nullptr)},
                          {"out", std::move(out)}};
  } catch (const NotImplementedError& ex) {
    outcome.error = RpcError(rpc_error::kAutomationError, ex.what(), Json{{"hresult", hresult::kNotImplemented}});
  } catch (const TypeMismatch& ex) {
    outcome.error = RpcError(rpc_error::kAutomationError, ex.what(), Json{{"hresult", hresult::kTypeMismatch}});
  } catch (const AutomationError& ex) {
    outcome.error = RpcError(rpc_error::kAutomationError, ex.what(), Json{{"hresult", ex.hresult()}});
  } catch (const RpcError& ex) {
    outcome.error = ex;
  } catch (const std::exception& ex) {
    outcome.error = RpcError(rpc_error::kAutomationError, ex.what(), Json{{"hresult", hresult::kException}});
  }
  Answered(call.connection);
  call.respond(std::move(outcome));
  // This object, and those that waited for the objects it lent, may go on.
  std::vector<uint64_t> next(waiting_.begin(), waiting_.end());
  for (uint64_t w : next) Pump(w);
}

// Called with +1 when an event request leaves and with -1 when its reply or time-out arrives. A
// released object is ignored, and in_event never drops below 0.
void AutomationServer::EventWait(uint64_t id, int delta) {
  auto it = objects_.find(id);
  if (it == objects_.end()) return;
  Entry& e = it->second;
  // With kMaxEventNesting at 32, the 33rd nested event throws before any count changes.
  if (delta > 0 && e.in_event >= kMaxEventNesting)
    throw std::runtime_error("events nested more than " + std::to_string(kMaxEventNesting) + " deep");
  e.in_event = std::max(0, e.in_event + delta);
  // Its advised client's calls may run now (or must wait again).
  if (delta > 0) {
    waiting_.insert(id);
    // The pump is posted, so the advised client's queued call starts on a later turn of the main
    // loop, not inside the raise.
    apartment_.Post([this, id] { Pump(id); });
  }
}

void AutomationServer::Release(uint64_t id) {
  // Calls still waiting on the object end with an error, so every request
  // (and every batch that holds one) is answered.
  if (auto it = objects_.find(id); it != objects_.end()) {
    std::deque<PendingInvoke> waiting = std::move(it->second.queue);
    it->second.queue.clear();
    for (PendingInvoke& call : waiting) {
      Answered(call.connection);
      call.respond(RpcOutcome{nullptr, RpcError(rpc_error::kInvalidParams,
                                                "object " + std::to_string(id) + " was released before the call ran")});
    }
  }
  if (auto it = objects_.find(id); it != objects_.end()) {
    // held_ drops the connection's entry when its count reaches zero.
    if (auto h = held_.find(it->second.connection); h != held_.end() && --h->second == 0) held_.erase(h);
    // Erasing the entry does not stop a running call: the call keeps the object through Pump's
    // copy, and Finish skips the counts it can no longer find.
    objects_.erase(it);
  }
  waiting_.erase(id);
  if (objects_.empty() && on_last_release) on_last_release();
}

// Leaves a connection untouched if Closed already removed it, so a call that ends after its
// connection closed changes no count.
void AutomationServer::Answered(uint64_t connection) {
  auto it = unanswered_.find(connection);
  if (it == unanswered_.end()) return;
  if (it->second > 0) --it->second;
  if (it->second == 0) unanswered_.erase(it);
}

// Drops the connection's counts and objects, and clears it as event sink of every object,
// including objects of other connections. Queued calls of its objects go with their entries;
// running calls keep their object alive and end with no counts left.
void AutomationServer::Closed(RpcConnection& connection) {
  unanswered_.erase(connection.id());  // its calls still running end unanswered
  held_.erase(connection.id());
  bool any = false;
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (EventChannel* ch = it->second.object->events(); ch && ch->sink_ == &connection) ch->sink_ = nullptr;
    if (it->second.connection == connection.id()) {
      waiting_.erase(it->first);
      it = objects_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  // on_last_release runs only when this close removed at least one object and none remain.
  if (any && objects_.empty() && on_last_release) on_last_release();
}

}  // namespace itarnvale
