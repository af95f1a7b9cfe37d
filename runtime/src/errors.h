// Error construction and the few text helpers the runtime's messages share.
#ifndef KX_RUNTIME_ERRORS_H
#define KX_RUNTIME_ERRORS_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kx/support.hpp"

namespace kx::detail {

// text in double quotes, with bytes outside printable ASCII as \xNN and the
// middle of a very long text elided.
std::string quoted(std::string_view text);

// The shortest decimal that reads back as exactly this float.
std::string floatText(float value);

// The words as a choice: "a", "a or b", "a, b or c".
std::string choiceText(std::span<const char* const> words);

// "640 x 480".
std::string sizeText(uint32_t width, uint32_t height);

} // namespace kx::detail

#endif
