#pragma once

#include <string>

#include "serial/GuidText.h"
#include "store/ScrambledForm.h"

// The store's key as the fake registry (tests/support/Fakes.h) names it.
inline const std::string kKey = "SOFTWARE\\MICROSOFT\\KIRV";

// A serial number the unit tests store and load, and how it is reported.
inline const GUID kPlain{
    0x12345678, 0x9ABC, 0xDEF0, {0x4B, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x4B}};
inline constexpr char kPlainText[] = "12345678-9ABC-DEF0-4B22-33445566774B";

// The text the store holds for `plain`.
inline std::string StoredText(const GUID& plain) { return GuidToBracedText(Scramble(plain)); }
