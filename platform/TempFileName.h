#pragma once

#include <string>
#include <string_view>

// The name every file being written takes beside its final name before it is
// renamed over it: the store's values and the reports of both builds. It is
// short, so it fits beside a final name of any length a file system takes,
// and it names the process that made it. Where that process's id tells
// whether it still lives (Windows), a later run can tell by it a file some
// killed run left from one a live run is still writing; on POSIX the file's
// own lock tells, since ids differ between PID namespaces.
inline constexpr std::string_view kTempFilePrefix = ".serialno.tmp-";

// What one run looks at and removes of earlier runs' leftovers in a folder:
// a folder flooded with temporary names costs a run no more than this, and
// loses few of anyone's files.
inline constexpr int kStaleNamesLooked = 64;
inline constexpr int kStaleFilesRemoved = 8;

// A temporary name for the process `pid`, told apart from its others by
// `unique`. A name someone else already took is never used: the maker asks
// for another.
inline std::string TempFileName(unsigned long pid, unsigned long unique) {
  return std::string(kTempFilePrefix) + std::to_string(pid) + "-" + std::to_string(unique);
}

// The next of the process `pid`'s own temporary names, counted from 0.
inline std::string TempFileName(unsigned long pid) {
  static unsigned long counter = 0;
  return TempFileName(pid, counter++);
}

namespace temp_file_name_detail {

inline bool TakeNumber(std::string_view& text, unsigned long& number) {
  std::size_t digits = 0;
  number = 0;
  while (digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9') {
    number = number * 10 + static_cast<unsigned long>(text[digits] - '0');
    ++digits;
  }
  text.remove_prefix(digits);
  return digits > 0;
}

}  // namespace temp_file_name_detail

// Whether the folder entry `entry` is a temporary file and, if so, which
// process made it.
inline bool TempFileOwner(std::string_view entry, unsigned long& pid) {
  if (entry.substr(0, kTempFilePrefix.size()) != kTempFilePrefix) return false;
  entry.remove_prefix(kTempFilePrefix.size());
  unsigned long count = 0;
  if (!temp_file_name_detail::TakeNumber(entry, pid) || entry.empty() || entry.front() != '-') {
    return false;
  }
  entry.remove_prefix(1);
  return temp_file_name_detail::TakeNumber(entry, count) && entry.empty();
}
