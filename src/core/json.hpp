#pragma once
// JSON conventions of the whole program: insertion-ordered objects, UTF-8 kept
// as is, bad bytes replaced instead of throwing.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace marlo {

using Json = nlohmann::ordered_json;

// Compact (indent < 0) or indented text; non-ASCII kept, invalid UTF-8 replaced.
std::string dump_json(const Json& value, int indent = -1);

// Parses text; a leading UTF-8 byte-order mark is skipped. Throws
// JsonParseError with the parser's message.
Json parse_json(std::string_view text);
// Parses text; nullopt when it is not valid JSON.
std::optional<Json> try_parse_json(std::string_view text);

struct JsonParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a JSON document. nullopt when the file does not exist; throws
// JsonParseError (bad content) or std::runtime_error (unreadable) otherwise.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// Writes the value with two-space indentation atomically.
void write_json_file(const std::filesystem::path& path, const Json& value);

// ---- Field readers ---------------------------------------------------------
// Loosely typed documents (request bodies, files, cloud answers) are read with
// these, one rule each; a field that needs another rule names it at the call.
// The (obj, key) forms read a missing key, or an obj that is not an object, as
// null.

// The field's value, or a null value.
const Json& json_field(const Json& obj, std::string_view key);

// A JSON string as it is; anything else (missing, null, numbers, ...) fallback.
std::string json_string(const Json& obj, std::string_view key, std::string_view fallback = "");

// A JSON boolean as it is; anything else (numbers, "true", ...) fallback.
bool json_bool(const Json& obj, std::string_view key, bool fallback = false);

// Python truthiness: null, false, 0, "" and empty arrays/objects are false,
// every other value true. The keyed form gives if_missing for a missing or
// null field.
bool json_truthy(const Json& v);
bool json_truthy(const Json& obj, std::string_view key, bool if_missing = false);

// A JSON number (booleans are not numbers), nullopt for anything else or a
// value that is not finite.
std::optional<double> json_number(const Json& v);
std::optional<double> json_number(const Json& obj, std::string_view key);

// Python float(): booleans 1/0, JSON numbers, and text that, trimmed, is one
// whole number ("  2.5 ", "1e3"); nullopt for anything else and for results
// that are not finite ("inf", "nan", "1e999").
std::optional<double> json_float(const Json& v);

// A loosely typed number field: finite numbers as they are, text that is a
// whole finite number parsed (untrimmed), anything else (missing, null,
// booleans, bad) 0.
double json_loose_number(const Json& obj, std::string_view key);

// Text of a loosely typed value, JSON style: null "", strings as they are,
// any other value as compact JSON (true, 12, 1.5, [1,2]).
std::string json_text(const Json& v);
std::string json_text(const Json& obj, std::string_view key);

// Text of a loosely typed value, Python str() style: null "", strings as they
// are, any other value as Python prints it (True, 12, 1.5, [1, 2]).
std::string json_py_text(const Json& v);
std::string json_py_text(const Json& obj, std::string_view key);

bool json_is_nonempty_object(const Json& v);

}  // namespace marlo
