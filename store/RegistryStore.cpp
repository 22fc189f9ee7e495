#include "store/RegistryStore.h"

#include <new>

#include "serial/Exceptions.h"
#include "store/RegistryKey.h"
#include "store/ScrambledForm.h"

LoadOutcome LoadFromRegistry(CSerialNo& record, Registry& registry, GuidServices& services) {
  try {
    RegistryKey key(registry);
    switch (key.OpenKeyReadOnly(kStoreKeyPath)) {
      case RegResult::Ok:
        break;
      case RegResult::NotFound:
        return LoadOutcome::NotLoaded;
      case RegResult::Failed:
        throw ERegistryReadError(FailedToGetData(kStoreValueName));
    }
    const std::string text = key.ReadString(kStoreValueName);
    if (text.empty()) return LoadOutcome::NotLoaded;
    return DecodeSerialNumber(record, text, services) ? LoadOutcome::Loaded
                                                      : LoadOutcome::NotLoaded;
  } catch (const ERegistryReadError& failure) {
    record.ErrorText = failure.Message();
    return LoadOutcome::Unreadable;
  } catch (const Exception& failure) {
    record.ErrorText = failure.Message();
    return LoadOutcome::NotLoaded;
  } catch (const std::bad_alloc&) {
    record.ErrorText = FailedToGetData(kStoreValueName);
    return LoadOutcome::Unreadable;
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

bool StoreIsWritable(Registry& registry) {
  RegistryKey key(registry);
  return key.OpenKeyForWriting(kStoreKeyPath);
}
