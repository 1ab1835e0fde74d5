#pragma once
// Base64 in the standard (RFC 4648 section 4) and URL-safe (section 5)
// alphabets.
#include <optional>
#include <string>
#include <string_view>

namespace marlo {

std::string base64_encode(std::string_view bytes);
// Characters outside the alphabet (line breaks, spaces) are skipped before
// decoding; nullopt when what remains is not valid Base64 (bad length or
// padding, or an alphabet character after the padding).
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ('-', '_'); with or without '=' padding.
std::string base64url_encode(std::string_view bytes, bool pad = true);
// Padding optional; nullopt on any character outside the URL-safe alphabet
// or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace marlo
