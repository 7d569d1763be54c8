// Hand-written device members: a member whose conversions do not fit a row
// (a structure passed by value, a pointer the library sets, data that comes
// back in the form the client sent it) still runs the device call cycle of
// DeviceCycle.h on the terminal's worker, through AddCycleMember.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Binding.h"

namespace itarnvale {

// Builds the cycle steps of one call on `frame`; `keep` holds what the
// check step works out for the operation (it lives through the cycle).
using CycleStepsFor = std::function<DeviceCycle::Steps(CallFrame& frame, std::shared_ptr<void>& keep)>;

// Registers method `member`: the cycle for its Dev_ID with the steps `steps`
// builds; the result goes to the return value, or to parameter
// `result_param` when the member declares its result as a parameter.
template <typename Impl>
void AddCycleMember(ClassTable<Impl>& t, const BindingContext& ctx, const std::string& member, CycleStepsFor steps,
                    const char* result_param = nullptr) {
  t.Add(member, automation::MemberKind::Method, [&ctx, steps, result_param](Impl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t id = f->Arg("Dev_ID").ToInt32("Dev_ID");
    OnTerminal(ctx, c, id, [f, id, steps, result_param](DeviceCycle& cycle) {
      std::shared_ptr<void> keep;
      const DeviceCycle::Steps s = steps(*f, keep);
      const int32_t result = cycle.Run(id, s);
      if (result_param != nullptr) f->Set(result_param, Variant::I4(result));
      else f->Return(Variant::I4(result));
    });
  });
}

// Registers a member that only looks the terminal up and connects: the
// result is the connect status and no argument is touched.
template <typename Impl>
void AddConnectOnly(ClassTable<Impl>& t, const BindingContext& ctx, const std::string& coclass,
                    const std::string& member, CycleVariant variant) {
  auto name = std::make_shared<const std::string>(coclass + "." + member);
  AddCycleMember(t, ctx, member, [variant, name](CallFrame&, std::shared_ptr<void>&) {
    return DeviceCycle::Steps{.variant = variant, .member = *name,
                              .operation = [](DeviceCycle::Library&, int32_t&) {}};
  });
}

// Data a client sends for a text parameter that carries bytes: the bytes of
// a byte array ({"$bytes": ...} or an array of numbers), else the text in
// the system code page. Null and nothing give no bytes.
std::vector<uint8_t> ClientData(const Variant& v, const std::string& name);
// Whether the client sent parameter `name` as bytes (then bytes go back).
bool SentAsBytes(const Variant& v);
// `bytes` back in the form the client sent: a byte array of all of them,
// or the text up to the first zero byte.
Variant DataInForm(bool as_bytes, const uint8_t* bytes, size_t n);

}  // namespace itarnvale
