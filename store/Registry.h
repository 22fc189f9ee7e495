#pragma once

#include <cstdint>
#include <string>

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

// What a registry call gives back. NotFound says that the key or value is
// known to be absent (ERROR_FILE_NOT_FOUND, ENOENT); Failed is everything
// else, when nothing can be said of what is stored (no right, an I/O error,
// no memory). Only NotFound may lead to a new serial number.
enum class RegResult { Ok, NotFound, Failed };

// The machine-wide registry (HKEY_LOCAL_MACHINE), abstract so that tests can
// record each access and fail any of them. Key paths are relative to the
// root, elements separated by backslashes. No call raises.
class Registry {
 public:
  virtual ~Registry() = default;

  // Opens an existing key; creates nothing.
  virtual RegResult OpenKey(const std::string& path, ReadAccess access, KeyHandle& key) = 0;
  // Opens a key to query and set values, creating it and any missing parents.
  virtual RegResult CreateKey(const std::string& path, KeyHandle& key) = 0;
  // Type and data size of a value.
  virtual RegResult QueryValueInfo(KeyHandle key, const std::string& name, ValueType& type,
                                   std::uint32_t& size) = 0;
  // Fills `data`, which holds `size` bytes, and sets `size` to the bytes written.
  virtual RegResult QueryValueData(KeyHandle key, const std::string& name, ValueType& type,
                                   char* data, std::uint32_t& size) = 0;
  // Replaces the value, whatever type it had.
  virtual RegResult SetValue(KeyHandle key, const std::string& name, ValueType type,
                             const char* data, std::uint32_t size) = 0;
  // Returns once what was set under the key is on disk.
  virtual RegResult FlushKey(KeyHandle key) = 0;
  virtual void CloseKey(KeyHandle key) = 0;
};

// The platform's registry (one implementation file per platform).
Registry& SystemRegistry();
