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

// What one place holds. `nothing` is set when it is known to hold no
// number: no key, no value or an empty one.
LoadResult LoadFromPlace(CSerialNo& record, Registry& registry, GuidServices& services,
                         bool& nothing) {
  nothing = false;
  try {
    RegistryKey key(registry);
    const Status opened = key.OpenKeyReadOnly(kStoreKeyPath);
    nothing = opened.kind() == Status::Kind::Absent;
    if (nothing) return {LoadOutcome::NotLoaded, {}};
    if (!opened.ok()) {
      return Unreadable(record, FailedToGetData(kStoreValueName), key.OpenFailure(opened));
    }
    const std::string text = key.ReadString(kStoreValueName);
    nothing = text.empty();
    if (nothing || !DecodeSerialNumber(record, text, services)) return {LoadOutcome::NotLoaded, {}};
    // A number under a key that lives in memory only is gone at the next
    // restart, and the run after it would make another.
    if (key.CheckLasting().kind() == Status::Kind::Volatile) {
      return {LoadOutcome::LoadedNotLasting, key.NotLasting()};
    }
    return {LoadOutcome::Loaded, {}};
    // Siblings: which clause comes first decides nothing.
  } catch (const ERegistryReadError& failure) {
    return Unreadable(record, failure.Message(), failure.Detail());
  } catch (const ERegistryException& failure) {
    record.ErrorText = failure.Message();
    return {LoadOutcome::NotLoaded, failure.Detail()};
  } catch (const std::bad_alloc&) {
    return Unreadable(record, FailedToGetData(kStoreValueName),
                      "cannot read value " + std::string(kStoreValueName) + ": out of memory");
  }
}

}  // namespace

LoadResult LoadFromRegistry(CSerialNo& record, Registry& registry, GuidServices& services) {
  bool nothing = false;
  const LoadResult own = LoadFromPlace(record, registry, services, nothing);
  Registry* const earlier = registry.EarlierPlace();
  if (!nothing || earlier == nullptr) return own;
  // Only a number counts there: a bad value is no one's number, and its
  // message is not this run's.
  CSerialNo there;
  LoadResult found = LoadFromPlace(there, *earlier, services, nothing);
  switch (found.outcome) {
    case LoadOutcome::Loaded:
    // A copy in the store's place will last whatever this key does.
    case LoadOutcome::LoadedNotLasting:
      record.Guid = there.Guid;
      return {LoadOutcome::LoadedFromEarlierPlace, {}};
    case LoadOutcome::Unreadable:
      record.ErrorText = there.ErrorText;
      return found;
    case LoadOutcome::NotLoaded:
    case LoadOutcome::LoadedFromEarlierPlace:
      break;
  }
  return own;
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
