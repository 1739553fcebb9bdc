#pragma once
// Standard Base64 (RFC 4648, section 4): "=" padding, strict decoding.
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace velmora::files {

std::string base64_encode(std::string_view bytes);

// Refuses anything but canonical text: a length that is not a multiple of 4 ("Invalid
// input length"), a symbol outside the alphabet, white space included ("Invalid symbol
// {byte}, offset {n}."), padding in the wrong place ("Invalid padding"), and non-zero
// bits after the last byte ("Invalid last symbol {byte}, offset {n}.").
platform::Result<std::string> base64_decode(std::string_view text);

}  // namespace velmora::files
