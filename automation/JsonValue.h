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

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Variant.h"

namespace itarnvale {

using Json = nlohmann::ordered_json;

Json VariantToJson(const Variant& v);
// Throws TypeMismatch for a malformed $-object or bad base64.
Variant JsonToVariant(const Json& j);

// Bounds on a JSON document from a client. They are checked while the text
// is parsed, so a document beyond them is never built: one nested too deep
// would overflow the stack in everything recursive that later walks it
// (copying, writing, converting, destroying the values), and a very large
// container would cost time and memory out of proportion to its use. The
// count of values bounds the memory of the built document, whatever its
// shape, to a small multiple of the text's own size or less.
struct JsonLimits {
  size_t max_depth = 64;                 // arrays and objects inside each other, the outermost counting 1
  size_t max_object_keys = 1024;         // members of one object, a repeated key counted again
  size_t max_array_elements = 262144;    // elements of one array
  size_t max_values = 1048576;           // values in all (arrays and objects too), the document counting 1
};

// A document beyond a JsonLimits bound; the message names the bound.
class JsonLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text` as Json::parse does (a repeated key keeps its first place and
// its last value), in time and memory linear in the text's length. The text
// is all of `text`: one value with whitespace around it, and a NUL byte
// anywhere is malformed (Json::parse would stop at it). Throws
// Json::exception for malformed text and JsonLimitError for a document
// beyond `limits`, as soon as the parser meets the first value too many.
// After a JsonLimitError, `partial` (when given) holds what had been read up
// to that point, never deeper than limits.max_depth; a caller may look in it
// for members that came before the refusal (a request's id).
Json ParseJson(std::string_view text, const JsonLimits& limits = {}, Json* partial = nullptr);

std::string Base64Encode(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Base64Decode(const std::string& text);  // throws TypeMismatch

}  // namespace itarnvale
