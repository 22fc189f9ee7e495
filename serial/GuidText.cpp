#include "serial/GuidText.h"

#include "serial/Exceptions.h"

std::string GuidToBracedText(const GUID& guid, GuidServices& services) {
  std::string text;
  if (Failed(services.GuidToText(guid, text))) {
    throw EConvertError("Cannot convert a GUID value to text");
  }
  return text;
}

void BracedTextToGuid(const std::string& text, GUID& guid, GuidServices& services) {
  if (Failed(services.TextToGuid(text, guid))) {
    throw EConvertError("'" + text + "' is not a valid GUID value");
  }
}
