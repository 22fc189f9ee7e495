#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/Status.h"

// The one way a path is followed to a folder, in the manner of systemd's
// chase(): one entry at a time from an open folder, each step judged by
// StepStays, every folder and link passed told by its identity. The kernel
// is never handed a whole path: what it would follow is not what the rules
// allow.

// What a place is, whatever path led there.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};
inline Identity IdentityOf(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// A descriptor, closed by whoever holds it last.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// What a walk does with a folder that is not there.
enum class Missing {
  Fail,  // Absent
  Make,  // made (`WalkRules::mode` exactly, flushed into its parent) and entered
  Stop,  // the walk ends at the deepest folder there, `Walked::complete` false
};

struct WalkRules {
  Missing missing = Missing::Fail;
  mode_t mode = 0755;
  bool followLinks = true;  // else a link on the way fails (ELOOP)
  // The store's own: every folder and link on the way is root's or this
  // run's user's, and the folder reached lets no one else rename what it holds.
  bool storeRules = false;
  // The folder reached is judged as a step's folder is: what this run makes
  // there, no one else may rename before the run has put it in place.
  bool judgeReached = false;
};

// Where a walk ended: the folder, open (O_PATH; none when the walk stopped
// short), as fstat found it, and what the walk passed on the way.
struct Walked {
  int fd() const { return held.get(); }
  OwnedFd held;
  struct stat info {};
  std::string shown;              // the folder as messages name it
  std::vector<Identity> links;    // every link followed, as itself
  std::vector<Identity> reached;  // the folder each element of the path led to, in order
  bool complete = true;           // false: Missing::Stop stopped at a missing folder
};

// Walks `path` from `from` (nullptr: the machine's root for an absolute path,
// the working folder for a relative one, whatever paths lead to either).
// Failed with the entry and why when a rule refuses a step (EACCES, as the
// kernel answers its own like rule), or when a folder on the way was moved
// meanwhile (EAGAIN, as the kernel's own walk answers such a race); the
// system's reason otherwise.
Result<Walked> WalkPath(const Walked* from, const std::string& path, const WalkRules& rules);

// The names between the separators of `path`, in order ("a//b/" holds two).
std::vector<std::string> PathElements(const std::string& path);

// What kind of entry `mode` is, for messages: "a FIFO", "a symbolic link", ...
const char* EntryKind(unsigned mode);
