// The type library ITarnvaleDrv as data: every coclass with its CLSID and
// ProgID, its default interface and event interface, every member with its
// DISPID, kind and parameters, and the records and enumerations the members
// use.
//
// The one source is automation/typelib.json. The build embeds it into the
// library, so Embedded() needs no file at run time. Dispatch, the endpoint and
// the readable listing (docs/typelib.md) all read this description; nothing
// else in the server spells out a DISPID or a parameter list.
//
// Thread safety: a loaded TypeLibrary is immutable; Embedded() is loaded once
// (thread-safe static) and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace itarnvale::automation {

// Thrown by Parse for a description that is not well-formed JSON, lacks a
// required field or breaks a rule of the type library (a repeated DISPID, a
// malformed GUID, an unknown type). what() names the place: coclass, member
// and parameter.
class TypeLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a member is invoked. A PropGetPut member is one property readable and
// writable under one entry; a property whose get and put are declared apart
// is two members, PropGet and PropPut, with the same name and DISPID.
enum class MemberKind { Method, PropGet, PropPut, PropGetPut };

enum class ParamDir { In, Out, InOut, RetVal };

enum class TypeKind {
  Long,           // signed 32-bit
  Int,            // signed 32-bit, declared int
  Short,          // signed 16-bit
  Byte,           // unsigned 8-bit, declared byte
  UnsignedChar,   // unsigned 8-bit
  UnsignedShort,  // unsigned 16-bit
  UnsignedLong,   // unsigned 32-bit
  Int64,
  UInt64,
  Single,         // 4-byte floating point
  Double,
  Bstr,
  Variant,
  VariantBool,
  Lpstr,          // NUL-terminated ANSI text pointer
  LpstrPtr,       // LPSTR*: address of a text pointer
  LongPtr,        // long*: address of a signed 32-bit value
  Record,         // a record of records(), by value
  RecordPtr,      // pointer to a record of records()
  InterfacePtr,   // pointer to an interface of this library
};

struct TypeRef {
  TypeKind kind = TypeKind::Long;
  std::string text;    // as declared: "long", "LPSTR*", "INameListArray*", "OlePConnParam"
  std::string target;  // Record, RecordPtr: record name; InterfacePtr: interface name
};

struct Param {
  std::string name;
  ParamDir dir = ParamDir::In;
  TypeRef type;
  bool optional = false;
  std::optional<std::string> defaultValue;  // literal as declared, e.g. "false"
};

struct Member {
  std::string name;
  int32_t dispid = 0;
  MemberKind kind = MemberKind::Method;
  std::vector<Param> params;
  std::string help;  // empty when the library declares none

  // The [out,retval] parameter, or nullptr.
  const Param* RetVal() const;
  // Parameters a caller passes positionally (all but the retval).
  size_t ArgumentCount() const;
};

struct Interface {
  std::string name;
  std::string iid;  // canonical form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case
  std::vector<Member> members;  // in declaration order

  // Name lookup ignores letter case, as automation does. A PropGetPut member
  // answers both PropGet and PropPut.
  const Member* Find(std::string_view name, MemberKind kind) const;
  const Member* Find(int32_t dispid, MemberKind kind) const;
  // GetIDsOfNames: the DISPID of the member (any kind) with this name.
  std::optional<int32_t> DispIdOf(std::string_view name) const;
};

struct CoClass {
  std::string name;
  std::string clsid;           // canonical form, as Interface::iid
  std::string progid;          // "ITarnvaleDrv.<name>"
  std::string implementation;  // implementing class; empty when none
  std::string description;     // empty when the library declares none
  bool creatable = true;
  std::string threading;  // "single" or "apartment"; empty when not registered
  Interface iface;
  std::optional<Interface> events;
};

struct RecordField {
  std::string name;
  TypeRef type;
};

struct Record {
  std::string name;
  std::vector<RecordField> fields;  // in declaration order
};

struct EnumValue {
  std::string name;
  int32_t value = 0;
};

struct Enumeration {
  std::string name;
  std::vector<EnumValue> values;
};

struct TypeAlias {
  std::string name;
  TypeRef type;
};

class TypeLibrary {
 public:
  // Parses and validates a description. Throws TypeLibraryError.
  static TypeLibrary Parse(std::string_view jsonText);
  // The description built into the server (automation/typelib.json).
  static const TypeLibrary& Embedded();
  // The embedded JSON text itself.
  static std::string_view EmbeddedText();

  std::string name;
  std::string guid;
  std::string version;
  std::string help;
  std::vector<CoClass> coclasses;
  std::vector<Record> records;
  std::vector<Enumeration> enums;
  std::vector<TypeAlias> aliases;

  // Coclass name and ProgID compare without regard to letter case; a CLSID
  // is accepted with or without braces, in either case.
  const CoClass* FindCoClass(std::string_view name) const;
  const CoClass* FindByProgId(std::string_view progid) const;
  const CoClass* FindByClsid(std::string_view clsid) const;
  // The coclass whose default or event interface has this IID.
  const CoClass* FindByIid(std::string_view iid) const;
  const Record* FindRecord(std::string_view name) const;

  // Members of all default interfaces, and of all event interfaces.
  size_t MemberCount() const;
  size_t EventCount() const;
};

// "{...}" upper case for a GUID written with or without braces in any case;
// nullopt when the text is not a GUID (8-4-4-4-12 hexadecimal digits).
std::optional<std::string> CanonicalGuid(std::string_view text);

std::string_view ToString(MemberKind kind);  // "method", "propget", ...
std::string_view ToString(ParamDir dir);     // "in", "out", "inout", "retval"

// The IDL-like attribute list of a parameter: "[in]", "[in,out]",
// "[out,retval]", "[in, optional, defaultvalue(false)]".
std::string Attributes(const Param& p);

// The readable listing of the library as Markdown (docs/typelib.md).
std::string RenderMarkdown(const TypeLibrary& lib);

}  // namespace itarnvale::automation
