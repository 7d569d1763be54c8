#include "Bindings.h"

#include <variant>

#include "ProcessExit.h"
#include "TarnvaleDevControl.h"
#include "TarnvaleDeviceDataArray.h"
#include "TarnvaleDeviceInfoList.h"
#include "TarnvaleNameListArray.h"
#include "VariantBuffers.h"
#include "TarnvaleClockControl.h"

namespace itarnvale {

using automation::MemberKind;

namespace {

// Records <-> automation record values, one field table per record type.
template <typename R>
using FieldRef = std::variant<std::string R::*, int32_t R::*>;

template <typename R>
struct FieldSpec {
  const char* name;
  FieldRef<R> ref;
};

template <typename R, size_t N>
RecordValue ToRecordValue(const char* type, const R& r, const FieldSpec<R> (&fields)[N]) {
  RecordValue v{type, {}};
  for (const auto& f : fields) {
    if (auto* s = std::get_if<std::string R::*>(&f.ref))
      v.fields.emplace_back(f.name, Variant::FromUtf8(r.*(*s)));
    else
      v.fields.emplace_back(f.name, Variant::I4(r.*std::get<int32_t R::*>(f.ref)));
  }
  return v;
}

// Fields the client leaves out are empty; a field that does not convert is
// a type mismatch naming it.
template <typename R, size_t N>
R FromRecordValue(const Variant& in, const FieldSpec<R> (&fields)[N]) {
  R r{};
  const RecordValue& v = in.record();
  for (const auto& f : fields) {
    const Variant* x = v.Find(f.name);
    if (!x) continue;
    if (auto* s = std::get_if<std::string R::*>(&f.ref))
      r.*(*s) = x->ChangeType(VarType::BStr, f.name).ToUtf8();
    else
      r.*std::get<int32_t R::*>(f.ref) = x->ToInt32(f.name);
  }
  return r;
}

const FieldSpec<TNameList> kNameListFields[] = {
    {"ListType", &TNameList::ListType},       {"CardNo", &TNameList::CardNo},
    {"Emp_No", &TNameList::Emp_No},           {"Emp_Name", &TNameList::Emp_Name},
    {"Devid", &TNameList::Devid},             {"CustomInfo1", &TNameList::CustomInfo1},
    {"CustomInfo2", &TNameList::CustomInfo2}, {"CustomInfo3", &TNameList::CustomInfo3},
    {"CustomInfo4", &TNameList::CustomInfo4}, {"CustomInfo5", &TNameList::CustomInfo5},
    {"Week", &TNameList::Week},               {"BeginTime", &TNameList::BeginTime},
    {"EndTime", &TNameList::EndTime},         {"Password", &TNameList::Password},
    {"Right", &TNameList::Right},
};

const FieldSpec<TDeviceData> kDeviceDataFields[] = {
    {"CardNo", &TDeviceData::CardNo},       {"Emp_No", &TDeviceData::Emp_No},
    {"Emp_Name", &TDeviceData::Emp_Name},   {"Dev_ID", &TDeviceData::Dev_ID},
    {"Card_time", &TDeviceData::Card_time}, {"Mask", &TDeviceData::Mask},
    {"Consume", &TDeviceData::Consume},     {"Blanace", &TDeviceData::Blanace},
    {"Times", &TDeviceData::Times},         {"Flag", &TDeviceData::Flag},
    {"Dev_ver", &TDeviceData::Dev_ver},     {"POS_Sequ", &TDeviceData::POS_Sequ},
    {"Card_Sequ", &TDeviceData::Card_Sequ}, {"Op_CardNo", &TDeviceData::Op_CardNo},
    {"OverPwd", &TDeviceData::OverPwd},     {"reserved1", &TDeviceData::reserved1},
    {"reserved2", &TDeviceData::reserved2},
};

const FieldSpec<TConnParam> kConnParamFields[] = {
    {"Dev_ID", &TConnParam::Dev_ID},       {"ComPort", &TConnParam::ComPort},
    {"ComBaudrate", &TConnParam::ComBaudrate}, {"IPAddress", &TConnParam::IPAddress},
    {"IPPort", &TConnParam::IPPort},       {"USBPath", &TConnParam::USBPath},
    {"CommType", &TConnParam::CommType},
};

Variant DeviceInfo2Value(const TDeviceInfo2& d) {
  RecordValue v{"TDeviceInfo2", {}};
  v.fields.emplace_back("pConnParam", Variant::Record(ToRecordValue("TConnParam", d.pConnParam, kConnParamFields)));
  v.fields.emplace_back("DevHandle", Variant::UInt(VarType::UI4, d.DevHandle));
  return Variant::Record(std::move(v));
}

template <typename T>
using Table = typename BoundObject<T>::Table;

template <typename T>
std::string K(const char* name, MemberKind kind) {
  return BoundObject<T>::Key(name, kind);
}

// ---- DevControl: the registry methods.
const Table<TDevControl>& DevControlTable() {
  using M = MemberKind;
  static const Table<TDevControl> t = {
      {K<TDevControl>("AddDevice", M::Method),
       [](TDevControl& o, CallFrame& f, AutomationObject&) {
         const Variant& info = f.Arg("DeviceInfo");
         std::optional<std::vector<uint8_t>> bytes;
         if (info.type() == VarType::Bytes) bytes = info.bytes();
         else if (info.type() == VarType::Array) bytes = info.ChangeType(VarType::Bytes, "DeviceInfo").bytes();
         f.Return(Variant::I4(o.AddDevice(bytes)));
       }},
      {K<TDevControl>("DelDevice", M::Method),
       [](TDevControl& o, CallFrame& f, AutomationObject&) { f.Return(Variant::I4(o.DelDevice(f.Arg("Dev_ID").ToInt32()))); }},
      {K<TDevControl>("DeviceInfos", M::PropGet),
       [](TDevControl& o, CallFrame& f, AutomationObject&) { f.Return(Variant::Bytes(o.DeviceInfos(f.Arg("Dev_ID").ToInt32()))); }},
      {K<TDevControl>("DeviceCount", M::PropGet),
       [](TDevControl& o, CallFrame& f, AutomationObject&) { f.Return(Variant::I4(o.DeviceCount())); }},
      {K<TDevControl>("DeviceID", M::PropGet),
       [](TDevControl&, CallFrame&, AutomationObject&) {
         // No behaviour: the value is not written.
       }},
      {K<TDevControl>("ReadAllDevice", M::Method),
       [](TDevControl& o, CallFrame& f, AutomationObject&) {
         std::vector<uint8_t> list;
         int32_t count = f.Arg("Count").ToInt32();
         int32_t result = o.ReadAllDevice(list, count);
         f.Set("Count", Variant::I4(count));
         if (result == rcOK) f.Set("DevList", Variant::Bytes(std::move(list)));
         f.Return(Variant::I4(result));
       }},
      // ---- DevControl: the first-contact device methods, each one device call cycle.
      {K<TDevControl>("TestConnection", M::Method),
       [](TDevControl& o, CallFrame& f, auto&...) { f.Return(Variant::I4(o.TestConnection(f.Arg("Dev_ID").ToInt32()))); }},
      {K<TDevControl>("ReadDeviceDateTime", M::Method),
       [](TDevControl& o, CallFrame& f, auto&...) {
         std::string text;
         int32_t result = o.ReadDeviceDateTime(f.Arg("Dev_ID").ToInt32(), text);
         if (result == rcOK) f.Set("vDateTime", Variant::Ansi(text));
         f.Return(Variant::I4(result));
       }},
      {K<TDevControl>("SetDeviceDatetime", M::Method),
       [](TDevControl& o, CallFrame& f, auto&...) {
         const Variant& text = f.Arg("DateTime");
         f.Return(Variant::I4(o.SetDeviceDatetime(f.Arg("Dev_ID").ToInt32(), text.is_empty() ? "" : text.ToUtf8("DateTime"))));
       }},
      {K<TDevControl>("ReadDeviceSerialNo", M::Method),
       [](TDevControl& o, CallFrame& f, auto&...) {
         int64_t serial = f.Arg("SerialNo").is_empty() ? 0 : f.Arg("SerialNo").ToInt64("SerialNo");
         int32_t result = o.ReadDeviceSerialNo(f.Arg("Dev_ID").ToInt32(), serial);
         f.Set("SerialNo", Variant::Int(VarType::I8, serial));
         f.Return(Variant::I4(result));
       }},
      {K<TDevControl>("ModifyDeviceID", M::Method),
       [](TDevControl& o, CallFrame& f, auto&...) {
         f.Return(Variant::I4(o.ModifyDeviceID(f.Arg("OldDev_ID").ToInt32(), f.Arg("NewDev_ID").ToInt32())));
       }},
      {K<TDevControl>("AutoSearchDev", M::Method),
       [](TDevControl& o, CallFrame& f, auto&...) {
         int32_t count = f.Arg("Dev_Count").is_empty() ? 0 : f.Arg("Dev_Count").ToInt32("Dev_Count");
         std::vector<uint8_t> found;
         bool by_id = f.Present("IsSearchDevID") && !f.Arg("IsSearchDevID").is_empty() &&
                      f.Arg("IsSearchDevID").ToBool("IsSearchDevID");
         int32_t result = o.AutoSearchDev(f.Arg("CommType").ToInt32(), f.Arg("MinDev_ID").ToInt32(),
                                          f.Arg("MaxDev_ID").ToInt32(), count, found, by_id);
         f.Set("Dev_Count", Variant::I4(count));
         if (count > 0 && !found.empty()) {
           Variant list;
           BufferToVariant(found, list, devinfo_layout::kSearchArraySize);
           f.Set("Dev_List", std::move(list));
         }
         f.Return(Variant::I4(result));
       }},
      // Starts the process's exit; returns before it happens.
      {K<TDevControl>("CloseITarnvale", M::Method),
       [](TDevControl&, CallFrame&, auto&...) {
         if (ProcessExit* process_exit = ProcessExit::Current()) process_exit->RequestClose();
       }},
  };
  return t;
}

// ---- The working lists: one table shape, two record types.
template <typename List, typename R, size_t N>
const Table<List>& WorkingListTable(const char* type, const FieldSpec<R> (&fields)[N]) {
  using M = MemberKind;
  static const Table<List> t = {
      {K<List>("Items", M::PropGet),
       [type, &fields](List& l, CallFrame& f, AutomationObject&) {
         f.Return(Variant::Record(ToRecordValue(type, l.GetItems(f.Arg("Index").ToInt32()), fields)));
       }},
      {K<List>("Items", M::PropPut),
       [&fields](List& l, CallFrame& f, AutomationObject&) {
         l.SetItems(f.Arg("Index").ToInt32(), FromRecordValue<R>(f.Arg("Value"), fields));
       }},
      {K<List>("Count", M::PropGet), [](List& l, CallFrame& f, AutomationObject&) { f.Return(Variant::I4(l.Count())); }},
      {K<List>("RemoveAll", M::Method), [](List& l, CallFrame&, AutomationObject&) { l.RemoveAll(); }},
      // Result is not written.
      {K<List>("Add", M::Method), [&fields](List& l, CallFrame& f, AutomationObject&) { l.Add(FromRecordValue<R>(f.Arg("Item"), fields)); }},
  };
  return t;
}

const Table<TDeviceInfoList>& DeviceInfoListTable() {
  using M = MemberKind;
  static const Table<TDeviceInfoList> t = {
      {K<TDeviceInfoList>("Items", M::PropGet),
       [](TDeviceInfoList& l, CallFrame& f, AutomationObject&) { f.Return(DeviceInfo2Value(l.GetItems(f.Arg("Index").ToInt32()))); }},
      {K<TDeviceInfoList>("Items", M::PropPut), [](TDeviceInfoList&, CallFrame&, AutomationObject&) {}},
      {K<TDeviceInfoList>("RemoveAll", M::Method), [](TDeviceInfoList& l, CallFrame&, AutomationObject&) { l.RemoveAll(); }},
      {K<TDeviceInfoList>("Add", M::Method), [](TDeviceInfoList&, CallFrame&, AutomationObject&) {}},
      {K<TDeviceInfoList>("Count", M::PropGet),
       [](TDeviceInfoList& l, CallFrame& f, AutomationObject&) { f.Return(Variant::I4(l.Count())); }},
      {K<TDeviceInfoList>("GetItem", M::Method), [](TDeviceInfoList&, CallFrame&, AutomationObject&) {}},
  };
  return t;
}

// ---- ClockControl: the event side. The object raises its events through
// this adapter, which sends them to the advised client.
class ClockControlEvents : public IClockControlEvents {
 public:
  void Attach(EventChannel* channel) { channel_ = channel; }
  bool connected() const override { return channel_ != nullptr && channel_->advised(); }
  void OnRealState(int32_t Devid, int32_t DevState, int32_t RecordCount) override {
    channel_->Raise("OnRealState", {{"Devid", Variant::I4(Devid)},
                                    {"DevState", Variant::I4(DevState)},
                                    {"RecordCount", Variant::I4(RecordCount)}});
  }
  void OnReadRecord(const std::string& CardNo, const std::string& Emp_No, const std::string& Emp_Name,
                    int32_t Dev_ID, const std::string& Card_time, int32_t Flag) override {
    channel_->Raise("OnReadRecord", {{"CardNo", Variant::FromUtf8(CardNo)},
                                     {"Emp_No", Variant::FromUtf8(Emp_No)},
                                     {"Emp_Name", Variant::FromUtf8(Emp_Name)},
                                     {"Dev_ID", Variant::I4(Dev_ID)},
                                     {"Card_time", Variant::FromUtf8(Card_time)},
                                     {"Flag", Variant::I4(Flag)}});
  }

 private:
  EventChannel* channel_ = nullptr;
};

struct ClockControlObject {
  ClockControlEvents events;
  TClockControl control{events};
};

const Table<ClockControlObject>& ClockControlTable() {
  using M = MemberKind;
  static const Table<ClockControlObject> t = {
      {K<ClockControlObject>("EventOnRealState", M::Method),
       [](ClockControlObject& o, CallFrame& f, AutomationObject& self) {
         o.events.Attach(self.events());
         o.control.EventOnRealState(f.Arg("Devid").ToInt32(), f.Arg("DevState").ToInt32(),
                                    f.Arg("RecordCount").ToInt32());
       }},
      {K<ClockControlObject>("EventOnReadRecord", M::Method),
       [](ClockControlObject& o, CallFrame& f, AutomationObject& self) {
         o.events.Attach(self.events());
         o.control.EventOnReadRecord(f.Arg("CardNo").ToUtf8(), f.Arg("Emp_No").ToUtf8(),
                                     f.Arg("Emp_Name").ToUtf8(), f.Arg("Card_time").ToUtf8(),
                                     f.Arg("Dev_ID").ToInt32(), f.Arg("Flag").ToInt32());
       }},
  };
  return t;
}

template <typename T, typename Make>
AutomationServer::Factory Bind(const Table<T>& table, Make make) {
  return [&table, make]() -> std::unique_ptr<AutomationObject> {
    return std::make_unique<BoundObject<T>>(make(), table);
  };
}

}  // namespace

void RegisterClasses(AutomationServer& server, TDataController& data, DeviceCycle& cycle) {
  server.Register("DevControl", Bind<TDevControl>(DevControlTable(), [&data, &cycle] { return std::make_unique<TDevControl>(data, cycle); }));
  server.Register("TNameListArray",
                  Bind<TTNameListArray>(WorkingListTable<TTNameListArray>("TNameList", kNameListFields),
                       [] { return std::make_unique<TTNameListArray>(); }));
  server.Register("TDeviceDataArray",
                  Bind<TTDeviceDataArray>(WorkingListTable<TTDeviceDataArray>("TDeviceData", kDeviceDataFields),
                       [] { return std::make_unique<TTDeviceDataArray>(); }));
  server.Register("ClockControl", Bind<ClockControlObject>(ClockControlTable(),
                                                          [] { return std::make_unique<ClockControlObject>(); }));
  server.Register("DeviceInfoList", Bind<TDeviceInfoList>(DeviceInfoListTable(), [] { return std::make_unique<TDeviceInfoList>(); }));
}

}  // namespace itarnvale
