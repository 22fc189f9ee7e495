// Feeds arbitrary bytes to what the store reads: a whole value file through
// the POSIX registry and the load, and a stored text through the decoder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/QuotedText.h"
#include "serial/GuidText.h"
#include "store/RegistryPosix.h"
#include "store/RegistryStore.h"
#include "store/ScrambledForm.h"
#include "store/ValueFile.h"
#include "tests/support/StoreLayoutPosix.h"

namespace {

// One registry root for the whole run, kept alive until the exit handler removes it.
const std::string& Root() {
  static const std::string* root = [] {
    char pattern[] = "/tmp/serialno-fuzz-XXXXXX";
    auto* made = new std::string(mkdtemp(pattern));
    std::filesystem::create_directories(KeyFolderIn(*made));
    atexit([] { std::filesystem::remove_all(Root()); });
    return made;
  }();
  return *root;
}

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const ValueFileHeader header = ParseValueHeader(std::string_view(bytes).substr(0, kMaxTypeLine));
  Require(header.DataOffset <= size);

  std::ofstream(ValueFileIn(Root()), std::ios::binary | std::ios::trunc)
      << bytes;
  PosixRegistry registry(Root());
  CSerialNo loaded;
  if (LoadFromRegistry(loaded, registry).ok()) Require(loaded.ErrorText.empty());

  // A text that decodes is braced GUID text, and encodes back to itself.
  CSerialNo decoded;
  if (DecodeSerialNumber(decoded, bytes)) {
    Require(size == 38 && decoded.ErrorText.empty());
    Require(EncodeSerialNumber(decoded) == Upper(bytes));
  } else {
    Require(decoded.ErrorText == "'" + QuotedText(bytes) + "' is not a valid GUID value");
  }

  // What a message shows of any text drives no terminal: no control byte
  // and no C1 control is left in it.
  const std::string shown = ShownText(bytes);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto byte = static_cast<unsigned char>(shown[i]);
    Require(byte >= 0x20 && byte != 0x7F);
    Require(!(byte == 0xC2 && i + 1 < shown.size() &&
              static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(shown[i + 1]) < 0xA0));
  }
  return 0;
}
