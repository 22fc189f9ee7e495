#include "store/RegistryStore.h"

#include "serial/Exceptions.h"
#include "store/RegistryKey.h"
#include "store/ScrambledForm.h"

bool LoadFromRegistry(CSerialNo& record, Registry& registry, GuidServices& services) {
  try {
    RegistryKey key(registry);
    if (!key.OpenKeyReadOnly(kStoreKeyPath)) return false;
    const std::string text = key.ReadString(kStoreValueName);
    if (text.empty()) return false;
    return DecodeSerialNumber(record, text, services);
  } catch (const Exception& failure) {
    record.ErrorText = failure.Message();
    return false;
  }
}

bool SaveToRegistry(CSerialNo& record, Registry& registry, GuidServices& services) {
  try {
    RegistryKey key(registry);
    if (!key.OpenKeyForWriting(kStoreKeyPath)) return false;
    const std::string text = EncodeSerialNumber(record, services);
    if (text.empty()) return false;
    key.WriteString(kStoreValueName, text);
    return true;
  } catch (const Exception& failure) {
    record.ErrorText = failure.Message();
    return false;
  }
}
