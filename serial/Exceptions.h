#pragma once

#include <string>
#include <utility>

// The failures that the record's operations catch at their boundary. Each
// carries its message text, which is what the report shows, and, where the
// platform failed, what failed and the system's reason, which the run tells
// on standard error. The kinds are siblings, so that no order of catch
// clauses can take one for another.
class Exception {
 public:
  explicit Exception(std::string message, std::string detail = {})
      : message_(std::move(message)), detail_(std::move(detail)) {}
  virtual ~Exception() = default;
  const std::string& Message() const { return message_; }
  // "cannot read value ...: Input/output error", or empty.
  const std::string& Detail() const { return detail_; }

 private:
  std::string message_;
  std::string detail_;
};

// A GUID that cannot become text, or a text that is not GUID text.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A stored value that was read and found bad (wrong type, too large), or a
// value that could not be written.
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

// The store could not be read, so nothing is known of what it holds: unlike
// a value that was read and found bad, this must never lead to a new serial
// number being stored over it.
class ERegistryReadError : public Exception {
 public:
  using Exception::Exception;
};
