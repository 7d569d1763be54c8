#include "TarnvaleDisplayControl.h"

namespace itarnvale {

std::string CrLfToCr(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (size_t i = 0; i < ansi.size(); ++i) {
    out.push_back(ansi[i]);
    if (ansi[i] == '\r' && i + 1 < ansi.size() && ansi[i + 1] == '\n') ++i;
  }
  return out;
}

Variant MarkValue(const uint8_t& mark) { return Variant::UInt(VarType::UI1, mark); }

const std::vector<DeviceRow>& DisplayControlRows() {
  using namespace rows;
  static const std::vector<DeviceRow> kRows = {
      // ---- Shift-scheduling texts ----
      // DisplayString comes from a zeroed buffer whatever the status.
      MakeRow({.coclass = "DisplayControl", .member = "ReadSchedulingDisplayString", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadSchedulingDisplayString), P{"ControlWord"}, P{"Count"}, P{"DisplayString"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetSchedulingDisplayString"},
              TARNVALE_FUNCTION(NewSetSchedulingDisplayString), P{"ControlWord"}, P{"Count"}, P{"DisplayString"}),

      // ---- Logo bitmaps and binary display setups ----
      // Whatever the status, the array becomes exactly as many bytes as the
      // length now says (0..1024): the terminal's bytes on 0, zeros
      // otherwise.
      MakeRow({.coclass = "DisplayControl", .member = "ReadDisplayLogoBMP", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDeviceLogoBmp), P{"BmpID"}, SizedOut{"BmpData"}, Count{"BmpDatalen"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetDisplayLogoBmp"}, TARNVALE_FUNCTION(NewSetDeviceLogoBmp),
              P{"BmpID"}, Sized{"BmpData", "BmpDatalen"}, P{"BmpDatalen"}),
      MakeRow({.coclass = "DisplayControl", .member = "ReadDisplaySetup", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDisplaySetup), P{"DisplayID"}, SizedOut{"vDisplayInfo"},
              Count{"vDisplayInfoLen"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetDisplaySetup"}, TARNVALE_FUNCTION(NewSetDisplaySetup),
              P{"DisplayID"}, Sized{"DisplayInfo", "DisplayInfoLen"}, P{"DisplayInfoLen"}),

      // ---- One screen of text, at once or scrolled: DisplayInfoLen ANSI
      // bytes of the text (a null text reaches the library as null) ----
      MakeRow({.coclass = "DisplayControl", .member = "SetDisplayScreen"}, TARNVALE_FUNCTION(NewSetDisplayScreen),
              P{"DisplayTime"}, Sized{"DisplayInfo", "DisplayInfoLen"}, P{"DisplayInfoLen"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetDisplayScroll"}, TARNVALE_FUNCTION(NewSetDisplayScroll),
              P{"DisplayTime"}, Sized{"DisplayInfo", "DisplayInfoLen"}, P{"DisplayInfoLen"}),

      // ---- Backlight: a 96-byte table of eight 12-byte entries ----
      // vBackLightInfo becomes exactly the 96 bytes, only on 0.
      MakeRow({.coclass = "DisplayControl", .member = "ReadDisplayBackLight"},
              TARNVALE_FUNCTION(NewReadDisplayBackLight), P{"BackLightTime"}, P{"vBackLightInfo"}),
      // The first min(96, array) bytes over a zeroed table: a 12-byte array
      // is entry 0.
      MakeRow({.coclass = "DisplayControl", .member = "SetDisplayBackLight"},
              TARNVALE_FUNCTION(NewSetDisplayBackLight), P{"BackLightTime"}, P{"BackLightInfo"}),

      // ---- Time formats and card-presented texts ----
      MakeRow({.coclass = "DisplayControl", .member = "ReadTimeDisplayString", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadTimeDisplayString), P{"TimeType"}, P{"TimeString"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetTimeDisplayString"},
              TARNVALE_FUNCTION(NewSetTimeDisplayString), P{"TimeType"}, Text{"TimeString", &CrLfToCr}),
      MakeRow({.coclass = "DisplayControl", .member = "ReadCardAccessDisplayString", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadClockInResult), P{"DisplayStringCount"}, P{"DisplayString"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetCardAccessDisplayString"},
              TARNVALE_FUNCTION(NewSetClockInResult), Text{"DisplayString", &CrLfToCr}),

      // ---- Device mark ----
      MakeRow({.coclass = "DisplayControl", .member = "SetDeviceMask"}, TARNVALE_FUNCTION(NewSetClockMark),
              P{"Device_Mask"}, P{"Mask_String"}),
      // Device_Mask is the member's own variable after the call, whatever
      // the status (0 when the terminal said nothing); Mask_String follows
      // the pointer the library set, or comes back as sent.
      MakeRow({.coclass = "DisplayControl", .member = "ReadDeviceMask", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadClockMark), Out<uint8_t>{"Device_Mask", &MarkValue}, Ref{"Mask_String"}),

      // ---- Punch result display ----
      MakeRow({.coclass = "DisplayControl", .member = "ReadCardResultType", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadCardResultType), P{"CardResulttype"}, P{"CardResultParam"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetCardResultType"}, TARNVALE_FUNCTION(NewSetCardResultType),
              P{"CardResultTpye"}, P{"CardResultParam"}),

      // ---- Screen setup as text, power-on and login texts ----
      MakeRow({.coclass = "DisplayControl", .member = "ReadScreenSetup", .outs = Outs::kAlways},
              TARNVALE_FUNCTION(NewReadDisplaySetupEx), P{"ScreenID"}, P{"ScreenInfo"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetScreenSetup"}, TARNVALE_FUNCTION(NewSetDisplaySetupEx),
              P{"ScreenID"}, P{"ScreenInfo"}),
      MakeRow({.coclass = "DisplayControl", .member = "ReadPowerOnDisplayString"},
              TARNVALE_FUNCTION(NewReadPowerONDislpyString), P{"DisplayString"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetPowerOnDisplayString"},
              TARNVALE_FUNCTION(NewSetPowerONDislpyString), P{"DisplayString"}),
      MakeRow({.coclass = "DisplayControl", .member = "ReadDeviceLoginDisplayString"},
              TARNVALE_FUNCTION(NewReadDeviceLoginDisplayString), P{"ConnectionString"}, P{"DisconnectionString"}),
      MakeRow({.coclass = "DisplayControl", .member = "SetDeviceLoginDisplayString"},
              TARNVALE_FUNCTION(NewSetDeviceLoginDisplayString), P{"ConnectionString"}, P{"DisconnectionString"}),
  };
  return kRows;
}

void RegisterDisplayControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  ClassTable<TDisplayControl> t;
  // Looks the terminal up and connects; there is nothing to read.
  t.Add("ReadDisplayContrast", M::Method, [&ctx](TDisplayControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t id = f->Arg("Dev_ID").ToInt32("Dev_ID");
    OnTerminal(ctx, c, id, [f, id](DeviceCycle& cycle) {
      const int32_t result = cycle.Run(id, {.variant = CycleVariant::kStandard,
                                            .member = "DisplayControl.ReadDisplayContrast",
                                            .operation = [](DeviceCycle::Library&, int32_t&) {}});
      f->Return(Variant::I4(result));
    });
  });
  // No terminal and no Result.
  t.Add("SetDisplayContrast", M::Method, [](TDisplayControl&, Call&) {});
  registry.Register<TDisplayControl>("DisplayControl", std::move(t), &DisplayControlRows(),
                                     [](const auto&) { return std::make_unique<TDisplayControl>(); });
}

}  // namespace itarnvale
