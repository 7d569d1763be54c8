// Records <-> automation record values, one field table per record type,
// shared by the bindings of the classes that carry these records.
#pragma once

#include <variant>

#include "TypeRecords.h"
#include "Variant.h"

namespace itarnvale {

// Records <-> automation record values, one field table per record type.
template <typename R>
using FieldRef = std::variant<std::string R::*, int32_t R::*>;

// One row of a field table: the name clients see for a field, paired with a pointer to the C++
// member that holds it; a table is a plain array of these, walked in order.
template <typename R>
struct FieldSpec {
  const char* name;
  FieldRef<R> ref;
};

// Builds a record named `type` with one field per table row, in table order: string members become
// UTF-8 text variants and the other alternative, an int32 member, becomes an I4. Taking the table
// by array reference keeps N as its length, so no terminator row is needed.
template <typename R, size_t N>
RecordValue ToRecordValue(const char* type, const R& r, const FieldSpec<R> (&fields)[N]) {
  RecordValue v{type, {}};
  for (const auto& f : fields) {
    // FieldRef has exactly two alternatives, so when get_if finds no string member the std::get
    // below cannot throw.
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
  // Value-initialising the record leaves each field the client omits as an empty string or 0.
  R r{};
  const RecordValue& v = in.record();
  for (const auto& f : fields) {
    const Variant* x = v.Find(f.name);
    if (!x) continue;
    // Fields convert one at a time, so the first failing field ends the call and no partly filled
    // record is returned.
    if (auto* s = std::get_if<std::string R::*>(&f.ref))
      r.*(*s) = x->ChangeType(VarType::BStr, f.name).ToUtf8();
    else
      r.*std::get<int32_t R::*>(f.ref) = x->ToInt32(f.name);
  }
  return r;
}

// The quoted names are the keys clients send and receive, and the array order is the field order
// of every record value produced, so renaming or reordering a row changes what clients see.
inline const FieldSpec<TNameList> kNameListFields[] = {
    {"ListType", &TNameList::ListType},       {"CardNo", &TNameList::CardNo},
    {"Emp_No", &TNameList::Emp_No},           {"Emp_Name", &TNameList::Emp_Name},
    {"Devid", &TNameList::Devid},             {"CustomInfo1", &TNameList::CustomInfo1},
    {"CustomInfo2", &TNameList::CustomInfo2}, {"CustomInfo3", &TNameList::CustomInfo3},
    {"CustomInfo4", &TNameList::CustomInfo4}, {"CustomInfo5", &TNameList::CustomInfo5},
    {"Week", &TNameList::Week},               {"BeginTime", &TNameList::BeginTime},
    {"EndTime", &TNameList::EndTime},         {"Password", &TNameList::Password},
    {"Right", &TNameList::Right},
};

inline const FieldSpec<TDeviceData> kDeviceDataFields[] = {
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

inline const FieldSpec<TConnParam> kConnParamFields[] = {
    {"Dev_ID", &TConnParam::Dev_ID},       {"ComPort", &TConnParam::ComPort},
    {"ComBaudrate", &TConnParam::ComBaudrate}, {"IPAddress", &TConnParam::IPAddress},
    {"IPPort", &TConnParam::IPPort},       {"USBPath", &TConnParam::USBPath},
    {"CommType", &TConnParam::CommType},
};

// Nests the connection parameters as a record inside the TDeviceInfo2 record and sends DevHandle
// as an unsigned 32-bit value rather than I4; unlike ToRecordValue, the result comes back already
// wrapped as a Variant.
inline Variant DeviceInfo2Value(const TDeviceInfo2& d) {
  RecordValue v{"TDeviceInfo2", {}};
  v.fields.emplace_back("pConnParam", Variant::Record(ToRecordValue("TConnParam", d.pConnParam, kConnParamFields)));
  v.fields.emplace_back("DevHandle", Variant::UInt(VarType::UI4, d.DevHandle));
  return Variant::Record(std::move(v));
}

}  // namespace itarnvale
