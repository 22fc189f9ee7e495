#pragma once

#include "serial/CSerialNo.h"
#include "store/Registry.h"

// Where the scrambled serial number lives under HKEY_LOCAL_MACHINE.
inline constexpr char kStoreKeyPath[] = "\\SOFTWARE\\MICROSOFT\\KIRV";
inline constexpr char kStoreValueName[] = "EncodedSerialNumber";

enum class LoadOutcome {
  Loaded,      // Guid holds the stored serial number
  NotLoaded,   // nothing stored, or a value that was read and found bad: a new one may be made
  Unreadable,  // the store could not be read: what it holds must be left as it is
};

// Reads the stored serial number into Guid. Never writes to the registry. A
// bad or unreadable value records its message in ErrorText.
LoadOutcome LoadFromRegistry(CSerialNo& record, Registry& registry = SystemRegistry(),
                             GuidServices& services = SystemGuidServices());

// True when the scrambled text of Guid was written and flushed, creating the
// key if needed. Never reads the old value.
bool SaveToRegistry(CSerialNo& record, Registry& registry = SystemRegistry(),
                    GuidServices& services = SystemGuidServices());

// True when this run has the right to save: the key opens for writing (and
// is created if it was missing). Nothing is written.
bool StoreIsWritable(Registry& registry = SystemRegistry());
