// The console's import of attendance data ("导入考勤资料"): a text file of
// lines "card<TAB>time<TAB>device number", each line looked up in the
// sibling attendance product's `employee` and added to its `TimeRecords`.
//
// Runs where the data controller may be used (the database queue).
#pragma once

#include <functional>
#include <string>

#include "DataController.h"
#include "Log.h"

namespace itarnvale {

struct ImportResult {
  int imported = 0;    // lines added to TimeRecords
  std::string error;   // why the import stopped early; empty when it did not
};

// The message logged, once, when the server keeps its own directory: the
// sibling's attendance tables are not there to import into.
extern const char kImportNeedsSibling[];

// Imports `text` (UTF-8 lines, CR LF, LF or CR). For each line: the items
// at TAB (SplitText); the card looked up keeping 10 digits
// (FindEmployeeByCard); a TimeRecords row (Clock_id, Card_id, sign_time
// as "yyyy-mm-dd hh:nn:ss" of ParseDateTimeText, emp_id); and the log line
// card, TAB, time text, TAB, device number. A line with fewer than three
// items, a device number that is not an integer or a card that cannot be
// looked up stops the import there (the lines before it stay). Nothing is
// deleted afterwards.
ImportResult ImportAttendance(TDataController& data, const std::string& text,
                              const std::function<void(LogLevel, const std::string&)>& log);

}  // namespace itarnvale
