// Automation values in JSON, as the remote endpoint writes and reads them:
//   integers        numbers; 64-bit values beyond 2^53 as decimal strings
//   single, double  numbers
//   VARIANT_BOOL    true / false
//   BSTR, LPSTR     UTF-8 strings (LPSTR converted from the ANSI code page)
//   byte arrays     {"$bytes": "<base64>"}
//   arrays          arrays
//   records         objects with the record's field names
//   objects         {"$object": id}
//   null            null;  empty: {"$empty": true}
// Reading has no declared type to go by: a number becomes a long when it
// fits, else a 64-bit integer or a double; a string becomes a BSTR (which
// converts to a number on demand, so "9007199254740993" reaches an int64
// parameter exactly); an object without a $-key becomes a record.
#pragma once

#include <nlohmann/json.hpp>

#include "Variant.h"

namespace itarnvale {

using Json = nlohmann::ordered_json;

Json VariantToJson(const Variant& v);
// Throws TypeMismatch for a malformed $-object or bad base64.
Variant JsonToVariant(const Json& j);

std::string Base64Encode(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Base64Decode(const std::string& text);  // throws TypeMismatch

}  // namespace itarnvale
