/*
 * Makes outside text and errno values fit for a message, and picks the exception type by whether a
 * shortage caused the failure.
 */
#include "tool/errors.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelto {

std::string quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped, breaking
    // UTF-8 names.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string systemMessage(int err) {
  char buffer[256];
  // The GNU strerror_r returns the message, which may or may not be buffer.
  return ::strerror_r(err, buffer, sizeof buffer);
}

void throwSystemError(int err, const std::string& message) {
  if (err == EMFILE || err == ENFILE || err == ENOMEM) {
    throw LimitError(message);
  }
  throw ToolError(message);
}

} // namespace kelto
