/*
 * Turns the JSON description of the type library into TypeLibrary values, checks its rules, and
 * throws TypeLibraryError on the first breach, naming a location built up as parsing descends.
 * Parse reads the header and then registers every record name and every coclass's default
 * interface in a TypeResolver before it resolves any type, so members and fields may name types
 * declared later in the text. Aliases resolve in order, so an alias can use only earlier aliases.
 * Each interface's members are parsed and then checked by CheckInterface, and Parse ends with
 * uniqueness checks across the whole library. Lookups scan linearly, comparing names through
 * SameName and GUIDs in canonical form.
 */
#include "TypeLibrary.h"

#include "NameCase.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace itarnvale::automation {

// Defined in the generated EmbeddedTypeLibrary.cpp (automation/CMakeLists.txt).
extern const char kEmbeddedTypeLibraryJson[];

namespace {

using nlohmann::json;

// Every message reads "type library: <where>: <what>", where <where> grows as parsing descends,
// e.g. "coclass X, member Y, parameter Z".
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw TypeLibraryError("type library: " + where + ": " + what);
}

// A non-object is reported as a wrong shape rather than as a missing key.
const json& Required(const json& obj, const char* key, const std::string& where) {
  if (!obj.is_object()) Fail(where, "expected an object");
  auto it = obj.find(key);
  if (it == obj.end()) Fail(where, std::string("missing \"") + key + "\"");
  return *it;
}

// An empty string is rejected just like a missing key.
std::string RequiredString(const json& obj, const char* key, const std::string& where) {
  const json& v = Required(obj, key, where);
  if (!v.is_string()) Fail(where, std::string("\"") + key + "\" must be a string");
  std::string s = v.get<std::string>();
  if (s.empty()) Fail(where, std::string("\"") + key + "\" is empty");
  return s;
}

// Absent and null both yield the empty string, which the structs use to mean "none declared".
std::string OptionalString(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) Fail(where, std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

const json& RequiredArray(const json& obj, const char* key, const std::string& where) {
  const json& v = Required(obj, key, where);
  if (!v.is_array()) Fail(where, std::string("\"") + key + "\" must be an array");
  return v;
}

// CanonicalGuid also accepts a bare 36-character GUID, but the description must use braces; the
// result is upper case, so GUIDs stored in the library compare regardless of how their letters
// were written.
std::string RequiredGuid(const json& obj, const char* key, const std::string& where) {
  std::string text = RequiredString(obj, key, where);
  auto g = CanonicalGuid(text);
  if (!g || text.front() != '{') Fail(where, std::string("\"") + key + "\" is not a GUID in braces: " + text);
  return *g;
}

// Fail never returns, so no return follows the last test; the match is case-sensitive.
MemberKind ParseKind(const std::string& s, const std::string& where) {
  if (s == "method") return MemberKind::Method;
  if (s == "propget") return MemberKind::PropGet;
  if (s == "propput") return MemberKind::PropPut;
  if (s == "propgetput") return MemberKind::PropGetPut;
  Fail(where, "unknown kind \"" + s + "\"");
}

ParamDir ParseDir(const std::string& s, const std::string& where) {
  if (s == "in") return ParamDir::In;
  if (s == "out") return ParamDir::Out;
  if (s == "inout") return ParamDir::InOut;
  if (s == "retval") return ParamDir::RetVal;
  Fail(where, "unknown direction \"" + s + "\"");
}

// Types resolve against the built-in names, then the aliases, records and
// interfaces of the library being loaded.
class TypeResolver {
 public:
  // Record names are kept exactly as spelled, so type lookup is case-sensitive, unlike member and
  // coclass names.
  void AddRecord(const std::string& name) { records_.insert(name); }
  // An interface pointer may be written with the interface's name or with the
  // name of the coclass whose default interface it is.
  void AddInterface(const std::string& spelled, const std::string& iface) { interfaces_[spelled] = iface; }
  // The target is already resolved, so an alias of an alias stores the final kind and target.
  void AddAlias(const std::string& name, TypeRef target) { aliases_[name] = std::move(target); }

  // Order: built-in names, aliases, records by value, then one trailing '*' on a record or
  // interface name. For a record R, "R*" gives RecordPtr with target "R". A coclass name followed
  // by '*' gives InterfacePtr with its interface as target. "R**" strips only one star, so it is
  // unknown.
  TypeRef Resolve(const std::string& text, const std::string& where) const {
    static const std::map<std::string, TypeKind, std::less<>> kBuiltin = {
        {"long", TypeKind::Long},
        {"int", TypeKind::Int},
        {"short", TypeKind::Short},
        {"byte", TypeKind::Byte},
        {"unsigned char", TypeKind::UnsignedChar},
        {"unsigned short", TypeKind::UnsignedShort},
        {"unsigned long", TypeKind::UnsignedLong},
        {"int64", TypeKind::Int64},
        {"uint64", TypeKind::UInt64},
        {"single", TypeKind::Single},
        {"double", TypeKind::Double},
        {"BSTR", TypeKind::Bstr},
        {"VARIANT", TypeKind::Variant},
        {"VARIANT_BOOL", TypeKind::VariantBool},
        {"LPSTR", TypeKind::Lpstr},
        {"LPSTR*", TypeKind::LpstrPtr},
        {"long*", TypeKind::LongPtr},
    };
    if (auto it = kBuiltin.find(text); it != kBuiltin.end()) return {it->second, text, {}};
    if (auto it = aliases_.find(text); it != aliases_.end()) {
      TypeRef r = it->second;
      // The alias keeps its own spelling in text, while kind and target come from the type it
      // names.
      r.text = text;
      return r;
    }
    if (records_.count(text)) return {TypeKind::Record, text, text};
    // Pointers to built-in types are only those listed in kBuiltin, which was searched first.
    if (!text.empty() && text.back() == '*') {
      std::string base = text.substr(0, text.size() - 1);
      if (records_.count(base)) return {TypeKind::RecordPtr, text, base};
      if (auto it = interfaces_.find(base); it != interfaces_.end()) return {TypeKind::InterfacePtr, text, it->second};
    }
    Fail(where, "unknown type \"" + text + "\"");
  }

 private:
  std::set<std::string> records_;
  std::map<std::string, std::string> interfaces_;
  std::map<std::string, TypeRef> aliases_;
};

Param ParseParam(const json& j, const TypeResolver& types, const std::string& where) {
  Param p;
  p.name = RequiredString(j, "name", where);
  const std::string here = where + ", parameter " + p.name;
  p.dir = ParseDir(RequiredString(j, "dir", here), here);
  p.type = types.Resolve(RequiredString(j, "type", here), here);
  // When "optional" is absent, the parameter stays required.
  if (auto it = j.find("optional"); it != j.end()) {
    if (!it->is_boolean()) Fail(here, "\"optional\" must be true or false");
    p.optional = it->get<bool>();
  }
  if (auto it = j.find("default"); it != j.end()) {
    if (!it->is_string()) Fail(here, "\"default\" must be a string");
    p.defaultValue = it->get<std::string>();
    // A default implies optional, but optional alone needs no default.
    if (!p.optional) Fail(here, "a default value needs \"optional\": true");
  }
  // Only [in] parameters can be optional, so out, inout and retval parameters are always required.
  if (p.optional && p.dir != ParamDir::In) Fail(here, "only an [in] parameter can be optional");
  return p;
}

Member ParseMember(const json& j, const TypeResolver& types, const std::string& where) {
  Member m;
  m.name = RequiredString(j, "name", where);
  const std::string here = where + ", member " + m.name;
  const json& dispid = Required(j, "dispid", here);
  if (!dispid.is_number_integer()) Fail(here, "\"dispid\" must be an integer");
  const int64_t d = dispid.get<int64_t>();
  // The range is checked before narrowing, so 2147483648 is rejected rather than wrapping to a
  // negative DISPID.
  if (d < INT32_MIN || d > INT32_MAX) Fail(here, "\"dispid\" out of range");
  m.dispid = static_cast<int32_t>(d);
  m.kind = ParseKind(RequiredString(j, "kind", here), here);
  m.help = OptionalString(j, "help", here);

  std::set<std::string> names;
  for (const json& pj : RequiredArray(j, "params", here)) {
    Param p = ParseParam(pj, types, here);
    // Names are compared after FoldName, so "Value" and "value" count as the same parameter
    // declared twice.
    if (!names.insert(FoldName(p.name)).second) Fail(here, "parameter " + p.name + " declared twice");
    m.params.push_back(std::move(p));
  }
  // A retval anywhere but last fails, so a member has at most one retval and it comes last.
  for (size_t i = 0; i < m.params.size(); ++i) {
    if (m.params[i].dir == ParamDir::RetVal && i + 1 != m.params.size())
      Fail(here, "the retval parameter " + m.params[i].name + " must be the last");
  }
  // Once one parameter is optional, every later one must be too. Retval is exempt because callers
  // never pass it. (a optional, b required) fails; (a optional, r retval) passes.
  for (size_t i = 1; i < m.params.size(); ++i) {
    const Param& prev = m.params[i - 1];
    const Param& cur = m.params[i];
    if (prev.optional && !cur.optional && cur.dir != ParamDir::RetVal)
      Fail(here, "required parameter " + cur.name + " follows an optional one");
  }
  const Param* retval = m.RetVal();
  // Methods and propgetput members take any parameter list; a propput's value is its last
  // parameter.
  if (m.kind == MemberKind::PropGet && !retval) Fail(here, "a propget needs a retval parameter");
  if (m.kind == MemberKind::PropPut && (retval || m.params.empty()))
    Fail(here, "a propput takes its value as the last [in] parameter and has no retval");
  return m;
}

// Rules within one interface: a DISPID names one member name, and a name
// keeps one DISPID; no two members of the same kind share a DISPID. A
// propgetput occupies both the get and the put slot.
void CheckInterface(const Interface& itf, const std::string& where) {
  // nameOfDispid holds the first exact spelling seen for a DISPID, and dispidOfName is keyed by
  // the folded name; slots records each (DISPID, kind) pair taken so far.
  std::map<int32_t, std::string> nameOfDispid;
  std::map<std::string, int32_t> dispidOfName;
  std::set<std::pair<int32_t, MemberKind>> slots;
  for (const Member& m : itf.members) {
    const std::string here = where + ", member " + m.name;
    auto [n, newDispid] = nameOfDispid.emplace(m.dispid, m.name);
    if (!newDispid && n->second != m.name)
      Fail(here, "DISPID " + std::to_string(m.dispid) + " is already used by " + n->second);
    auto [d, newName] = dispidOfName.emplace(FoldName(m.name), m.dispid);
    if (!newName && d->second != m.dispid)
      Fail(here, "declared again with another DISPID (" + std::to_string(d->second) + ")");
    // Separate PropGet and PropPut entries under DISPID 5 with one name pass. A PropGetPut after
    // them fails, because its PropGet slot is already taken.
    std::vector<MemberKind> occupied = {m.kind};
    if (m.kind == MemberKind::PropGetPut) occupied = {MemberKind::PropGet, MemberKind::PropPut};
    for (MemberKind k : occupied) {
      if (!slots.emplace(m.dispid, k).second)
        Fail(here, "DISPID " + std::to_string(m.dispid) + " declared twice as " + std::string(ToString(k)));
    }
    // The method/property clash is tested in both directions, so it is caught whichever of the two
    // is declared first.
    if (m.kind == MemberKind::Method &&
        (slots.count({m.dispid, MemberKind::PropGet}) || slots.count({m.dispid, MemberKind::PropPut})))
      Fail(here, "DISPID " + std::to_string(m.dispid) + " is both a method and a property");
    if (m.kind != MemberKind::Method && slots.count({m.dispid, MemberKind::Method}))
      Fail(here, "DISPID " + std::to_string(m.dispid) + " is both a method and a property");
  }
}

Interface ParseInterface(const json& j, const TypeResolver& types, const std::string& where) {
  Interface itf;
  itf.name = RequiredString(j, "name", where);
  const std::string here = where + ", interface " + itf.name;
  itf.iid = RequiredGuid(j, "iid", here);
  for (const json& mj : RequiredArray(j, "members", here)) itf.members.push_back(ParseMember(mj, types, here));
  // The rules are checked only after every member is parsed, so a member's own errors are reported
  // first.
  CheckInterface(itf, here);
  return itf;
}

// The match is one-way: asking for PropGetPut finds only a PropGetPut member.
bool MatchesKind(MemberKind have, MemberKind want) {
  if (have == want) return true;
  return have == MemberKind::PropGetPut && (want == MemberKind::PropGet || want == MemberKind::PropPut);
}

}  // namespace

// ParseMember allows at most one retval, so the first found is the only one.
const Param* Member::RetVal() const {
  for (const Param& p : params)
    if (p.dir == ParamDir::RetVal) return &p;
  return nullptr;
}

// Three parameters, one of them the retval, give 2.
size_t Member::ArgumentCount() const { return params.size() - (RetVal() ? 1 : 0); }

// Returns the first match in declaration order; a PropGetPut member answers a PropGet or PropPut
// request.
const Member* Interface::Find(std::string_view memberName, MemberKind kind) const {
  for (const Member& m : members)
    if (MatchesKind(m.kind, kind) && SameName(m.name, memberName)) return &m;
  return nullptr;
}

const Member* Interface::Find(int32_t dispid, MemberKind kind) const {
  for (const Member& m : members)
    if (m.dispid == dispid && MatchesKind(m.kind, kind)) return &m;
  return nullptr;
}

// CheckInterface keeps one DISPID per folded name, so the first member with this name gives the
// answer whatever its kind.
std::optional<int32_t> Interface::DispIdOf(std::string_view memberName) const {
  for (const Member& m : members)
    if (SameName(m.name, memberName)) return m.dispid;
  return std::nullopt;
}

// "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d" becomes "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}". A
// 38-character input must be wrapped in braces, and any other length except 36 fails.
std::optional<std::string> CanonicalGuid(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  std::string out = "{";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens sit after the 8-, 4-, 4- and 4-digit groups; toupper leaves them and the digits
    // unchanged.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  out += '}';
  return out;
}

std::string_view ToString(MemberKind kind) {
  switch (kind) {
    case MemberKind::Method: return "method";
    case MemberKind::PropGet: return "propget";
    case MemberKind::PropPut: return "propput";
    case MemberKind::PropGetPut: return "propgetput";
  }
  // Reached only for a value outside the named enumerators.
  return "?";
}

std::string_view ToString(ParamDir dir) {
  switch (dir) {
    case ParamDir::In: return "in";
    case ParamDir::Out: return "out";
    case ParamDir::InOut: return "inout";
    case ParamDir::RetVal: return "retval";
  }
  return "?";
}

// Direction words are joined with a bare comma ("in,out"), while optional and defaultvalue follow
// after a comma and a space.
std::string Attributes(const Param& p) {
  std::string a;
  switch (p.dir) {
    case ParamDir::In: a = "in"; break;
    case ParamDir::Out: a = "out"; break;
    case ParamDir::InOut: a = "in,out"; break;
    case ParamDir::RetVal: a = "out,retval"; break;
  }
  if (p.optional) a += ", optional";
  if (p.defaultValue) a += ", defaultvalue(" + *p.defaultValue + ")";
  return "[" + a + "]";
}

TypeLibrary TypeLibrary::Parse(std::string_view jsonText) {
  json root;
  try {
    root = json::parse(jsonText);
  } catch (const json::parse_error& e) {
    throw TypeLibraryError(std::string("type library: not valid JSON: ") + e.what());
  }
  TypeLibrary lib;
  const json& header = Required(root, "library", "library");
  lib.name = RequiredString(header, "name", "library");
  lib.guid = RequiredGuid(header, "guid", "library " + lib.name);
  lib.version = RequiredString(header, "version", "library " + lib.name);
  lib.help = OptionalString(header, "help", "library " + lib.name);

  const json& coclasses = RequiredArray(root, "coclasses", "library " + lib.name);
  // records, aliases and enums may be omitted and are then read as empty arrays; a present section
  // must be an array.
  const json empty = json::array();
  const json& records = root.contains("records") ? RequiredArray(root, "records", "library") : empty;
  const json& aliases = root.contains("aliases") ? RequiredArray(root, "aliases", "library") : empty;
  const json& enums = root.contains("enums") ? RequiredArray(root, "enums", "library") : empty;

  // Names first, so that members may refer to any record or interface.
  TypeResolver types;
  // Record names come first, so a field may be a record, or a pointer to a record, declared later
  // or to its own record.
  for (const json& r : records) types.AddRecord(RequiredString(r, "name", "record"));
  for (const json& c : coclasses) {
    const std::string cname = RequiredString(c, "name", "coclass");
    const std::string where = "coclass " + cname;
    const json& itf = Required(c, "interface", where);
    // Required only checked presence; a non-object interface is rejected here, before its name is
    // read.
    if (!itf.is_object()) Fail(where, "has no interface");
    const std::string iname = RequiredString(itf, "name", where + ", interface");
    types.AddInterface(iname, iname);
    types.AddInterface(cname, iname);
  }
  for (const json& a : aliases) {
    const std::string aname = RequiredString(a, "name", "alias");
    TypeRef target = types.Resolve(RequiredString(a, "type", "alias " + aname), "alias " + aname);
    types.AddAlias(aname, target);
    lib.aliases.push_back({aname, std::move(target)});
  }

  for (const json& r : records) {
    Record rec;
    rec.name = RequiredString(r, "name", "record");
    const std::string where = "record " + rec.name;
    std::set<std::string> fieldNames;
    for (const json& f : RequiredArray(r, "fields", where)) {
      RecordField field;
      field.name = RequiredString(f, "name", where);
      // Fields resolve after all aliases, so a field may use any alias.
      field.type = types.Resolve(RequiredString(f, "type", where + ", field " + field.name), where + ", field " + field.name);
      if (!fieldNames.insert(field.name).second) Fail(where, "field " + field.name + " declared twice");
      rec.fields.push_back(std::move(field));
    }
    if (rec.fields.empty()) Fail(where, "has no fields");
    // The resolver's name set had already merged duplicate records, so the repeat is caught here
    // when the second one is parsed.
    if (lib.FindRecord(rec.name)) Fail(where, "declared twice");
    lib.records.push_back(std::move(rec));
  }
  for (const json& e : enums) {
    Enumeration en;
    en.name = RequiredString(e, "name", "enum");
    for (const json& v : RequiredArray(e, "values", "enum " + en.name)) {
      const json& value = Required(v, "value", "enum " + en.name);
      if (!value.is_number_integer()) Fail("enum " + en.name, "values must be integers");
      en.values.push_back({RequiredString(v, "name", "enum " + en.name), value.get<int32_t>()});
    }
    lib.enums.push_back(std::move(en));
  }

  // names and progids hold folded text. guids is one set for CLSIDs, default IIDs and event IIDs
  // of all coclasses, so a CLSID equal to another class's IID also counts as a reuse.
  std::set<std::string> names, progids, guids;
  for (const json& c : coclasses) {
    CoClass cc;
    cc.name = RequiredString(c, "name", "coclass");
    const std::string where = "coclass " + cc.name;
    cc.clsid = RequiredGuid(c, "clsid", where);
    cc.progid = RequiredString(c, "progid", where);
    cc.implementation = OptionalString(c, "implementation", where);
    cc.description = OptionalString(c, "description", where);
    cc.threading = OptionalString(c, "threading", where);
    const json& creatable = Required(c, "creatable", where);
    if (!creatable.is_boolean()) Fail(where, "\"creatable\" must be true or false");
    cc.creatable = creatable.get<bool>();
    // A creatable class needs both fields; a non-creatable one may still name a threading model,
    // which must then be a known one.
    if (cc.creatable && (cc.implementation.empty() || cc.threading.empty()))
      Fail(where, "a creatable class needs an implementation and a threading model");
    if (!cc.threading.empty() && cc.threading != "single" && cc.threading != "apartment")
      Fail(where, "unknown threading model \"" + cc.threading + "\"");
    // The first pass over coclasses read only the interface name; the full interface is parsed
    // here, with every type name already registered.
    cc.iface = ParseInterface(c["interface"], types, where);
    // A null events value counts as absent. Event members must be methods without a retval.
    if (auto ev = c.find("events"); ev != c.end() && !ev->is_null()) {
      cc.events = ParseInterface(*ev, types, where + " events");
      for (const Member& m : cc.events->members) {
        if (m.kind != MemberKind::Method) Fail(where + ", event " + m.name, "an event must be a method");
        if (m.RetVal()) Fail(where + ", event " + m.name, "an event has no retval");
      }
    }
    // The uniqueness checks run after the coclass is fully parsed, so errors inside it are
    // reported before duplicates.
    if (!names.insert(FoldName(cc.name)).second) Fail(where, "declared twice");
    if (!progids.insert(FoldName(cc.progid)).second) Fail(where, "ProgID " + cc.progid + " used twice");
    if (!guids.insert(cc.clsid).second) Fail(where, "GUID " + cc.clsid + " used twice");
    if (!guids.insert(cc.iface.iid).second) Fail(where, "GUID " + cc.iface.iid + " used twice");
    if (cc.events && !guids.insert(cc.events->iid).second) Fail(where, "GUID " + cc.events->iid + " used twice");
    lib.coclasses.push_back(std::move(cc));
  }
  if (lib.coclasses.empty()) Fail("library " + lib.name, "declares no coclass");
  // The library GUID is checked last, against every CLSID and IID collected above.
  if (guids.count(lib.guid)) Fail("library " + lib.name, "GUID " + lib.guid + " used twice");
  return lib;
}

// Parsed on the first call. If parsing throws, the static stays uninitialised and the next call
// tries again.
const TypeLibrary& TypeLibrary::Embedded() {
  static const TypeLibrary lib = Parse(EmbeddedText());
  return lib;
}

std::string_view TypeLibrary::EmbeddedText() { return kEmbeddedTypeLibraryJson; }

const CoClass* TypeLibrary::FindCoClass(std::string_view className) const {
  for (const CoClass& c : coclasses)
    if (SameName(c.name, className)) return &c;
  return nullptr;
}

const CoClass* TypeLibrary::FindByProgId(std::string_view progid) const {
  for (const CoClass& c : coclasses)
    if (SameName(c.progid, progid)) return &c;
  return nullptr;
}

// Text that is not a GUID finds nothing rather than throwing; braces and letter case do not
// matter.
const CoClass* TypeLibrary::FindByClsid(std::string_view clsid) const {
  const auto want = CanonicalGuid(clsid);
  if (!want) return nullptr;
  for (const CoClass& c : coclasses)
    if (c.clsid == *want) return &c;
  return nullptr;
}

// Both the default and the event interface are searched, so an event IID also leads to its
// coclass.
const CoClass* TypeLibrary::FindByIid(std::string_view iid) const {
  const auto want = CanonicalGuid(iid);
  if (!want) return nullptr;
  for (const CoClass& c : coclasses)
    if (c.iface.iid == *want || (c.events && c.events->iid == *want)) return &c;
  return nullptr;
}

// Record names compare exactly, unlike coclass names and ProgIDs.
const Record* TypeLibrary::FindRecord(std::string_view recordName) const {
  for (const Record& r : records)
    if (r.name == recordName) return &r;
  return nullptr;
}

size_t TypeLibrary::MemberCount() const {
  size_t n = 0;
  for (const CoClass& c : coclasses) n += c.iface.members.size();
  return n;
}

// Coclasses without an event interface add nothing.
size_t TypeLibrary::EventCount() const {
  size_t n = 0;
  for (const CoClass& c : coclasses)
    if (c.events) n += c.events->members.size();
  return n;
}

}  // namespace itarnvale::automation
