#pragma once

#include <cerrno>
#include <cstring>

#include "platform/Status.h"

// What a failed call was doing: looking an entry up by name, where ENOENT
// says the entry is not there, or anything else (working on an entry already
// found or open, making one), where nothing it answers can mean that.
enum class ErrnoCall { LookUp, Other };

// The one place where a failed POSIX call becomes a Status, with the
// system's reason for `error` (an errno value).
inline Status FromErrno(int error, ErrnoCall call = ErrnoCall::Other) {
  const bool absent = call == ErrnoCall::LookUp && error == ENOENT;
  return Status::Of(absent ? Status::Kind::Absent : Status::Kind::Failed, std::strerror(error),
                    error);
}
