#pragma once

#include <string>

#include "serial/CSerialNo.h"

// The stored form adds the scramble addends field by field, wrapping at each
// field's width; Data4[0] and Data4[7] are kept as they are.
GUID Scramble(const GUID& plain);
GUID Unscramble(const GUID& scrambled);

// Braced text of the scrambled Guid; Guid is left as it is. On failure
// records the message and returns empty text.
std::string EncodeSerialNumber(CSerialNo& record, GuidServices& services = SystemGuidServices());

// Parses a stored text into Guid and unscrambles it. On failure records the
// message and returns false. Any text that parses decodes, shaped or not.
bool DecodeSerialNumber(CSerialNo& record, const std::string& text,
                        GuidServices& services = SystemGuidServices());
