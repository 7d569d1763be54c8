// The bindings of the two working lists, TNameListArray and
// TDeviceDataArray: one table shape, two record types. Their members run on
// the main thread (they touch nothing but the list).
#include "ListBindings.h"

#include "RecordFields.h"
#include "TarnvaleDeviceDataArray.h"
#include "TarnvaleNameListArray.h"

namespace itarnvale {

namespace {

template <typename List, typename R, size_t N>
ClassTable<List> WorkingListTable(const char* type, const FieldSpec<R> (&fields)[N]) {
  using M = automation::MemberKind;
  ClassTable<List> t;
  t.Add("Items", M::PropGet, [type, &fields](List& l, Call& c) {
    CallFrame& f = c.frame();
    f.Return(Variant::Record(ToRecordValue(type, l.GetItems(f.Arg("Index").ToInt32()), fields)));
  });
  t.Add("Items", M::PropPut, [&fields](List& l, Call& c) {
    CallFrame& f = c.frame();
    l.SetItems(f.Arg("Index").ToInt32(), FromRecordValue<R>(f.Arg("Value"), fields));
  });
  t.Add("Count", M::PropGet, [](List& l, Call& c) { c.frame().Return(Variant::I4(l.Count())); });
  t.Add("RemoveAll", M::Method, [](List& l, Call&) { l.RemoveAll(); });
  // Result is not written.
  t.Add("Add", M::Method, [&fields](List& l, Call& c) { l.Add(FromRecordValue<R>(c.frame().Arg("Item"), fields)); });
  return t;
}

}  // namespace

void RegisterNameListArray(ClassRegistry& registry) {
  registry.Register<TTNameListArray>("TNameListArray", WorkingListTable<TTNameListArray>("TNameList", kNameListFields),
                                     nullptr, [](const auto&) { return std::make_unique<TTNameListArray>(); });
}

void RegisterDeviceDataArray(ClassRegistry& registry) {
  registry.Register<TTDeviceDataArray>("TDeviceDataArray",
                                       WorkingListTable<TTDeviceDataArray>("TDeviceData", kDeviceDataFields), nullptr,
                                       [](const auto&) { return std::make_unique<TTDeviceDataArray>(); });
}

}  // namespace itarnvale
