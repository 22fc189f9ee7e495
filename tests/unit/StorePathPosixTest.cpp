// The looks one run keeps at the folders on the store's way: only what no
// one but root and the run's user can change may be taken from an earlier
// look; a folder another user owns may be gone, or root's, by the next one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/StorePathPosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

struct Meanwhile {
  const char* what;
  MissingFolder missing;
  bool rootMakesItAgain;  // as another run of root's would
};

TEST(FolderLooksRememberedPosix, AFolderAnotherUserOwnedIsLookedAtAgain) {
  SKIP_UNLESS(Root);
  const Meanwhile cases[] = {
      {"its owner took it away, and this run makes the store", MissingFolder::Make, false},
      {"its owner took it away, and another run made the store", MissingFolder::Absent, true},
  };
  for (const Meanwhile& meanwhile : cases) {
    SCOPED_TRACE(meanwhile.what);
    TempFolder temp;
    fs::permissions(temp.Path(), fs::perms(01777));  // as /tmp: anyone may make a name here
    const std::string store = temp / "store";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(chown(store.c_str(), kNobody, kNobody), 0);

    const FolderLooksRemembered oneRun;
    struct stat seen {};
    // The check of where the report lies sees the other user's folder.
    ASSERT_EQ(LookAtStoreFolder(store, seen), 0);
    ASSERT_EQ(seen.st_uid, kNobody);
    ASSERT_EQ(rmdir(store.c_str()), 0);
    if (meanwhile.rootMakesItAgain) {
      ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    }

    int fd = -1;
    const Status reached = OpenTrustedFolder(store, meanwhile.missing, fd);
    ASSERT_TRUE(reached.ok()) << reached.Reason();
    struct stat now {};
    ASSERT_EQ(fstat(fd, &now), 0);
    close(fd);
    struct stat there {};
    ASSERT_EQ(lstat(store.c_str(), &there), 0);
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(now.st_ino, there.st_ino);
  }
}

// In a folder anyone may write and that is not sticky, anyone may rename
// root's entries too: what a name leads to is looked at every time.
TEST(FolderLooksRememberedPosix, ARootFolderWhoseNameOthersMayMoveIsLookedAtAgain) {
  TempFolder temp;
  fs::permissions(temp.Path(), fs::perms(0777));
  const std::string store = temp / "store";
  const std::string other = temp / "other";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);

  const FolderLooksRemembered oneRun;
  struct stat before {};
  ASSERT_EQ(LookAtStoreFolder(store, before), 0);
  ASSERT_EQ(rename(store.c_str(), (temp / "away").c_str()), 0);
  ASSERT_EQ(rename(other.c_str(), store.c_str()), 0);
  struct stat after {};
  struct stat there {};
  ASSERT_EQ(LookAtStoreFolder(store, after), 0);
  ASSERT_EQ(lstat(store.c_str(), &there), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ino, there.st_ino);
}

// A folder swapped for another after it was looked at is not reached on the
// strength of that look: the quick walk's open finds another folder than the
// look saw and leaves the decision to the walk, entry by entry.
TEST(FolderLooksRememberedPosix, AFolderSwappedAfterItsLookIsWalkedTo) {
  SKIP_UNLESS(Root);
  TempFolder temp;
  const std::string store = temp / "store";
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);

  const FolderLooksRemembered oneRun;
  struct stat seen {};
  ASSERT_EQ(LookAtStoreFolder(store, seen), 0);
  ASSERT_EQ(rename(store.c_str(), (temp / "away").c_str()), 0);
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(chown(store.c_str(), kNobody, kNobody), 0);

  int fd = -1;
  const Status reached = OpenTrustedFolder(store, MissingFolder::Absent, fd);
  EXPECT_FALSE(reached.ok());
  EXPECT_NE(reached.Reason().find(store + " is a folder owned by uid 65534"), std::string::npos)
      << reached.Reason();
}

}  // namespace
