/*
 * Maps value types to the type line that opens a stored value and back, searching one table both
 * ways so the two directions agree.
 */
#include "store/ValueFile.h"

namespace {

struct TypeName {
  ValueType Type;
  std::string_view Line;
};

// The newline ends each match: "REG_DWORD\n" is no prefix of "REG_DWORD_BIG_ENDIAN\n", so the
// order of entries does not matter.
constexpr TypeName kTypeNames[] = {
    {ValueType::None, "REG_NONE\n"},
    {ValueType::String, "REG_SZ\n"},
    {ValueType::ExpandString, "REG_EXPAND_SZ\n"},
    {ValueType::Binary, "REG_BINARY\n"},
    {ValueType::Dword, "REG_DWORD\n"},
    {ValueType::DwordBigEndian, "REG_DWORD_BIG_ENDIAN\n"},
    {ValueType::Link, "REG_LINK\n"},
    {ValueType::MultiString, "REG_MULTI_SZ\n"},
    {ValueType::ResourceList, "REG_RESOURCE_LIST\n"},
    {ValueType::FullResourceDescriptor, "REG_FULL_RESOURCE_DESCRIPTOR\n"},
    {ValueType::ResourceRequirementsList, "REG_RESOURCE_REQUIREMENTS_LIST\n"},
    {ValueType::Qword, "REG_QWORD\n"},
};

}  // namespace

ValueFileHeader ParseValueHeader(std::string_view start) {
  for (const TypeName& name : kTypeNames) {
    // substr stops at the end of a short or empty start, which then matches nothing; "REG_SZ\n"
    // gives offset 7.
    if (start.substr(0, name.Line.size()) == name.Line) return {name.Type, name.Line.size()};
  }
  return {ValueType::Unknown, 0};
}

std::string_view TypeLine(ValueType type) {
  for (const TypeName& name : kTypeNames) {
    if (name.Type == type) return name.Line;
  }
  return {};
}
