// The readable listing of the type library. docs/typelib.md is this text,
// written by itarnvale-typelib-listing; a test keeps the two equal.
#include <cstdio>
#include <sstream>

#include "TypeLibrary.h"

namespace itarnvale::automation {

namespace {

std::string Hex(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
  return buf;
}

// Markdown table cells: a "|" inside a cell would end it.
std::string Cell(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '|') r += '\\';
    r += c;
  }
  return r;
}

std::string Counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Signature(const Member& m) {
  std::string s;
  for (const Param& p : m.params) {
    if (!s.empty()) s += ", ";
    s += Attributes(p) + " " + p.type.text + " `" + p.name + "`";
  }
  return s.empty() ? "—" : s;
}

void MemberTable(std::ostringstream& out, const Interface& itf, bool events) {
  if (itf.members.empty()) {
    out << "No " << (events ? "events" : "members") << ".\n\n";
    return;
  }
  out << "| DISPID | " << (events ? "Event" : "Member") << " | Kind | Parameters | Help |\n";
  out << "|---|---|---|---|---|\n";
  for (const Member& m : itf.members) {
    out << "| " << Hex(m.dispid) << " | `" << m.name << "` | " << ToString(m.kind) << " | "
        << Cell(Signature(m)) << " | " << (m.help.empty() ? "" : "\"" + Cell(m.help) + "\"") << " |\n";
  }
  out << "\n";
}

}  // namespace

std::string RenderMarkdown(const TypeLibrary& lib) {
  std::ostringstream out;
  out << "# Type library " << lib.name << "\n\n";
  out << "Generated from `automation/typelib.json` by `itarnvale-typelib-listing`; "
         "do not edit by hand (a test compares this file with the program's output).\n\n";
  out << "- Identifier: " << lib.guid << "\n";
  out << "- Version: " << lib.version << "\n";
  out << "- Help text: \"" << lib.help << "\"\n";
  out << "- Classes: " << lib.coclasses.size() << "; members of the default interfaces: " << lib.MemberCount()
      << "; event methods: " << lib.EventCount() << "\n\n";
  out << "A property whose read and write are declared apart is listed as two members (propget and propput) "
         "with one DISPID. DISPIDs are hexadecimal.\n\n";

  out << "## Classes\n\n";
  out << "| Coclass | CLSID | ProgID | Interface | Event interface | Threading | Creatable | Members |\n";
  out << "|---|---|---|---|---|---|---|---|\n";
  for (const CoClass& c : lib.coclasses) {
    out << "| `" << c.name << "` | " << c.clsid << " | " << c.progid << " | `" << c.iface.name << "` " << c.iface.iid
        << " | ";
    if (c.events)
      out << "`" << c.events->name << "` " << c.events->iid;
    else
      out << "—";
    out << " | " << (c.threading.empty() ? "—" : c.threading) << " | " << (c.creatable ? "yes" : "no") << " | "
        << c.iface.members.size();
    if (c.events) out << " + " << Counted(c.events->members.size(), "event", "events");
    out << " |\n";
  }
  out << "\n";

  out << "## Records\n\n";
  for (const Record& r : lib.records) {
    out << "### " << r.name << "\n\n| # | Field | Type |\n|---|---|---|\n";
    int i = 1;
    for (const RecordField& f : r.fields) out << "| " << i++ << " | `" << f.name << "` | " << f.type.text << " |\n";
    out << "\n";
  }

  if (!lib.enums.empty()) {
    out << "## Enumerations\n\n";
    for (const Enumeration& e : lib.enums) {
      out << "### " << e.name << "\n\n| Name | Value |\n|---|---|\n";
      for (const EnumValue& v : e.values) out << "| `" << v.name << "` | " << v.value << " |\n";
      out << "\n";
    }
  }

  if (!lib.aliases.empty()) {
    out << "## Type aliases\n\n| Name | Type |\n|---|---|\n";
    for (const TypeAlias& a : lib.aliases) out << "| `" << a.name << "` | " << a.type.text << " |\n";
    out << "\n";
  }

  for (const CoClass& c : lib.coclasses) {
    out << "## " << c.name << "\n\n";
    out << "CLSID " << c.clsid << ", ProgID " << c.progid;
    if (!c.implementation.empty()) out << ", implemented by `" << c.implementation << "`";
    if (!c.creatable) out << "; declared only, not creatable";
    out << ".\n\n";
    if (!c.description.empty()) out << c.description << "\n\n";
    out << "### " << c.iface.name << " " << c.iface.iid << " (" << Counted(c.iface.members.size(), "member", "members") << ")\n\n";
    MemberTable(out, c.iface, false);
    if (c.events) {
      out << "### " << c.events->name << " " << c.events->iid << " (" << Counted(c.events->members.size(), "event", "events") << ")\n\n";
      MemberTable(out, *c.events, true);
    }
  }
  std::string text = out.str();
  while (text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') text.pop_back();
  return text;
}

}  // namespace itarnvale::automation
