#include <io.h>
#include <windows.h>

#include "app/Console.h"
#include "platform/WideTextWin32.h"

// Windows raises no signal for a closed pipe: a failed write is only an error.
void PrepareProcess() {}

bool WriteMessage(std::FILE* stream, const std::string& text) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  std::wstring wide;
  // A console shows UTF-16 characters whatever its code page: the path reads
  // as it was typed, without changing the console's code page. A message
  // that is not UTF-8 (it always is) falls through to its bytes, never to
  // look-alikes.
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) &&
      Utf8ToWide(text, wide)) {
    std::fflush(stream);
    DWORD written = 0;
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                         nullptr) &&
           written == static_cast<DWORD>(wide.size());
  }
  // Redirected: the UTF-8 bytes, in text mode as the stream is.
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}
