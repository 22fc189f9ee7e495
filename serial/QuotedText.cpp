/*
 * Renders arbitrary bytes as a single line of printable ASCII, reading at most kQuotedBytes of
 * them and marking a cut with dots.
 */
#include "serial/QuotedText.h"

std::string QuotedText(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted;
  const std::size_t shown = text.size() < kQuotedBytes ? text.size() : kQuotedBytes;
  for (std::size_t i = 0; i < shown; ++i) {
    // Unsigned, so that bytes from 0x80 up index kHex correctly instead of going negative.
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          quoted += static_cast<char>(byte);
        } else {
          // Byte 0x1B becomes \x1B; a non-ASCII UTF-8 character is escaped byte by byte.
          quoted += "\\x";
          quoted += kHex[byte >> 4];
          quoted += kHex[byte & 15];
        }
    }
  }
  if (shown < text.size()) quoted += "...";
  return quoted;
}
