// TClockControl: real-time collection with events.
//
// SetRealDevice names the terminals (looked up in the directory then);
// StartReal and StartRealNotDel start collecting from them: the upload
// models (583, 274, 736, 737) reached over the kinds of channel the setting
// UploadRouting names go to an upload collection (UploadCollection.h), the
// others to one polling collection (PollingCollection.h), in delete or keep
// mode; StopReal stops both. The
// keep mode is sticky: once StartRealNotDel was called on an object, every
// later StartReal on it keeps records too. A second start stops the
// collection that runs. EventOnRealState and EventOnReadRecord raise the two
// events for the client itself.
//
// Every member answers Result 0, or 8 when an exception ended it.
//
// The polling collections of all objects belong to one ClockCollections,
// which joins a collection's thread only once it has ended and stops every
// collection at the server's shutdown (docs/realtime.md).
//
// Thread-safety: main thread, except where a comment says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PollingCollection.h"
#include "UploadCollection.h"

namespace itarnvale {

class ClassRegistry;
class IniFile;
struct BindingContext;

// The running polling collections of the process. Main thread.
class ClockCollections : public std::enable_shared_from_this<ClockCollections> {
 public:
  explicit ClockCollections(const BindingContext& ctx) : ctx_(ctx) {}
  // Stops every collection and joins it (at the latest when the process
  // ends).
  ~ClockCollections();
  ClockCollections(const ClockCollections&) = delete;
  ClockCollections& operator=(const ClockCollections&) = delete;

  // Starts a collection; its id (never 0). Throws when the record journal
  // is not open.
  uint64_t Start(PollingCollection::Setup setup, std::shared_ptr<PollingEvents> events);
  uint64_t StartUpload(UploadCollection::Setup setup, std::shared_ptr<PollingEvents> events);
  // Asks collection `id` to stop; `quiet` runs on the main thread once it
  // raises no more events (at once for an id that runs no more).
  void Stop(uint64_t id, std::function<void()> quiet);
  // Runs `ended` on the main thread once collection `id` has ended and its
  // thread is joined: no job of it runs any more (at once for an id that
  // runs no more). Dropped unrun when the collections are destroyed first.
  void WhenEnded(uint64_t id, std::function<void()> ended);
  // The shutdown step: asks every collection to stop and keeps the main
  // loop going until each has ended (events they are raising still reach
  // their clients meanwhile).
  void StopAll();
  size_t running() const { return live_.size(); }

 private:
  uint64_t Add(const std::function<std::unique_ptr<RealCollection>(std::function<void()> on_end)>& make);

  const BindingContext& ctx_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::unique_ptr<RealCollection>> live_;
  std::map<uint64_t, std::vector<std::function<void()>>> ended_waiters_;
};

// The models whose terminals upload their records (UploadRouting).
bool IsUploadModel(int32_t devtype);
// Whether a terminal reached over `comm_type` is routed by its model under
// UploadRouting `routing`: 0 never, 1 UDP terminals, 2 UDP and TCP
// terminals.
bool RoutedByModel(int routing, int32_t comm_type);
// UploadRouting of ITarnvale.ini [Options] (default 1, clamped to 0..2).
int UploadRoutingSetting(const IniFile& ini);

// Reads a SetRealDevice entry as a decimal number: optional spaces, an
// optional sign and digits; anything else (or a number out of range) is 0.
int32_t RealDeviceNumber(const std::string& entry);

// Registers ClockControl (TarnvaleClockControl.cpp).
void RegisterClockControl(ClassRegistry& registry);

}  // namespace itarnvale
