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

// Helpers for reading loosely typed documents.
std::string json_string(const Json& obj, std::string_view key, std::string_view fallback = "");
bool json_is_nonempty_object(const Json& v);
// A loosely typed number field: finite numbers as they are, text that is a
// whole finite number parsed, anything else (missing, null, bad) 0.
double json_loose_number(const Json& obj, std::string_view key);

}  // namespace marlo
