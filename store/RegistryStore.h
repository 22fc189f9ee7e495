#pragma once

#include <string>

#include "platform/Status.h"
#include "serial/CSerialNo.h"
#include "store/Registry.h"

// Where the scrambled serial number lives under HKEY_LOCAL_MACHINE.
inline constexpr char kStoreKeyPath[] = "\\SOFTWARE\\MICROSOFT\\KIRV";
inline constexpr char kStoreValueName[] = "EncodedSerialNumber";

// Where a load found the machine's number.
enum class FoundIn {
  TheStore,
  // Only where earlier versions kept it (the store's own place is known to
  // hold nothing): to be copied to the store's place by a run that may write it.
  TheEarlierPlace,
};

// A number a load found: where, and whether it lasts.
struct Found {
  FoundIn where = FoundIn::TheStore;
  // Empty when the number lasts. Otherwise why it does not: its key lives
  // in memory only ("key SOFTWARE\MICROSOFT\KIRV is volatile: a serial
  // number stored under it would not survive a restart"), so it is gone at
  // the next restart and not kept; the value is left as it is.
  std::string notLasting;
};

// A store operation gives back Ok or a Status whose reason says what failed
// on the platform and the system's reason ("cannot create key
// SOFTWARE\MICROSOFT\KIRV: Read-only file system"), when there is one to
// tell; the report's own message is in ErrorText. A load that is not Ok:
//   Absent    nothing is stored: a new number may be made; where the earlier
//             place holds a value that is no number, the reason is what is
//             wrong with it ("Invalid data type for 'EncodedSerialNumber'");
//   Invalid   a value that was read and found bad: a new one may replace it;
//   Failed    the store could not be read: what it holds must be left as it is.

// Whether a load's failure leaves room for a new number: nothing usable is stored.
inline bool HoldsNoNumber(const Status& loaded) {
  return loaded.kind() == Status::Kind::Absent || loaded.kind() == Status::Kind::Invalid;
}

// Reads the stored serial number into Guid. Never writes a value (telling a
// volatile key makes and removes a probe subkey). A bad or unreadable value
// records its message in ErrorText. Where the store's place holds nothing,
// the registry's earlier place is read: a good number there is taken, a bad
// one left alone and not taken, one under a volatile key told as not
// lasting as in the store's place, and one that cannot be read makes the
// store Failed, since it may be the machine's number.
Result<Found> LoadFromRegistry(CSerialNo& record, Registry& registry = SystemRegistry(),
                               GuidServices& services = SystemGuidServices());

// Ok when the scrambled text of Guid was written and flushed, creating the
// key if needed. Never reads the old value.
Status SaveToRegistry(CSerialNo& record, Registry& registry = SystemRegistry(),
                      GuidServices& services = SystemGuidServices());

// Ok when this run can save: the key opens for writing (and is created if
// it was missing) and keeps what is set under it across a restart. Nothing is
// written to the value.
Status StoreIsWritable(Registry& registry = SystemRegistry());
