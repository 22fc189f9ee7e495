#pragma once

#include <string>

// What a test needs of the machine it runs on, named as git's test library
// names its prerequisites, so that every skip says which one is missing:
//   SKIP_UNLESS(Root);
// Some can only be found out by the test's own first step (a mount, a link);
// such a test skips with GTEST_SKIP() << Missing(Prerequisite::Mount, why).
enum class Prerequisite {
  Root,                 // ROOT: the test runs as root
  Strace,               // STRACE: strace is installed, to fail a system call on demand
  SecondUser,           // SECOND_USER: the test can act as an ordinary user, kNobody
  MountNamespace,       // MOUNT_NAMESPACE: root can mount in a namespace of its own
  Mount,                // MOUNT: a file system can be mounted here
  Symlinks,             // SYMLINKS: a symbolic link can be made here
  ReaderBlocksReplace,  // READER_BLOCKS_REPLACE: a file a reader holds open cannot be replaced
  Lease,                // LEASE: a write lease can be taken on a file here
  FewDescriptors,       // FEW_DESCRIPTORS: the program starts with only 3 descriptors allowed
  OpenFolderStays,      // OPEN_FOLDER_STAYS: a folder held open without delete sharing stays put
  LinksShownAsLinks,    // LINKS_SHOWN_AS_LINKS: a directory link shows as a reparse point
  PidNamespace,         // PID_NAMESPACE: root can start a program in a PID namespace of its own
  FolderFlags,          // FOLDER_FLAGS: a folder here can be made append-only or immutable
  RunsWithoutProc,      // RUNS_WITHOUT_PROC: the program runs where /proc is not mounted
};

// The one ordinary user the tests act as, or give files to: `nobody`.
inline constexpr unsigned kNobody = 65534;

// Where the tests find strace.
inline constexpr char kStraceProgram[] = "/usr/bin/strace";

// Whether `prerequisite` holds here, for those that can be told before the
// test starts (Root, Strace, SecondUser, MountNamespace, PidNamespace).
bool Have(Prerequisite prerequisite);

// "" when `prerequisite` holds here, else the skip's text: Missing() with
// what the probe found when it found more than the description says (for
// SECOND_USER, "the program's folder is closed to nobody").
std::string Lacking(Prerequisite prerequisite);

// "missing prerequisite ROOT (the test runs as root)", with `detail` (what
// the test's own try answered) in place of the description when given.
std::string Missing(Prerequisite prerequisite, const std::string& detail = {});

// The empty branch keeps an `else` after the macro from binding to it.
#define SKIP_UNLESS(prerequisite)                                                        \
  if (const std::string lacking_ = Lacking(Prerequisite::prerequisite); lacking_.empty()) { \
  } else                                                                                 \
    GTEST_SKIP() << lacking_
