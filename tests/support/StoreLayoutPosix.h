#pragma once

#include <string>

// Where the POSIX store keeps what, written out here rather than taken from
// the store, so that a change to the store's own spelling shows: every test
// names the store's files through these.
inline std::string KeyFolderIn(const std::string& root) {
  return root + "/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV";
}
inline std::string ValueFileIn(const std::string& root) {
  return KeyFolderIn(root) + "/EncodedSerialNumber";
}
inline std::string LockFileIn(const std::string& root) { return root + "/.lock"; }
