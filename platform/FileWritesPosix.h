#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ErrnoPosix.h"
#include "platform/Status.h"

// How the store and the report write their files on POSIX.

// Writes all `size` bytes, going on after a signal or a short write; any
// other failure is told with the system's reason.
inline Status WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    // A write that takes nothing and tells no error would repeat for ever.
    if (written <= 0) return FromErrno(written < 0 ? errno : EIO);
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return Status::Ok();
}

// Holds back the signals that end a run from a terminal or a service
// manager while a file is half made: they arrive once it is whole or gone.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// The points a replacement passes, in order; a crash between any two leaves
// the old file or the new one at its name.
enum class ReplaceStep {
  TempCreated,  // made, before its lock is taken (again for each name a clean-up took)
  PartWritten,  // after each part but the last
  TempWritten,
  TempFlushed,
  Renamed,
  FolderFlushed,
};

// A new file to put in place of another.
struct Replacement {
  std::vector<std::string_view> parts;  // its bytes, in order
  mode_t mode = 0666;                   // as the umask leaves it, unless `exactMode`
  bool exactMode = false;
  // The file replaced, if any: its owner and permissions go to the new one
  // (another owner only once the new file is in place).
  const struct stat* keepOwnerOf = nullptr;
  // The file flushed before its rename, and the folder after it (then
  // `folder` must be open for reading, not O_PATH).
  bool durable = false;
  std::function<void(ReplaceStep)> onStep;  // the seam for crash tests
  // The seam for taken names: told each temporary name just before a file
  // is made under it.
  std::function<void(const std::string&)> onTempName;
};

struct Replaced {
  Status status;  // Ok once the new file is in place; else what failed, and why
  // The folder took no new file (no right, no space, read-only) or would
  // let none be renamed or removed (append-only, immutable): nothing was
  // made or changed, and only then may a caller write in place.
  bool folderRefused = false;
};

// The one way a file is replaced: a complete new file under a name no other
// process holds, made beside `name` in the open folder `folder` (another
// name when one is taken, a bounded number of times; never the old file),
// then renamed over it. The new file is its maker's alone until it is
// locked, and locked from then to its rename, which tells every clean-up
// that it is being written; ending signals are held meanwhile, and a file
// that could not be finished is removed. Before a file is made, the folder
// is rid of killed runs' temporary files (RemoveStaleTempFiles): a run that
// makes none in a folder leaves its listing unread.
Replaced ReplaceFile(int folder, const std::string& name, const Replacement& replacement);

// Removes from the open folder `folder` the temporary files that killed runs
// of this run's user left there, at most a few a run: a file some process
// holds write-locked is being written right now and stays, whatever process
// namespace its maker runs in, and another user's files are theirs.
void RemoveStaleTempFiles(int folder);
