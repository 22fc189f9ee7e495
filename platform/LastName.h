#pragma once

#include <cstddef>

// A path cut after its last separator, the one way every caller takes a
// name off its folder ('/' on POSIX, '\\' in Windows paths).
template <typename Text>
struct LastName {
  Text folder;  // up to and with the last separator; empty when there is none
  Text name;    // what follows it: the whole path when there is no separator

  // The folder without its closing separator: "" for "/x" as for "x".
  Text Parent() const { return folder.empty() ? folder : folder.substr(0, folder.size() - 1); }
};

template <typename Text>
LastName<Text> SplitLastName(const Text& path, typename Text::value_type separator) {
  const std::size_t at = path.rfind(separator);
  if (at == Text::npos) return {Text(), path};
  return {path.substr(0, at + 1), path.substr(at + 1)};
}
