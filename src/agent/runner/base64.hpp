#pragma once
// Standard Base64 (RFC 4648 alphabet with padding).
#include <optional>
#include <string>
#include <string_view>

namespace marlo::agent::runner {

std::string base64_encode(std::string_view bytes);
// Characters outside the alphabet (line breaks, spaces) are skipped before
// decoding; nullopt when what remains is not valid Base64 (bad length or
// padding, or an alphabet character after the padding).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace marlo::agent::runner
