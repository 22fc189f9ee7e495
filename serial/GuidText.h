#pragma once

#include <string>

#include "serial/Guid.h"
#include "serial/GuidServices.h"

// Both raise EConvertError when the system fails or rejects the text; the
// message quotes a rejected text as QuotedText does.
std::string GuidToBracedText(const GUID& guid, GuidServices& services = SystemGuidServices());
void BracedTextToGuid(const std::string& text, GUID& guid,
                      GuidServices& services = SystemGuidServices());
