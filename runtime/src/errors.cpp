/*
 * Makes the strings that callers join into one message and pass, with a code, to Error.
 */
#include "errors.h"

#include <charconv>
#include <cmath>

namespace kx {

Error::Error(ErrorCode code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

namespace detail {

std::string quoted(std::string_view text) {
  constexpr size_t kMaxShown = 60;
  std::string out = "\"";
  // The limit counts input bytes before escaping, so the result can reach 60 * 4 + 5 = 245
  // characters.
  const bool elide = text.size() > kMaxShown;
  const std::string_view shown = elide ? text.substr(0, kMaxShown) : text;
  for (const char c : shown) {
    // Where char is signed, a byte such as 0xE9 would be negative and index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  if (elide) {
    out += "...";
  }
  out += '"';
  return out;
}

std::string floatText(float value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  char buffer[32];
  // The shortest form of a float fits in 32 characters; no terminator is written, so result.ptr
  // marks the end.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string choiceText(std::span<const char* const> words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // The last word is tested after the first, so a single word gets no separator.
    text += i == 0 ? "" : (i + 1 == words.size() ? " or " : ", ");
    text += words[i];
  }
  return text;
}

std::string sizeText(uint32_t width, uint32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

} // namespace detail
} // namespace kx
