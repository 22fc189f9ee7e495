#pragma once

#include <cstdint>
#include <string>

#include "platform/Status.h"

// Value types, numbered as the Windows registry numbers them.
enum class ValueType : std::uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiString = 7,
  ResourceList = 8,
  FullResourceDescriptor = 9,
  ResourceRequirementsList = 10,
  Qword = 11,
  Unknown = 0xFFFFFFFFu,  // a value whose type the store cannot tell
};

// The three read-only requests, tried in this order by the caller.
enum class ReadAccess {
  Read,                          // KEY_READ
  ReadControlEnumerateAndQuery,  // READ_CONTROL | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE
  QueryValue,                    // KEY_QUERY_VALUE
};

using KeyHandle = std::intptr_t;

// Whether what is set under a key is kept across a restart: a volatile key
// lives in memory only.
enum class KeyLife { Lasting, Volatile };

// The machine-wide registry (HKEY_LOCAL_MACHINE), one call for each thing the
// store needs, abstract so that tests can record each access and fail any of
// them. Key paths are relative to the root, elements separated by
// backslashes. No call raises; each tells its Status, and only an Absent key
// (OpenKey) or value (ReadValue) may lead to a new serial number.
class Registry {
 public:
  virtual ~Registry() = default;

  // Opens an existing key; creates nothing.
  virtual Status OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) = 0;
  // Opens a key to query and set values, creating it and any missing parents,
  // and tells whether it lasts: Volatile when it exists as a key that lives
  // in memory only. The key is open whenever the Result is Ok.
  virtual Result<KeyLife> CreateKey(const std::string& path, KeyHandle& key) = 0;
  // A value's type and data in one call. TooLarge, with `type` set and no
  // data, when it holds more than `limit` bytes.
  virtual Status ReadValue(KeyHandle key, const std::string& name, std::uint32_t limit,
                           ValueType& type, std::string& data) = 0;
  // Replaces the value, whatever type it had.
  virtual Status SetValue(KeyHandle key, const std::string& name, ValueType type,
                          const std::string& data) = 0;
  // Returns once what was set under the key is on disk.
  virtual Status FlushKey(KeyHandle key) = 0;
  virtual void CloseKey(KeyHandle key) = 0;

  // Volatile when the open key lives in memory only, so that what it holds
  // is gone at the next restart; Lasting when nothing says so. A store whose
  // keys always last has nothing to check.
  virtual KeyLife CheckLasting(KeyHandle /*key*/) { return KeyLife::Lasting; }
  // Where earlier versions kept the value, when that is a place other than
  // this one: read only, so that a number kept there is taken up rather than
  // replaced by a new one. None where the value never moved.
  virtual Registry* EarlierPlace() { return nullptr; }
  // How messages tell this place from the store's own ("the 64-bit registry
  // view"); empty for the store's own.
  virtual std::string PlaceName() const { return {}; }
};

// The platform's registry (one implementation file per platform).
Registry& SystemRegistry();
