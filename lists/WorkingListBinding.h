// The binding shape the two working lists share: one table, two record
// types. Their members run on the main thread (they touch nothing but the
// list).
#pragma once

#include "Binding.h"
#include "RecordFields.h"

namespace itarnvale {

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
  // Result is not written. A full list refuses the record (an automation
  // error the client sees) and stays as it was.
  t.Add("Add", M::Method, [&fields](List& l, Call& c) {
    if (!l.Add(FromRecordValue<R>(c.frame().Arg("Item"), fields)))
      throw AutomationError(hresult::kOutOfMemory, "the list holds " + std::to_string(l.Count()) +
                                                       " elements, as many as it may (WorkingListLimit " +
                                                       std::to_string(l.limit()) + ")");
  });
  return t;
}

}  // namespace itarnvale
