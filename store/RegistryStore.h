#pragma once

#include "serial/CSerialNo.h"
#include "store/Registry.h"

// Where the scrambled serial number lives under HKEY_LOCAL_MACHINE.
inline constexpr char kStoreKeyPath[] = "\\SOFTWARE\\MICROSOFT\\KIRV";
inline constexpr char kStoreValueName[] = "EncodedSerialNumber";

// True when a stored serial number was read and decoded into Guid. Never
// writes to the registry.
bool LoadFromRegistry(CSerialNo& record, Registry& registry = SystemRegistry(),
                      GuidServices& services = SystemGuidServices());

// True when the scrambled text of Guid was written, creating the key if
// needed. Never reads the old value.
bool SaveToRegistry(CSerialNo& record, Registry& registry = SystemRegistry(),
                    GuidServices& services = SystemGuidServices());
