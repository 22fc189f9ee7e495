#include "store/RegistryStore.h"

#include <new>

#include "serial/Exceptions.h"
#include "store/RegistryKey.h"
#include "store/ScrambledForm.h"

namespace {

LoadResult Unreadable(CSerialNo& record, std::string message, std::string failure) {
  record.ErrorText = std::move(message);
  return {LoadOutcome::Unreadable, std::move(failure)};
}

}  // namespace

LoadResult LoadFromRegistry(CSerialNo& record, Registry& registry, GuidServices& services) {
  try {
    RegistryKey key(registry);
    const Status opened = key.OpenKeyReadOnly(kStoreKeyPath);
    if (opened.kind() == Status::Kind::Absent) return {LoadOutcome::NotLoaded, {}};
    if (!opened.ok()) {
      return Unreadable(record, FailedToGetData(kStoreValueName), key.OpenFailure(opened));
    }
    const std::string text = key.ReadString(kStoreValueName);
    if (text.empty()) return {LoadOutcome::NotLoaded, {}};
    return {DecodeSerialNumber(record, text, services) ? LoadOutcome::Loaded
                                                       : LoadOutcome::NotLoaded,
            {}};
    // Siblings: which clause comes first decides nothing.
  } catch (const ERegistryReadError& failure) {
    return Unreadable(record, failure.Message(), failure.Detail());
  } catch (const ERegistryException& failure) {
    record.ErrorText = failure.Message();
    return {LoadOutcome::NotLoaded, failure.Detail()};
  } catch (const EConvertError& failure) {
    record.ErrorText = failure.Message();
    return {LoadOutcome::NotLoaded, failure.Detail()};
  } catch (const std::bad_alloc&) {
    return Unreadable(record, FailedToGetData(kStoreValueName),
                      "cannot read value " + std::string(kStoreValueName) + ": out of memory");
  }
}

StoreResult SaveToRegistry(CSerialNo& record, Registry& registry, GuidServices& services) {
  try {
    RegistryKey key(registry);
    const Status opened = key.OpenKeyForWriting(kStoreKeyPath);
    if (!opened.ok()) return {false, key.OpenFailure(opened)};
    const std::string text = EncodeSerialNumber(record, services);
    if (text.empty()) return {false, {}};
    key.WriteString(kStoreValueName, text);
    return {true, {}};
  } catch (const ERegistryException& failure) {
    record.ErrorText = failure.Message();
    return {false, failure.Detail()};
  } catch (const std::bad_alloc&) {
    // Whether the value was set is not known; the next run's load tells.
    record.ErrorText = "Failed to set data for '" + std::string(kStoreValueName) + "'";
    return {false, "cannot set value " + std::string(kStoreValueName) + ": out of memory"};
  }
}

StoreResult StoreIsWritable(Registry& registry) {
  RegistryKey key(registry);
  const Status opened = key.OpenKeyForWriting(kStoreKeyPath);
  return {opened.ok(), opened.ok() ? std::string() : key.OpenFailure(opened)};
}
