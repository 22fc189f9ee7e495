#include <io.h>
#include <windows.h>

#include <vector>

#include "app/Console.h"

// Windows raises no signal for a closed pipe: a failed write is only an error.
void PrepareProcess() {}

bool WriteMessage(std::FILE* stream, const std::string& text) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 characters whatever its code page: the path
    // reads as it was typed, without changing the console's code page.
    std::fflush(stream);
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::vector<wchar_t> wide(size > 0 ? size : 1);
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    DWORD written = 0;
    if (size <= 0) return text.empty();
    return WriteConsoleW(handle, wide.data(), static_cast<DWORD>(size), &written, nullptr) &&
           written == static_cast<DWORD>(size);
  }
  // Redirected: the UTF-8 bytes, in text mode as the stream is.
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}
