// TClockUpLoad: the active-upload service. The device library listens for
// terminals that push their records (sdk/UploadService.cpp); this object
// starts and stops it and turns its callbacks into the client's events:
// OnDeviceLogin (with the heartbeat in and out), OnRefreshDeviceState, and
// OnReceiveRecord for the records of a pushed batch that the record journal
// stored fresh.
//
// What is stored when (docs/realtime.md): the record callback commits the
// batch to the record journal before it returns, and the library
// acknowledges the batch to the terminal only after the callback has
// returned; a batch that cannot be committed is retried while the service
// listens and is otherwise left unacknowledged, so the terminal sends it
// again. The event is raised from what was stored.
//
// Process-wide: one listener, one event sink (the object that last called
// StartUpLoad), shared by every TClockUpLoad. The sink is dropped as soon as
// its client is gone (the object released or its connection closed). The
// callbacks are registered before the library starts listening.
//
// Thread-safety: the members run on the main thread; the callbacks run on
// the library's thread and hand each event to the main thread, waiting
// until the client's handler has answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ICRecord.h"

namespace itarnvale {

class ClassRegistry;

// The StrRecords text of OnReceiveRecord: one line per record, lines ended
// by CR LF, each line the fields CardNo, Emp_No, Emp_Name, Dev_ID,
// Card_time, Flag and POS_Sequ separated by commas (texts in UTF-8, commas
// and line ends inside a text replaced by spaces).
std::string UploadRecordsText(const std::vector<TICRecord>& records);

// Registers TClockUpLoad.
void RegisterClockUpLoad(ClassRegistry& registry);

}  // namespace itarnvale
