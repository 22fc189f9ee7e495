#pragma once

#include <cstddef>
#include <string_view>

#include "store/Registry.h"

// The POSIX store keeps each value in a file: a first line naming the type
// ("REG_SZ\n"), then the data bytes exactly. A file without a known type line
// is a value of unknown type whose data is the whole file.
struct ValueFileHeader {
  ValueType Type;
  std::size_t DataOffset;
};

// The longest type line, "REG_RESOURCE_REQUIREMENTS_LIST\n", fits in this.
inline constexpr std::size_t kMaxTypeLine = 32;

// `start` holds the file's first bytes, up to kMaxTypeLine of them.
ValueFileHeader ParseValueHeader(std::string_view start);

// The type line for a value type; empty for ValueType::Unknown.
std::string_view TypeLine(ValueType type);
