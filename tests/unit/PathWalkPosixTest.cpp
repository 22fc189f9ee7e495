// The one walk to a folder: it reaches the folder the path names, as the
// kernel would, through every spelling, link and kernel link; it tells each
// link it passed; and it refuses, saying which entry and why, every step
// that someone other than root and this run's user could redirect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/PathWalkPosix.h"
#include "tests/support/Prerequisites.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// One walk and its expected outcome. A row fills either `reached`, with the links passed on the
// way, or `reason`, and leaves the other empty.
struct Row {
  std::string path;
  std::string reached;             // empty: refused
  std::string reason;              // of the refusal
  std::vector<std::string> links;  // that the walk passed, in order
};

// With `follow` false this identifies a link itself instead of what it leads to. The check is an
// EXPECT because ASSERT can't be used in a function that returns a value.
Identity Of(const std::string& path, bool follow = true) {
  struct stat info {};
  EXPECT_EQ(follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info), 0) << path;
  return IdentityOf(info);
}

void Check(const std::vector<Row>& rows, const WalkRules& rules) {
  for (const Row& row : rows) {
    // Cut to 200 characters because one row's path is longer than PATH_MAX.
    SCOPED_TRACE(row.path.substr(0, 200));
    const Result<Walked> walked = WalkPath(nullptr, row.path, rules);
    EXPECT_EQ(walked.status().Reason(), row.reason);
    // Only a walk refused where a folder was expected fails inside this branch. A walk that
    // succeeded where a refusal was expected also enters it, but the comparison of reasons above
    // has already failed, since such a row names a reason.
    if (!walked.ok() || row.reached.empty()) {
      EXPECT_TRUE(row.reached.empty()) << "refused";
      continue;
    }
    // The folder is identified twice: once from the descriptor the walk holds open, once from the
    // `info` it recorded. Both must be the folder the row names, however the path spelled it.
    struct stat opened {};
    ASSERT_EQ(fstat(walked.value().fd(), &opened), 0);
    EXPECT_TRUE(IdentityOf(opened) == Of(row.reached)) << "reached another folder";
    EXPECT_TRUE(IdentityOf(walked.value().info) == Of(row.reached));
    std::vector<Identity> links;
    // The links are compared by identity and in order, so a link missed, added or told out of turn
    // fails the row.
    for (const std::string& link : row.links) links.push_back(Of(link, false));
    EXPECT_TRUE(walked.value().links == links) << walked.value().links.size() << " links";
  }
}

// Builds one tree under `t` that holds every kind of step the tables walk through: plain folders,
// links, a loop, a file, and folders others may write in with and without the sticky bit.
class PathWalkPosixTest : public ::testing::Test {
 protected:
  PathWalkPosixTest() {
    fs::permissions(place.Path(), fs::perms(0755));
    fs::create_directories(t + "/a/b");
    fs::create_directory_symlink(t + "/a", t + "/abs");
    // A relative target is resolved from the folder that holds the link, so `rel` leads to a/b and
    // `rel/..` is `a`, not `t`.
    fs::create_directory_symlink("a/b", t + "/rel");
    fs::create_directory_symlink("chain2", t + "/chain1");
    fs::create_directory_symlink(t + "/a", t + "/chain2");
    fs::create_directory_symlink("loop", t + "/loop");
    WriteFileBytes(t + "/file", "");
    fs::create_directories(t + "/open/c");
    // The mode is set after the folder is made, because the umask would take bits away from a mode
    // given at creation.
    fs::permissions(t + "/open", fs::perms(0777));
    fs::create_directories(t + "/shared/c");
    fs::permissions(t + "/shared", fs::perms(02775));
    fs::create_directories(t + "/sticky/mine");
    fs::create_directories(t + "/sticky/theirs");
    // In a sticky folder an entry may be renamed only by its own owner, the folder's owner or
    // root. That is why `mine` and `theirs` below it get different answers.
    fs::permissions(t + "/sticky", fs::perms(01777));
    fs::create_directories(t + "/theirs");
    fs::create_directory_symlink(t + "/a", t + "/theirlink");
    // Only root can give entries to another user; without root they stay with this run's user, and
    // the tests that walk to them are skipped. lchown changes the link `theirlink`, not the folder
    // it points to.
    if (geteuid() == 0) {
      lchown((t + "/sticky/theirs").c_str(), kNobody, kNobody);
      lchown((t + "/theirs").c_str(), kNobody, kNobody);
      lchown((t + "/theirlink").c_str(), kNobody, kNobody);
    }
  }

  // Must stay declared before `t`, which is initialised from it.
  TempFolder place;
  const std::string t = place.Path().string();
};

const std::string kKept = " no one else may rename";
const std::string kOpen =
    " is a folder others may write in (mode 777, not sticky), where anyone "
    "may rename what it holds; ";

TEST_F(PathWalkPosixTest, FollowingLinksByTheRunsRules) {
  SKIP_UNLESS(Root);
  const std::string rule = "a path is followed only through folders whose entries" + kKept;
  // Each "/../b" goes up to `a` and back into `b`, so the path still names a/b while it grows past
  // PATH_MAX. The kernel would refuse it in a single open, so the row passes only if the walk
  // takes it in pieces.
  std::string long_ = t + "/a/b";
  while (long_.size() <= PATH_MAX) long_ += "/../b";
  // Gives the /dev/fd row a descriptor whose kernel link leads to `a`.
  const int held = open((t + "/a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const fs::path here = fs::current_path();
  // The relative row and the /proc/self/cwd row both start from the working directory.
  fs::current_path(t);
  // `theirs` is accepted directly under `t`, though another user owns it, because that user can't
  // rename entries of `t`. The same owner inside `sticky` could rename the folder, so that row is
  // refused.
  Check(
      {
          {t + "/a/b", t + "/a/b", "", {}},
          {t + "//a/./b/", t + "/a/b", "", {}},
          {t + "/a/b/..", t + "/a", "", {}},
          {"a/b/../..", t, "", {}},
          {"/..//" + t + "/a", t + "/a", "", {}},
          {t + "/abs/b", t + "/a/b", "", {t + "/abs"}},
          {t + "/rel/..", t + "/a", "", {t + "/rel"}},
          {t + "/chain1/b", t + "/a/b", "", {t + "/chain1", t + "/chain2"}},
          {long_, t + "/a/b", "", {}},
          {"/proc/self/cwd/a", t + "/a", "", {"/proc/self", "/proc/self/cwd"}},
          {"/dev/fd/" + std::to_string(held),
           t + "/a",
           "",
           {"/dev/fd", "/proc/self", "/proc/self/fd/" + std::to_string(held)}},
          {t + "/loop/x", "", "Too many levels of symbolic links", {}},
          {t + "/file/x", "", "Not a directory", {}},
          {t + "/missing/x", "", "No such file or directory", {}},
          {t + "/open/c", "", t + "/open" + kOpen + rule, {}},
          {t + "/shared/c",
           "",
           t +
               "/shared is a folder others may write in (mode 2775, not sticky), where anyone "
               "may rename what it holds; " +
               rule,
           {}},
          {t + "/sticky/mine", t + "/sticky/mine", "", {}},
          {t + "/sticky/theirs",
           "",
           t +
               "/sticky/theirs is a folder owned by uid 65534 in a folder others may write in "
               "(mode 1777), where its owner may rename it; " +
               rule,
           {}},
          {t + "/theirs", t + "/theirs", "", {}},
          {t + "/theirs/..", t, "", {}},
          {t + "/theirlink/b",
           "",
           t + "/theirlink is a symbolic link owned by uid 65534; a path is followed only "
               "through links and folders of root or of this run's user",
           {}},
      },
      WalkRules());
  // Out of where the walk started, judged by the folder ".." leads to now.
  fs::current_path(t + "/sticky/theirs");
  // The walk leaves its starting folder by "..", and the owner of that folder could move it
  // elsewhere. So the start itself is judged, and the reason names it as ".".
  Check({{"../mine",
          "",
          ". is a folder owned by uid 65534 in a folder others may write in (mode 1777), where "
          "its owner may rename it; " +
              rule,
          {}}},
        WalkRules());
  // Leaves the temporary tree before it is removed; later tests ask for the working directory
  // again.
  fs::current_path(here);
  close(held);
}

// Stricter than the rules above in one row: `theirs` is refused for its owner alone, even where
// that owner can't rename it. `sticky` itself still passes.
TEST_F(PathWalkPosixTest, ByTheStoresRules) {
  SKIP_UNLESS(Root);
  WalkRules rules;
  rules.storeRules = true;
  const std::string rule = "the store is reached only through folders whose entries" + kKept;
  Check(
      {
          {t + "/a/b", t + "/a/b", "", {}},
          {t + "/chain1/b", t + "/a/b", "", {t + "/chain1", t + "/chain2"}},
          {t + "/sticky", t + "/sticky", "", {}},
          {t + "/sticky/mine", t + "/sticky/mine", "", {}},
          {t + "/open", "", t + "/open" + kOpen + rule, {}},
          {t + "/theirs",
           "",
           t + "/theirs is a folder owned by uid 65534; the store is reached only through "
               "links and folders of root or of this run's user",
           {}},
      },
      rules);
}

TEST_F(PathWalkPosixTest, MakingWhatIsMissingStoppingAtItOrFollowingNoLink) {
  WalkRules make;
  make.missing = Missing::Make;
  make.mode = 0750;
  // Under this umask a plain mkdir with mode 0750 would give 0700, so the check for 0750 below
  // shows that the requested mode is applied in full.
  const mode_t mask = umask(077);
  Check({{t + "/abs/new/er", t + "/a/new/er", "", {t + "/abs"}},
         {t + "/file/x", "", "Not a directory", {}}},
        make);
  umask(mask);
  struct stat made {};
  ASSERT_EQ(stat((t + "/a/new/er").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0750u);

  WalkRules stop;
  stop.missing = Missing::Stop;
  // `abs` leads to `a`, where `gone` is missing. The walk still succeeds, but with `complete`
  // false and `info` describing `a`, the deepest folder that exists.
  const Result<Walked> stopped = WalkPath(nullptr, t + "/abs/gone/x", stop);
  ASSERT_TRUE(stopped.ok()) << stopped.status().Reason();
  EXPECT_FALSE(stopped.value().complete);
  EXPECT_TRUE(IdentityOf(stopped.value().info) == Of(t + "/a")) << "not the deepest there";

  // With links off, the first link met ends the walk with the same text as an endless loop.
  WalkRules noLinks;
  noLinks.followLinks = false;
  Check({{t + "/a/b", t + "/a/b", "", {}},
         {t + "/abs/b", "", "Too many levels of symbolic links", {}}},
        noLinks);
}

}  // namespace
