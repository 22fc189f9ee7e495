#pragma once

#include <string>

// Where the POSIX store keeps what, written out here rather than taken from
// the store, so that a change to the store's own spelling shows. Tests that
// reach the store's files go through these; the few that spell out one level
// by hand do so to test that level's own name.
inline std::string KeyFolderIn(const std::string& root) {
  return root + "/HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV";
}
inline std::string ValueFileIn(const std::string& root) {
  return KeyFolderIn(root) + "/EncodedSerialNumber";
}
inline std::string LockFileIn(const std::string& root) { return root + "/.lock"; }
