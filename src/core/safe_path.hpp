#pragma once
// Names that come from outside (requests, the model, the cloud, files) become
// paths only through these helpers.
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace marlo {

struct UnsafePathError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One path component: not empty, not "." or "..", no '/', '\\', NUL or
// control characters, no Windows device name (CON, NUL, COM1...), no
// trailing dot or space, valid UTF-8, at most 255 bytes.
bool is_safe_component(std::string_view name);

// base / relative, where relative is '/'-separated and must be relative and
// made of safe components; the result (after resolving symbolic links of what
// exists) must lie inside base. Throws UnsafePathError otherwise.
std::filesystem::path safe_join(const std::filesystem::path& base, std::string_view relative);

// True when `path` (resolved) lies inside `base` (resolved), or is base.
bool is_within(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace marlo
