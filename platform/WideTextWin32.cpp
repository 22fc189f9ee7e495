/*
 * Converts between UTF-8 and UTF-16 in two passes: the first asks how many units the result needs,
 * the second fills a string of exactly that size. Both directions clear the output first and
 * refuse malformed input.
 */
#include "platform/WideTextWin32.h"

#include <windows.h>

bool Utf8ToWide(const std::string& text, std::wstring& wide) {
  wide.clear();
  // The system call fails on a length of zero, so without this an empty text would be reported as
  // invalid.
  if (text.empty()) return true;
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return false;
  wide.resize(static_cast<std::size_t>(size));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), wide.data(), size) == size;
}

bool WideToUtf8(const std::wstring& wide, std::string& text) {
  text.clear();
  if (wide.empty()) return true;
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                       static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  text.resize(static_cast<std::size_t>(size));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                             static_cast<int>(wide.size()), text.data(), size, nullptr,
                             nullptr) == size;
}
