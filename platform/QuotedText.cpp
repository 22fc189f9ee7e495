/*
 * Turns arbitrary bytes into printable text in one forward pass. ShownText keeps printable ASCII
 * and the UTF-8 sequences PrintableSequence accepts, while QuotedText keeps ASCII alone and stops
 * at a byte limit. Both pass what remains to AppendEscaped, one byte at a time.
 */
#include "platform/QuotedText.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
  }
}

// The length of the well-formed UTF-8 sequence at text[i] that is neither
// ASCII nor a C1 control, or 0.
std::size_t PrintableSequence(const std::string& text, std::size_t i) {
  const auto at = [&text](std::size_t j) {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut short is refused
    // without reading beyond the text.
    return j < text.size() ? static_cast<unsigned char>(text[j]) : 0u;
  };
  const unsigned lead = at(i);
  const auto continuation = [&at](std::size_t j) { return (at(j) & 0xC0u) == 0x80u; };
  if (lead >= 0xC2 && lead <= 0xDF) {
    // U+0080..U+009F are the C1 controls: C2 80 to C2 9F.
    if (!continuation(i + 1) || (lead == 0xC2 && at(i + 1) < 0xA0)) return 0;
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = at(i + 1);
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    // E0 followed by less than A0 is overlong; ED A0 80 would be the surrogate U+D800.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0)) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = at(i + 1);
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    // F0 followed by less than 90 is overlong; F4 90 80 80 would be U+110000, past the last code
    // point.
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string ShownText(const std::string& text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += static_cast<char>(byte);
      ++i;
    } else if (const std::size_t length = PrintableSequence(text, i); length > 0) {
      shown.append(text, i, length);
      i += length;
    } else {
      AppendEscaped(shown, byte);
      // Only the lead byte is passed, so E2 41 gives \xE2 and then A.
      ++i;
    }
  }
  return shown;
}

std::string QuotedText(const std::string& text) {
  std::string quoted;
  // The limit counts input bytes: 100 of them can grow to 400 characters, before the dots.
  const std::size_t shown = text.size() < kQuotedBytes ? text.size() : kQuotedBytes;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      quoted += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      quoted += static_cast<char>(byte);
    } else {
      AppendEscaped(quoted, byte);
    }
  }
  if (shown < text.size()) quoted += "...";
  return quoted;
}
