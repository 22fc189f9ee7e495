#include "serial/GuidText.h"

#include "platform/QuotedText.h"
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
    // The text may be anything a store held: quoted so that the report stays one line.
    throw EConvertError("'" + QuotedText(text) + "' is not a valid GUID value");
  }
}
