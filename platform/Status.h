#pragma once

#include <string>
#include <utility>

// What a platform call gives back, in the store, the report and the lock
// alike: Ok, or a kind of failure with the system's own reason ("Permission
// denied", "Access is denied."). Each platform turns its codes into a Status
// in exactly one function (FromErrno, FromWin32Error). Only Absent says
// anything about what is there: the key, value or file is known not to be.
class Status {
 public:
  enum class Kind {
    Ok,
    Absent,    // the key or value is not there
    Failed,    // nothing can be said of what is stored (no right, an I/O error, ...)
    TooLarge,  // the value is larger than the caller's bound; its type is still told
    Invalid,   // what is there was read and is no serial number (its type, size or text)
  };

  Status() = default;
  static Status Ok() { return {}; }
  // `code` is the platform's own number for the failure (a Win32 error
  // code, an errno value), 0 when there is none.
  static Status Of(Kind kind, std::string reason = {}, int code = 0) {
    return Status(kind, std::move(reason), code);
  }

  bool ok() const { return kind_ == Kind::Ok; }
  Kind kind() const { return kind_; }
  // Why: the system's own words, from a platform call; from an operation
  // made of such calls (the store's load and save), what failed with them
  // ("cannot create key SOFTWARE\MICROSOFT\KIRV: Read-only file system").
  // Empty when there is none to tell.
  const std::string& Reason() const { return reason_; }
  // The platform's number for the failure, for a caller whose next step
  // depends on which one it was (a folder that takes no new file, a reader
  // still holding a file); for a refusal of the program's own, the number
  // the platform gives its like refusal; else 0.
  int code() const { return code_; }

  // "WHAT: REASON", or WHAT alone when there is no reason.
  std::string Describe(const std::string& what) const {
    return reason_.empty() ? what : what + ": " + reason_;
  }

 private:
  Status(Kind kind, std::string reason, int code)
      : kind_(kind), reason_(std::move(reason)), code_(code) {}

  Kind kind_ = Kind::Ok;
  std::string reason_;
  int code_ = 0;
};

// A value, or the Status that says why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // `failure` is never Ok: a Result that is Ok holds a value.
  Result(Status failure) : status_(std::move(failure)) {}

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // The value; only when ok().
  const T& value() const { return value_; }
  T& value() { return value_; }

 private:
  Status status_;
  T value_{};
};
