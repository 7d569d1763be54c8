// TUDiskControl: USB-stick files. A terminal's record file taken from a
// stick becomes an ordinary text file, and a name-list file is written onto
// a stick for a terminal to load (create, one entry per line, close). The
// device library does the file work (docs/device-protocol.md, "USB-stick
// files"); no terminal is connected and the members take no Dev_ID.
//
// Rules the server adds:
//   - Every path a client names (UDiskFileName, OutFileName, the folder
//     Disk) follows the rules for clients' files (ClientPaths.h): a
//     relative one resolves under the client folder, no link is followed,
//     the home folder is never one, and a file is never written over
//     unless this server made it for a client. Any other gives 12 and
//     nothing is read or written. The library gets each place through
//     /proc/self/fd, opened here; the other texts go in the ANSI code page.
//   - The library writes its files only into a folder the server makes for
//     the call inside the client's folder; the server then renames them to
//     their names there under the same rule (12 when the name was taken
//     meanwhile by a file it did not make) and removes the folder. A name
//     list's folder lives from UDiskCreateNameListFile to UDiskCloseFile.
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
