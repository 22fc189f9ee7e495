#pragma once

#include <string>

// Exact conversions between the UTF-8 texts the program keeps and the UTF-16
// texts Windows' wide calls take. Never a best-fit look-alike: a text that is
// not valid in its encoding converts to nothing and the call says so.
bool Utf8ToWide(const std::string& text, std::wstring& wide);
bool WideToUtf8(const std::wstring& wide, std::string& text);
