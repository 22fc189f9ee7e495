#pragma once

#include <string>

// True for exactly "{" 8-4-4-4-12 hex digits "}", either case: the only text
// that may reach the system's parser, which on Windows would look up other
// braced text as a class name.
inline bool IsBracedGuidText(const std::string& text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = text[i];
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}
