/*
 * Copies text one character at a time, replacing each newline with kLineEnd.
 */
#include "tests/support/Platform.h"

std::string InTextMode(const std::string& text) {
  std::string written;
  for (char c : text) {
    if (c == '\n') {
      written += kLineEnd;
    } else {
      written += c;
    }
  }
  return written;
}
