// The binding of DeviceInfoList: every member accepted, none with data.
#include "ListBindings.h"

#include "RecordFields.h"
#include "TarnvaleDeviceInfoList.h"

namespace itarnvale {

void RegisterDeviceInfoList(ClassRegistry& registry) {
  using M = automation::MemberKind;
  ClassTable<TDeviceInfoList> t;
  // GetItems ignores Index, so every index yields a record built from an empty TDeviceInfo2; an
  // Index that does not convert still fails in ToInt32.
  t.Add("Items", M::PropGet, [](TDeviceInfoList& l, Call& c) {
    c.frame().Return(DeviceInfo2Value(l.GetItems(c.frame().Arg("Index").ToInt32())));
  });
  // The Items put, Add and GetItem entries accept any arguments and return nothing, matching the
  // list's methods that change no data.
  t.Add("Items", M::PropPut, [](TDeviceInfoList&, Call&) {});
  t.Add("RemoveAll", M::Method, [](TDeviceInfoList& l, Call&) { l.RemoveAll(); });
  t.Add("Add", M::Method, [](TDeviceInfoList&, Call&) {});
  t.Add("Count", M::PropGet, [](TDeviceInfoList& l, Call& c) { c.frame().Return(Variant::I4(l.Count())); });
  t.Add("GetItem", M::Method, [](TDeviceInfoList&, Call&) {});
  registry.Register<TDeviceInfoList>("DeviceInfoList", std::move(t), nullptr,
                                     [](const auto&) { return std::make_unique<TDeviceInfoList>(); });
}

}  // namespace itarnvale
