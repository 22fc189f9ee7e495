/*
 * Checks the POSIX registry store through what it leaves on disk: saves and loads of a serial
 * number are compared with exact file bytes, modes, status kinds and error texts. Fixture tests
 * share a fresh temporary root with a PosixRegistry on it, and often plant the value file directly
 * to steer a load. A hook called at each step of a write lets one test read the value file in
 * mid-save and another kill a child process there. Two further tests cover the walk to the store's
 * root and the choice of that root from the environment.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "store/RegistryKey.h"
#include "store/RegistryPosix.h"
#include "store/RegistryStore.h"
#include "tests/support/StoreLayoutPosix.h"
#include "tests/support/StoredNumber.h"
#include "tests/support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

using Kind = Status::Kind;

// What a load of the POSIX store tells.
Kind Loaded(CSerialNo& record, Registry& registry) {
  // The record is filled by reference, so a caller can check the Guid and ErrorText the load left
  // in it beside the returned kind.
  return LoadFromRegistry(record, registry).status().kind();
}

class RegistryPosixTest : public ::testing::Test {
 protected:
  std::string KeyFolder() const { return KeyFolderIn(root.Path().string()); }
  std::string ValueFile() const { return ValueFileIn(root.Path().string()); }
  // Writes past the registry, so a test can plant bytes that a save would not produce.
  void PrepareValue(const std::string& bytes) const {
    fs::create_directories(KeyFolder());
    WriteFileBytes(ValueFile(), bytes);
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits. A path that
  // can't be examined gives 0, which matches none of the modes expected here.
  static mode_t Mode(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  // Must stay declared before `registry`, which is built from its path.
  TempFolder root;
  PosixRegistry registry{root.Path().string()};
  CSerialNo record;
};

TEST_F(RegistryPosixTest, SaveWritesTheDocumentedValueFile) {
  record.Guid = kPlain;
  const mode_t old = umask(077);  // the store stays readable whatever the caller's umask
  ASSERT_TRUE(SaveToRegistry(record, registry).ok());
  umask(old);
  // The file is a type line, the text and one NUL. The NUL is appended as a character, because a
  // "\0" literal would append nothing.
  EXPECT_EQ(ReadFileBytes(ValueFile()), "REG_SZ\n" + StoredText(kPlain) + '\0');
  EXPECT_EQ(Mode(ValueFile()), 0644u);
  for (const char* folder :
       {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE/SOFTWARE",
        "HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT", "HKEY_LOCAL_MACHINE/SOFTWARE/MICROSOFT/KIRV"}) {
    EXPECT_EQ(Mode(root / folder), 0755u) << folder;
  }
  // Counts the entries of the key's folder; the single one allowed is the value file.
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFolder()), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

// An empty store is no error: the load answers Absent, leaves ErrorText empty and makes no folders
// on the way.
TEST_F(RegistryPosixTest, LoadCreatesNothing) {
  EXPECT_EQ(Loaded(record, registry), Kind::Absent);
  EXPECT_TRUE(fs::is_empty(root.Path()));
  EXPECT_EQ(record.ErrorText, "");
}

TEST_F(RegistryPosixTest, PreparedValueFiles) {
  const std::string text = StoredText(kPlain);
  // The type line must match exactly, so a changed case, a CR or an extra letter makes the type
  // invalid. After it the text ends at the first NUL or at the end of the file. Strings with
  // embedded NULs are built with an explicit length, such as 11 for the NUL, "REG_SZ", the newline
  // and "xyz". The last row cuts the 38 characters of a braced GUID to 37, and the message quotes
  // the shortened text.
  const struct {
    const char* situation;
    std::string file;
    bool loaded;
    std::string errorText;
  } cases[] = {
      {"string with NUL", "REG_SZ\n" + text + '\0', true, ""},
      {"string without NUL", "REG_SZ\n" + text, true, ""},
      {"expandable string", "REG_EXPAND_SZ\n" + text + '\0', true, ""},
      {"bytes after the NUL", "REG_SZ\n" + text + std::string("\0REG_SZ\nxyz", 11), true, ""},
      {"empty string", "REG_SZ\n", false, ""},
      {"empty file", "", false, ""},
      {"number", "REG_DWORD\n" + std::string("\x2A\0\0\0", 4), false,
       "Invalid data type for 'EncodedSerialNumber'"},
      {"no type line", text + '\0', false, "Invalid data type for 'EncodedSerialNumber'"},
      {"unknown type line", "REG_SZX\n" + text + '\0', false,
       "Invalid data type for 'EncodedSerialNumber'"},
      {"type in lower case", "reg_sz\n" + text + '\0', false,
       "Invalid data type for 'EncodedSerialNumber'"},
      {"CR LF after the type", "REG_SZ\r\n" + text + '\0', false,
       "Invalid data type for 'EncodedSerialNumber'"},
      {"one character short", "REG_SZ\n" + text.substr(0, 37), false,
       "'" + text.substr(0, 37) + "' is not a valid GUID value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    PrepareValue(c.file);
    // A fresh record for each row; otherwise the Guid from an earlier row could make a load that
    // set nothing look right.
    record = CSerialNo();
    // Only loaded or not is compared here. An empty value and a bad one both count as not loaded,
    // and the error text tells them apart.
    EXPECT_EQ(Loaded(record, registry) == Kind::Ok, c.loaded);
    EXPECT_EQ(record.ErrorText, c.errorText);
    if (c.loaded) {
      EXPECT_TRUE(record.Guid == kPlain);
    }
    EXPECT_EQ(ReadFileBytes(ValueFile()), c.file) << "load changed the value";
  }
}

// Whatever is in the value's place is told: a bad value is reported, and only
// a value that could not be read at all is left alone.
TEST_F(RegistryPosixTest, WhatIsInTheValuesPlace) {
  const std::string text = StoredText(kPlain);
  // Opening a FIFO for reading normally blocks until a writer comes, so the pipe row would hang if
  // the load opened it that way. The oversized row pads with kMaxValueBytes NULs on top of the
  // text, which puts it over the limit whether or not the type line counts. A leftover temporary
  // file is not taken for a value, even when its content is a good one.
  const struct {
    const char* situation;
    std::function<void()> prepare;
    Kind kind;
    std::string errorText;
  } cases[] = {
      {"a folder", [&] { fs::create_directories(ValueFile()); }, Kind::Invalid,
       "Invalid data type for 'EncodedSerialNumber'"},
      {"a pipe", [&] { ASSERT_EQ(mkfifo(ValueFile().c_str(), 0644), 0); }, Kind::Invalid,
       "Invalid data type for 'EncodedSerialNumber'"},
      {"a link to a good value",
       [&] {
         // The target holds a value that would load from a regular file, so the refusal can only
         // come from the link.
         WriteFileBytes(root / "good", "REG_SZ\n" + text);
         fs::create_symlink(root / "good", ValueFile());
       },
       Kind::Invalid, "Invalid data type for 'EncodedSerialNumber'"},
      {"a file larger than a value may be",
       [&] { PrepareValue("REG_SZ\n" + text + std::string(kMaxValueBytes, '\0')); }, Kind::Invalid,
       "Invalid data size for 'EncodedSerialNumber'"},
      {"only a killed save's temporary file",
       [&] { WriteFileBytes(KeyFolder() + "/.EncodedSerialNumber.tmp-1-0", "REG_SZ\n" + text); },
       Kind::Absent, ""},
      {"a value file no one may read",
       [&] {
         // Root reads a file whatever its permission bits, so the expected kind and text depend on
         // who runs the test.
         PrepareValue("REG_SZ\n" + text);
         fs::permissions(ValueFile(), fs::perms::none);
       },
       geteuid() == 0 ? Kind::Ok : Kind::Failed,
       geteuid() == 0 ? "" : "Failed to get data for 'EncodedSerialNumber'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    // Removes the whole key folder, since a row may have left a folder, a pipe or a link where the
    // next one plants its own entry.
    fs::remove_all(KeyFolder());
    fs::create_directories(KeyFolder());
    c.prepare();
    record = CSerialNo();
    EXPECT_EQ(Loaded(record, registry), c.kind);
    EXPECT_EQ(record.ErrorText, c.errorText);
  }
}

TEST_F(RegistryPosixTest, NamesCannotLeaveTheirFolder) {
  KeyHandle key;
  // A backslash separates the parts of a key path, and each part becomes a folder name. Refused
  // are an empty part, a part that starts with a dot and a part that holds a slash, both when
  // creating and when opening.
  for (const char* path :
       {"..", "SOFTWARE\\..\\..", "SOFTWARE\\.hidden", "SOFTWARE\\\\KIRV", "SOFTWARE\\a/b", ""}) {
    EXPECT_FALSE(registry.CreateKey(path, key).ok()) << "'" << path << "'";
    EXPECT_FALSE(registry.OpenKey(path, ReadAccess::Read, key).ok()) << "'" << path << "'";
  }
  // A valid key is opened first, so that the refusals below can only be due to the value name.
  // Names with a leading dot are refused too; a save's temporary files are named that way.
  ASSERT_TRUE(registry.CreateKey("SOFTWARE", key).ok());
  for (const char* name : {"../escape", ".", "..", "", ".tmp"}) {
    EXPECT_FALSE(registry.SetValue(key, name, ValueType::String, std::string("x", 2)).ok())
        << "'" << name << "'";
  }
  registry.CloseKey(key);
  EXPECT_FALSE(fs::exists(root / "escape"));
}

TEST_F(RegistryPosixTest, AWriteReplacesTheValueOnlyWhenItIsComplete) {
  // The old value differs from the new one in type as well as in data, so a mixture of the two
  // would match neither expected file.
  const std::string oldFile = "REG_DWORD\n" + std::string("\1\0\0\0", 4);
  PrepareValue(oldFile);
  std::vector<PosixRegistry::WriteStep> steps;
  std::vector<std::string> seen;
  // The hook runs inside the save, so what it reads is what another process would find in the
  // value file at that step.
  registry.OnWriteStep([&](PosixRegistry::WriteStep step) {
    steps.push_back(step);
    seen.push_back(ReadFileBytes(ValueFile()));
  });
  record.Guid = kPlain;
  ASSERT_TRUE(SaveToRegistry(record, registry).ok());
  const std::string newFile = "REG_SZ\n" + StoredText(kPlain) + '\0';
  using Step = PosixRegistry::WriteStep;
  EXPECT_EQ(steps, (std::vector<Step>{Step::Start, Step::TempCreated, Step::TypeLineWritten,
                                      Step::TempWritten, Step::TempFlushed, Step::Renamed,
                                      Step::FolderFlushed}));
  // The first five steps still show the old file and the last two the new one. The value changes
  // in one move at the rename, after the temporary file was written and flushed.
  EXPECT_EQ(seen, (std::vector<std::string>{oldFile, oldFile, oldFile, oldFile, oldFile, newFile,
                                            newFile}));
}

// The walk to the store's folders reaches the folder the path names, as the
// kernel would resolve it, links and ".." included; or says why not.
TEST(StoreFolderWalk, ReachesTheFolderThePathNames) {
  // This tree belongs wholly to the user of the run, so the test needs no root, unlike a walk that
  // meets another owner's folders.
  TempFolder place;
  const std::string t = place.Path().string();
  fs::create_directories(t + "/a/b");
  fs::create_directory_symlink(t + "/a", t + "/absolute");
  fs::create_directory_symlink("a/b", t + "/relative");
  fs::create_directory_symlink("loop", t + "/loop");
  WriteFileBytes(t + "/file", "");
  fs::create_directories(t + "/shared/c");
  fs::permissions(t + "/shared", fs::perms(0777));
  const struct {
    std::string path;
    // Decides what a missing folder means: with Fail the walk answers Absent, with Make it creates
    // the folder and goes on.
    Missing missing;
    std::string reached;  // empty: refused
    Status::Kind kind;
    std::string reason;
  } cases[] = {
      {t + "/a/b", Missing::Fail, t + "/a/b", Status::Kind::Ok, ""},
      {t + "/a/./b//", Missing::Fail, t + "/a/b", Status::Kind::Ok, ""},
      {t + "/a/b/..", Missing::Fail, t + "/a", Status::Kind::Ok, ""},
      {t + "/absolute/b", Missing::Fail, t + "/a/b", Status::Kind::Ok, ""},
      {t + "/relative/..", Missing::Fail, t + "/a", Status::Kind::Ok, ""},
      {"a/b", Missing::Fail, t + "/a/b", Status::Kind::Ok, ""},
      // Another user could swap c there for another folder of root's.
      {t + "/shared/c", Missing::Fail, "", Status::Kind::Failed,
       t + "/shared is a folder others may write in (mode 777, not sticky), where anyone may "
           "rename what it holds; the store is reached only through folders whose entries no "
           "one else may rename"},
      {t + "/absolute/new/er", Missing::Make, t + "/a/new/er", Status::Kind::Ok, ""},
      {t + "/missing/x", Missing::Fail, "", Status::Kind::Absent, "No such file or directory"},
      {t + "/loop/x", Missing::Fail, "", Status::Kind::Failed, "Too many levels of symbolic links"},
      {t + "/file/x", Missing::Make, "", Status::Kind::Failed, "Not a directory"},
  };
  const fs::path here = fs::current_path();
  // Lets the relative row "a/b" start inside the tree.
  fs::current_path(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Result<Walked> walked = WalkToStoreRoot(c.path, c.missing);
    const Status& status = walked.status();
    EXPECT_EQ(status.kind(), c.kind);
    EXPECT_EQ(status.Reason(), c.reason);
    if (!status.ok()) continue;
    struct stat opened {
    }, expected{};
    ASSERT_EQ(fstat(walked.value().fd(), &opened), 0);
    // The expected folder is looked up only after the walk, so for the row with Missing::Make this
    // also proves that the walk created new/er behind the link.
    ASSERT_EQ(stat(c.reached.c_str(), &expected), 0) << "not made";
    // Device and inode together identify a folder, whichever spelling or link led to it.
    EXPECT_TRUE(opened.st_dev == expected.st_dev && opened.st_ino == expected.st_ino)
        << "reached another folder";
  }
  fs::current_path(here);
}

// A variable set to the empty string counts as not set and gives the default folder. A relative
// path is given back unchanged.
TEST(PosixRegistryRoot, ComesFromTheEnvironmentWhenSet) {
  const char* saved = std::getenv("SERIALNO_REGISTRY_ROOT");
  // Copied, because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string keep = saved ? saved : "";
  setenv("SERIALNO_REGISTRY_ROOT", "", 1);
  EXPECT_EQ(PosixRegistryRoot(), "/var/lib/serialno/registry");
  setenv("SERIALNO_REGISTRY_ROOT", "elsewhere", 1);
  EXPECT_EQ(PosixRegistryRoot(), "elsewhere");
  unsetenv("SERIALNO_REGISTRY_ROOT");
  EXPECT_EQ(PosixRegistryRoot(), "/var/lib/serialno/registry");
  // If the variable was not set before, the unsetenv above has already restored that state.
  if (saved) setenv("SERIALNO_REGISTRY_ROOT", keep.c_str(), 1);
}

}  // namespace

namespace {

// A run killed at any step of its save leaves no value or a complete one,
// and the next run goes on from there.
TEST(RegistryPosixCrash, AKilledSaveLeavesTheOldValueOrTheNewOne) {
  using Step = PosixRegistry::WriteStep;
  // Must differ from kPlain, or the checks after the crash could not tell the old value from the
  // new one.
  const GUID previous{0x0BADF00D, 1, 2, {0x4B, 1, 2, 3, 4, 5, 6, 0x4B}};
  // Two starting states times seven steps give 14 crashes, each in a store of its own.
  for (bool hadValue : {false, true}) {
    for (Step killAt : {Step::Start, Step::TempCreated, Step::TypeLineWritten, Step::TempWritten,
                        Step::TempFlushed, Step::Renamed, Step::FolderFlushed}) {
      SCOPED_TRACE(std::string(hadValue ? "over a value" : "first save") + ", killed at step " +
                   std::to_string(static_cast<int>(killAt)));
      TempFolder root;
      PosixRegistry registry(root.Path().string());
      if (hadValue) {
        CSerialNo old;
        old.Guid = previous;
        ASSERT_TRUE(SaveToRegistry(old, registry).ok());
      }
      // The child works on its own copy of `registry`, so the killing hook is set there only and
      // the parent can still save with its copy below.
      const pid_t child = fork();
      if (child == 0) {
        registry.OnWriteStep([killAt](Step step) {
          // SIGKILL can't be caught, so no destructor or cleanup runs and the folder stays exactly
          // as the save had it at that step.
          if (step == killAt) raise(SIGKILL);
        });
        CSerialNo fresh;
        fresh.Guid = kPlain;
        SaveToRegistry(fresh, registry);
        // Reached only if the save never came to `killAt`; the parent then fails its check for a
        // death by SIGKILL. _exit also keeps the child from running the TempFolder destructor on
        // the folder the parent still uses.
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

      CSerialNo next;
      // A new registry object stands for the next run, which knows only what is on disk.
      PosixRegistry afterCrash(root.Path().string());
      const bool loaded = Loaded(next, afterCrash) == Kind::Ok;
      // Holds for every step: a half-written value would be reported here, while a missing one
      // leaves the text empty.
      EXPECT_EQ(next.ErrorText, "");
      // The hook for Renamed runs after the rename, so from that step on the new value must load.
      // A kill at TempFlushed, one step earlier, must still give the previous value, or none on a
      // first save.
      const bool renamed = killAt == Step::Renamed || killAt == Step::FolderFlushed;
      if (renamed) {
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(next.Guid == kPlain);
      } else if (hadValue) {
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(next.Guid == previous);
      } else {
        EXPECT_FALSE(loaded);
      }
      // A temporary file left by the crash does not stop the next save, which
      // removes it.
      CSerialNo again;
      again.Guid = kPlain;
      EXPECT_TRUE(SaveToRegistry(again, registry).ok());
      const fs::path key = KeyFolderIn(root.Path().string());
      // Only the value file may remain, so the second save has to clear the dead child's temporary
      // file as well as its own.
      EXPECT_EQ(std::distance(fs::directory_iterator(key), fs::directory_iterator()), 1)
          << "a killed save's temporary file was left";
    }
  }
}

}  // namespace
