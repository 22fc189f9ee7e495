#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/Registry.h"

// The serial number's value as the end-to-end tests prepare and inspect it,
// through the platform's own means rather than the code under test.
class StoreFixture {
 public:
  StoreFixture();  // starts with no key
  ~StoreFixture();
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  void PutValue(ValueType type, const std::string& bytes);
  // False when there is no value.
  bool GetValue(ValueType& type, std::string& bytes) const;
  bool KeyExists() const;

  // What a run of the program needs in its environment to use this store.
  std::vector<std::pair<std::string, std::string>> Environment() const;

 private:
  std::string root_;
};
