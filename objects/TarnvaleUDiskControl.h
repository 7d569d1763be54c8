// TUDiskControl: USB-stick files. A terminal's record file taken from a
// stick becomes an ordinary text file, and a name-list file is written onto
// a stick for a terminal to load (create, one entry per line, close). The
// device library does the file work (docs/device-protocol.md, "USB-stick
// files"); no terminal is connected and the members take no Dev_ID.
//
// Rules the server adds:
//   - Every path a client names (UDiskFileName, OutFileName, the folder
//     Disk) must lie inside the allowed folders (ClientPaths.h); a relative
//     one resolves under the home folder. Any other gives 12 and nothing is
//     read or written. The library gets the resolved path in the file
//     system's own encoding; the other texts go in the ANSI code page.
//   - UDiskWriteNameList writes an entry only when LineToNameList made one:
//     a line it refuses answers its status and the file stays as it was.
//   - Result is the status of the last library call; an exception fails the
//     call with the automation error and writes no Result.
// The library calls run on the device workers' lane for work without a
// terminal, one at a time.
#pragma once

#include "Binding.h"

namespace itarnvale {

class TUDiskControl {};

void RegisterUDiskControl(ClassRegistry& registry);

}  // namespace itarnvale
