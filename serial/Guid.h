#pragma once

// GUID comes from the platform directory that the build puts on the include
// path: the Windows type there, our own record of the same layout elsewhere.
#include "GuidType.h"

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
