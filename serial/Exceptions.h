#pragma once

#include <string>
#include <utility>

// The failures that the record's operations catch at their boundary. Each
// carries only a message text; that text is all a run keeps of it.
class Exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  virtual ~Exception() = default;
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

// The store could not be read, so nothing is known of what it holds: unlike
// a value that was read and found bad, this must never lead to a new serial
// number being stored over it.
class ERegistryReadError : public ERegistryException {
 public:
  using ERegistryException::ERegistryException;
};
