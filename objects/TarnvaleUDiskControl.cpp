/*
 * Registers the USB-stick members; each is queued on the device workers' lane with no terminal and
 * answers with the library's status. Client paths are resolved through one ClientPaths rooted at
 * the server's home folder, and a refused place answers rcBadArgument before anything is queued.
 * The library writes output files into a StagingFolder inside the destination's folder, and the
 * server then moves them to their names. A name list keeps its staging folder in the shared
 * open_list from a successful create until the close.
 */
#include "TarnvaleUDiskControl.h"

#include <memory>
#include <optional>

#include "ClientPaths.h"
#include "CodePage.h"
#include "DeviceLibrary.h"

namespace itarnvale {

namespace {

using Outcome = ClientPaths::Outcome;
using Place = ClientPaths::Place;

// Empty or null gives an empty path; anything else is converted to UTF-8.
std::string PathArg(const CallFrame& f, const char* name) {
  const Variant& v = f.Arg(name);
  return v.is_empty() || v.is_null() ? std::string() : v.ToUtf8(name);
}

// The name list being written: the client's folder it goes to, and the
// server's folder inside it that the library writes it into at the close.
struct OpenNameList {
  std::shared_ptr<const Place> disk;
  std::unique_ptr<StagingFolder> staging;
};

}  // namespace

void RegisterUDiskControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  ClassTable<TUDiskControl> t;
  // One ClientPaths is shared by every member through its captures.
  std::shared_ptr<ClientPaths> paths = ClientPaths::For(ctx.data.home());
  // The library holds one open name list for the process; so does this.
  // Touched only on the lane of work without a terminal, one at a time.
  auto open_list = std::make_shared<std::optional<OpenNameList>>();

  t.Add("UDisktoFile", M::Method, [&ctx, paths](TUDiskControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    auto from = std::make_shared<const Place>(paths->File(PathArg(*f, "UDiskFileName")));
    auto to = std::make_shared<const Place>(paths->File(PathArg(*f, "OutFileName")));
    bool refused = false;
    std::shared_ptr<UniqueFd> in;
    // A source that cannot be opened leaves in null; only refused marks a path the rules reject.
    if (std::optional<UniqueFd> fd = paths->OpenToRead(*from, &refused)) in = std::make_shared<UniqueFd>(std::move(*fd));
    // Checked on the calling thread, so a refused source or destination, or an existing
    // destination that MayWrite rejects, answers rcBadArgument without queuing any work.
    if (refused || to->outcome == Outcome::kRefused || (to->outcome == Outcome::kFound && !paths->MayWrite(*to))) {
      f->Return(Variant::I4(rcBadArgument));
      return;
    }
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f, paths, from, to, in](DeviceCycle& cycle) {
      // A source that is not there goes as its path: the library answers.
      const std::string source = in ? ProcPathOf(in->get()) : from->ProcPath();
      if (to->outcome != Outcome::kFound) {
        // Its folder is not there: nothing can be written.
        f->Return(Variant::I4(cycle.library().Call(TARNVALE_FUNCTION(UDiskToFile), source.c_str(),
                                                   to->ProcPath().c_str())));
        return;
      }
      // The library writes into a fresh staging folder inside the destination's folder, never
      // straight to the destination name.
      StagingFolder staging(to->dir.get());
      const std::string out = staging.ProcPath() + "/" + to->name;
      int32_t result = cycle.library().Call(TARNVALE_FUNCTION(UDiskToFile), source.c_str(), out.c_str());
      // The move runs only after a successful write. A failed move turns success into
      // rcBadArgument, while a library failure keeps its own status.
      if (result == rcOK && !paths->MoveInto(staging.fd(), to->name, to->dir.get(), to->name))
        result = rcBadArgument;
      f->Return(Variant::I4(result));
    });
  });
  t.Add("UDiskCreateNameListFile", M::Method, [&ctx, paths, open_list](TUDiskControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    auto disk = std::make_shared<const Place>(paths->Folder(PathArg(*f, "Disk")));
    if (disk->outcome == Outcome::kRefused) {
      f->Return(Variant::I4(rcBadArgument));
      return;
    }
    const Variant& serial_arg = f->Arg("DevSerial");
    // An empty or null DevSerial counts as 0; every argument is converted here, before the work is
    // queued.
    const int64_t serial = serial_arg.is_empty() || serial_arg.is_null() ? 0 : serial_arg.ToInt64("DevSerial");
    const std::string type = AnsiText(*f, "DeviceType"), format = AnsiText(*f, "NameListFmt");
    const int32_t devid = IntArg(*f, "Devid"), length = IntArg(*f, "NameListLen"), control = IntArg(*f, "NameListCtrl");
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal,
               [f, disk, open_list, serial, type, format, devid, length, control](DeviceCycle& cycle) {
                 // A folder that is not there goes as its path: the library
                 // answers.
                 std::unique_ptr<StagingFolder> staging;
                 // Only a folder that exists gets a staging folder.
                 if (disk->outcome == Outcome::kFound) staging = std::make_unique<StagingFolder>(disk->dir.get());
                 const std::string where = staging ? staging->ProcPath() : disk->ProcPath();
                 const int32_t result =
                     cycle.library().Call(TARNVALE_FUNCTION(UDiskCreateNameListFile), serial, type.c_str(), devid,
                                          length, format.c_str(), control, where.c_str());
                 // Kept only when the library succeeded and a staging folder exists; this replaces
                 // any list still open from an earlier create.
                 if (result == rcOK && staging) *open_list = OpenNameList{disk, std::move(staging)};
                 f->Return(Variant::I4(result));
               });
  });
  t.Add("UDiskWriteNameList", M::Method, [&ctx](TUDiskControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const std::string line = AnsiText(*f, "aNameList");
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f, line](DeviceCycle& cycle) {
      // Zero-initialised, so any field LineToNameList does not set goes out as zero.
      c_api::TNameListRec entry{};
      const int32_t made = cycle.library().Call(TARNVALE_FUNCTION(LineToNameList), line.c_str(), &entry);
      f->Return(Variant::I4(made != rcOK ? made : cycle.library().Call(TARNVALE_FUNCTION(UDiskWriteNameList), entry)));
    });
  });
  t.Add("UDiskCloseFile", M::Method, [&ctx, paths, open_list](TUDiskControl&, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [f, paths, open_list](DeviceCycle& cycle) {
      int32_t result = cycle.library().Call(TARNVALE_FUNCTION(UDiskCloseFile));
      // Moving from an optional leaves it engaged, hence the reset. Clearing it before the files
      // move means the next create starts with no open list even when a move fails.
      std::optional<OpenNameList> list = std::move(*open_list);
      open_list->reset();
      if (result == rcOK && list) {
        // Every staged file is tried; one failed move makes the result rcBadArgument without
        // stopping the rest.
        for (const std::string& name : list->staging->Files())
          if (!paths->MoveInto(list->staging->fd(), name, list->disk->dir.get(), name)) result = rcBadArgument;
      }
      f->Return(Variant::I4(result));
    });
  });
  // No row table is given, since every member here is hand-written.
  registry.Register<TUDiskControl>("UDiskControl", std::move(t), nullptr,
                                   [](const auto&) { return std::make_unique<TUDiskControl>(); });
}

}  // namespace itarnvale
