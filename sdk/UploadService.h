// The active-upload service of the device library (UploadService.cpp):
// what StartUpLoad, SetUpLoadProc and StopUpLoad of tarnvale.h run.
#pragma once

#include <cstdint>

#include "tarnvale.h"

namespace itarnvale::sdk {

// 1 when the service listens on `port` (1..65535) from now on, 0 when it
// cannot. A service that runs is stopped first.
int32_t UploadStart(int32_t port);
// Registers the callbacks (null withdraws one); 0.
int32_t UploadSetProcs(TUploadLoginProc login, TUploadStateProc state, TUploadRecordProc record);
// Stops listening and closes every terminal's connection; 0.
int32_t UploadStop();

}  // namespace itarnvale::sdk
