#pragma once

#include <string>

#include "serial/CSerialNo.h"
#include "store/Registry.h"

// Where the scrambled serial number lives under HKEY_LOCAL_MACHINE.
inline constexpr char kStoreKeyPath[] = "\\SOFTWARE\\MICROSOFT\\KIRV";
inline constexpr char kStoreValueName[] = "EncodedSerialNumber";

enum class LoadOutcome {
  Loaded,      // Guid holds the stored serial number
  NotLoaded,   // nothing stored, or a value that was read and found bad: a new one may be made
  Unreadable,  // the store could not be read: what it holds must be left as it is
  // Guid holds the number kept only where earlier versions kept it (the
  // store's own place is known to hold nothing): the machine's number, to be
  // copied to the store's place by a run that may write it.
  LoadedFromEarlierPlace,
  // Guid holds the stored number, but its key lives in memory only: gone at
  // the next restart, so not kept; `failure` says so. Left as it is.
  LoadedNotLasting,
};

// Whether Guid holds the machine's number, kept where it lasts.
inline bool IsKept(LoadOutcome outcome) {
  return outcome == LoadOutcome::Loaded || outcome == LoadOutcome::LoadedFromEarlierPlace;
}

// What a store operation did. `failure` says what failed on the platform and
// the system's reason ("cannot create key SOFTWARE\MICROSOFT\KIRV: Read-only
// file system"), when it did; the report's own message is in ErrorText.
struct LoadResult {
  LoadOutcome outcome = LoadOutcome::NotLoaded;
  std::string failure;
  friend bool operator==(const LoadResult& result, LoadOutcome outcome) {
    return result.outcome == outcome;
  }
};

struct StoreResult {
  bool done = false;
  std::string failure;
};

// Reads the stored serial number into Guid. Never writes a value (telling a
// volatile key makes and removes a probe subkey). A bad or unreadable value
// records its message in ErrorText. Where the store's place holds nothing,
// the registry's earlier place is read: a good number there is taken, a bad
// one left alone and not taken, and one that cannot be read makes the store
// Unreadable, since it may be the machine's number.
LoadResult LoadFromRegistry(CSerialNo& record, Registry& registry = SystemRegistry(),
                            GuidServices& services = SystemGuidServices());

// Done when the scrambled text of Guid was written and flushed, creating the
// key if needed. Never reads the old value.
StoreResult SaveToRegistry(CSerialNo& record, Registry& registry = SystemRegistry(),
                           GuidServices& services = SystemGuidServices());

// Done when this run can save: the key opens for writing (and is created if
// it was missing) and keeps what is set under it across a restart. Nothing is
// written to the value.
StoreResult StoreIsWritable(Registry& registry = SystemRegistry());
