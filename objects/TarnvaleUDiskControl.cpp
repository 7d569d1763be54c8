#include "TarnvaleUDiskControl.h"

#include <optional>

#include "ClientPaths.h"
#include "CodePage.h"
#include "DeviceLibrary.h"

namespace itarnvale {

namespace {

namespace fs = std::filesystem;

// Where the client's file (or, with `folder`, folder) lies; nullopt when it
// is outside the allowed folders.
std::optional<fs::path> ClientPath(const fs::path& home, const std::vector<fs::path>& folders, const CallFrame& f,
                                   const char* name, bool folder = false) {
  const Variant& v = f.Arg(name);
  const std::string path = v.is_empty() || v.is_null() ? std::string() : v.ToUtf8(name);
  if (std::optional<fs::path> p = AllowedClientPath(home, folders, path)) return p;
  if (!folder || path.empty()) return std::nullopt;
  // A folder of the list itself is a place for the stick's file.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(path).is_relative() ? home / path : fs::path(path), ec);
  if (ec) return std::nullopt;
  for (const fs::path& allowed : folders) {
    const fs::path base = fs::weakly_canonical(allowed, ec);
    if (!ec && base == resolved) return resolved;
  }
  return std::nullopt;
}

}  // namespace

void RegisterUDiskControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  ClassTable<TUDiskControl> t;
  const fs::path home = ctx.data.home();
  const std::vector<fs::path> folders = AllowedFolders(home);

  t.Add("UDisktoFile", M::Method, [&ctx, home, folders](TUDiskControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const std::optional<fs::path> from = ClientPath(home, folders, *f, "UDiskFileName");
    const std::optional<fs::path> to = ClientPath(home, folders, *f, "OutFileName");
    if (!from || !to) {
      f->Return(Variant::I4(rcBadArgument));
      return;
    }
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f, from, to](DeviceCycle& cycle) {
      f->Return(Variant::I4(cycle.library().Call(TARNVALE_FUNCTION(UDiskToFile), from->c_str(), to->c_str())));
    });
  });
  t.Add("UDiskCreateNameListFile", M::Method, [&ctx, home, folders](TUDiskControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const std::optional<fs::path> disk = ClientPath(home, folders, *f, "Disk", true);
    if (!disk) {
      f->Return(Variant::I4(rcBadArgument));
      return;
    }
    const Variant& serial_arg = f->Arg("DevSerial");
    const int64_t serial = serial_arg.is_empty() || serial_arg.is_null() ? 0 : serial_arg.ToInt64("DevSerial");
    const std::string type = AnsiText(*f, "DeviceType"), format = AnsiText(*f, "NameListFmt");
    const int32_t devid = IntArg(*f, "Devid"), length = IntArg(*f, "NameListLen"), control = IntArg(*f, "NameListCtrl");
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal,
               [f, disk, serial, type, format, devid, length, control](DeviceCycle& cycle) {
                 f->Return(Variant::I4(cycle.library().Call(TARNVALE_FUNCTION(UDiskCreateNameListFile), serial,
                                                            type.c_str(), devid, length, format.c_str(), control,
                                                            disk->c_str())));
               });
  });
  t.Add("UDiskWriteNameList", M::Method, [&ctx](TUDiskControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const std::string line = AnsiText(*f, "aNameList");
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f, line](DeviceCycle& cycle) {
      c_api::TNameListRec entry{};
      const int32_t made = cycle.library().Call(TARNVALE_FUNCTION(LineToNameList), line.c_str(), &entry);
      f->Return(Variant::I4(made != rcOK ? made : cycle.library().Call(TARNVALE_FUNCTION(UDiskWriteNameList), entry)));
    });
  });
  t.Add("UDiskCloseFile", M::Method, [&ctx](TUDiskControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f](DeviceCycle& cycle) {
      f->Return(Variant::I4(cycle.library().Call(TARNVALE_FUNCTION(UDiskCloseFile))));
    });
  });
  registry.Register<TUDiskControl>("UDiskControl", std::move(t), nullptr,
                                   [](const auto&) { return std::make_unique<TUDiskControl>(); });
}

}  // namespace itarnvale
