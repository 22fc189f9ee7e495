#include "report/ReportPlacePosix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "report/ReportFolderPosix.h"
#include "platform/LastName.h"
#include "store/RegistryPosix.h"
#include "store/RegistryStore.h"
#include "store/StorePathPosix.h"

namespace {

struct Identity {
  dev_t device;
  ino_t inode;
};

// One of the store's own files or folders, looked up by its path. Folders
// and the lock, once found, stay what they are for the whole run; the value
// is replaced by each save, so it is looked up every time it is asked for.
struct StorePart {
  std::string path;
  bool isFile;
  bool replacedBySaves;
  std::optional<Identity> found;
  std::vector<Identity> links;  // on a folder's way, as themselves
};

std::vector<StorePart> StoreParts(const std::string& root) {
  std::vector<StorePart> parts = {{root, false, false, {}, {}},
                                  {StoreHiveFolder(root), false, false, {}, {}}};
  const std::string keyPath = std::string(kStoreKeyPath).substr(kStoreKeyPath[0] == '\\' ? 1 : 0);
  std::string folder;
  for (std::size_t end = keyPath.find('\\');; end = keyPath.find('\\', end + 1)) {
    if (StoreKeyFolder(root, keyPath.substr(0, end), folder))
      parts.push_back({folder, false, false, {}, {}});
    if (end == std::string::npos) break;
  }
  parts.push_back({folder + "/" + kStoreValueName, true, true, {}, {}});
  parts.push_back({StoreLockFile(root), true, false, {}, {}});
  return parts;
}

// Whether a failed look-up says the part is not there for this run, rather
// than that it could not be looked at.
bool NotThere(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
         error == ENAMETOOLONG;
}

ReportPlace Unknown(std::string& why, const std::string& what, int error) {
  why = "cannot look at " + what + ": " + std::strerror(error);
  return ReportPlace::Unknown;
}

}  // namespace

ReportPlace StoreHolds(std::initializer_list<const struct stat*> places, std::string& why,
                       bool writtenThrough) {
  static std::string root;
  static std::vector<StorePart> parts;
  if (parts.empty() || root != PosixRegistryRoot()) {
    root = PosixRegistryRoot();
    parts = StoreParts(root);
  }
  for (StorePart& part : parts) {
    if (part.isFile && !writtenThrough) continue;
    if (part.found && !part.replacedBySaves) continue;
    part.found.reset();
    part.links.clear();
    struct stat info {};
    std::vector<struct stat> links;
    // As the store reaches them: through the links its path is made of.
    const int looked =
        part.isFile ? stat(part.path.c_str(), &info) : LookAtStoreFolder(part.path, info, &links);
    for (const struct stat& link : links) part.links.push_back({link.st_dev, link.st_ino});
    if (looked == 0) {
      part.found = Identity{info.st_dev, info.st_ino};
    } else if (!NotThere(errno)) {
      return Unknown(why, "the store's " + part.path, errno);
    }
  }
  const auto is = [](const Identity& identity, const struct stat* place) {
    return identity.device == place->st_dev && identity.inode == place->st_ino;
  };
  for (const struct stat* place : places) {
    for (const StorePart& part : parts) {
      const bool compared = !part.isFile || writtenThrough;
      if (compared && part.found && is(*part.found, place)) return ReportPlace::InsideStore;
      for (const Identity& link : part.links) {
        if (is(link, place)) return ReportPlace::InsideStore;
      }
    }
  }
  return ReportPlace::Outside;
}

ReportPlace PlaceOfReport(const ReportFolder& folder, ReportEntry& entry, std::string& why) {
  entry = {};
  struct stat& here = entry.folder;
  if (fstatat(folder.fd, "", &here, AT_EMPTY_PATH) != 0) {
    return Unknown(why, "the report's folder", errno);
  }
  if (!folder.name.empty()) {
    entry.exists = fstatat(folder.fd, folder.name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) == 0;
    entry.error = entry.exists ? 0 : errno;
    if (!entry.exists && !NotThere(entry.error)) return Unknown(why, "the report", entry.error);
  }
  return entry.exists ? StoreHolds({&here, &entry.info}, why) : StoreHolds({&here}, why);
}

ReportPlace WhereReportLies(const std::string& path, std::string& why) {
  const int stream = NamedStream(path);
  if (stream >= 0) {
    struct stat opened {};
    // A stream that is not open cannot be written, let alone into the store.
    if (fstat(stream, &opened) != 0) return ReportPlace::Outside;
    return StoreHolds({&opened}, why, true);
  }
  ReportFolder folder;
  Status opened = OpenReportFolder(path, folder);
  std::string folderPath = path;
  if (!opened.ok() && folder.error == EISDIR) {
    folder.name.clear();  // the path names a folder: that folder is the report
    opened = OpenFolder(folderPath, folder);
  }
  // A missing folder is judged by the nearest one that is there: inside the
  // store, the run itself might make the rest as the store's own.
  while (!opened.ok() && folder.error == ENOENT && !folderPath.empty()) {
    const std::size_t last = folderPath.find_last_not_of('/');
    folderPath = last == std::string::npos
                     ? std::string("/")
                     : SplitLastName(folderPath.substr(0, last + 1), '/').folder;
    folder.name.clear();
    opened = OpenFolder(folderPath, folder);
    if (folderPath.empty() || folderPath == "/") break;
  }
  ReportEntry entry;
  if (opened.ok()) return PlaceOfReport(folder, entry, why);
  // A refusal by the walk's rules, or a path that leads nowhere: the report
  // is not written there either, and the writer says why.
  if (folder.error == 0 || NotThere(folder.error) || folder.error == EISDIR ||
      folder.error == EXDEV) {
    return ReportPlace::Outside;
  }
  why = opened.Reason();
  return ReportPlace::Unknown;
}

ReportPlace WhereStreamLies(std::FILE* stream, std::string& why) {
  const int fd = fileno(stream);
  struct stat opened {};
  // A stream that is not open cannot be written, let alone into the store.
  if (fd < 0 || fstat(fd, &opened) != 0) return ReportPlace::Outside;
  return StoreHolds({&opened}, why, true);
}
