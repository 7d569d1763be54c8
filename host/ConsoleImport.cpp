/*
 * Reads the console's attendance import text line by line, splits each line at TAB, checks the
 * device number, looks up the card through the data controller and inserts one TimeRecords row per
 * line, counting only the inserts that report one row. The first bad line ends the loop, and its
 * line number goes into the error; rows inserted before it stay. The whole import is refused
 * unless the data controller is in sibling mode.
 */
#include "ConsoleImport.h"

#include <cstdio>

#include "ConsoleTools.h"
#include "uConvert.h"
#include "uOString.h"

namespace itarnvale {

// Used both as the log line and as the returned error, so the page and the log show the same text.
const char kImportNeedsSibling[] =
    "导入考勤资料: 没有考勤表 (employee, TimeRecords): 服务器使用自己的设备目录, 未导入任何记录.";

namespace {

// Splits at CR, LF or CR LF, counting CR LF as one break; a trailing break adds no empty line, but
// an empty line between two breaks is kept. Example: "a\r\nb\n" gives {"a", "b"}, while "a\n\nb"
// gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      // Skips the LF of a CR LF pair so it does not end a second, empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));  // a last line without its break
  return lines;
}

std::string DateTimeText(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

}  // namespace

ImportResult ImportAttendance(TDataController& data, const std::string& text,
                              const std::function<void(LogLevel, const std::string&)>& log) {
  ImportResult result;
  if (!data.SiblingMode()) {
    log(LogLevel::Error, kImportNeedsSibling);
    result.error = kImportNeedsSibling;
    return result;
  }
  int number = 0;
  for (const std::string& line : Lines(text)) {
    ++number;
    const std::vector<std::string> items = SplitText(line, '\t');
    // Items after the third are ignored.
    if (items.size() < 3) {
      result.error = "line " + std::to_string(number) + ": fewer than three items separated by TAB";
      break;
    }
    const std::optional<int64_t> device = StrictInt(items[2]);
    // The range check lets the static_cast to int32_t below keep the value unchanged.
    if (!device || *device < INT32_MIN || *device > INT32_MAX) {
      result.error = "line " + std::to_string(number) + ": " + NotAnInteger(items[2]);
      break;
    }
    std::string emp_no, card;
    try {
      // Only an exception stops the import here; the card this call fills in, not items[0], goes
      // into the row and the log line.
      data.FindEmployeeByCard(10, items[0], emp_no, card);
    } catch (const std::exception& e) {
      result.error = "line " + std::to_string(number) + ": " + e.what();
      break;
    }
    const TimeRecordRow row{.Clock_id = static_cast<int32_t>(*device),
                            .Card_id = card,
                            .sign_time = DateTimeText(ParseDateTimeText(items[1])),
                            .emp_id = emp_no};
    // A line whose insert does not report one row is still logged but not counted.
    if (data.InsertTimeRecord(row) == 1) ++result.imported;
    log(LogLevel::Info, card + "\t" + items[1] + "\t" + std::to_string(*device));
  }
  // Logged once at the end, after the info lines of the lines that came before the failing one.
  if (!result.error.empty()) log(LogLevel::Error, "导入考勤资料: " + result.error);
  return result;
}

}  // namespace itarnvale
