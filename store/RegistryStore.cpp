#include "store/RegistryStore.h"

#include <new>

#include "serial/Exceptions.h"
#include "store/RegistryKey.h"
#include "store/ScrambledForm.h"

namespace {

using Kind = Status::Kind;

Status Unreadable(CSerialNo& record, std::string message, std::string failure) {
  record.ErrorText = std::move(message);
  return Status::Of(Kind::Failed, std::move(failure));
}

// What one place holds: Ok with the number in Guid, and in `notLasting` why
// it is gone at the next restart when it is; Absent when it is known to hold
// none (no key, no value or an empty one); or what else a load tells.
Status LoadFromPlace(CSerialNo& record, Registry& registry, GuidServices& services,
                     std::string& notLasting) {
  try {
    RegistryKey key(registry);
    const Status opened = key.OpenKeyReadOnly(kStoreKeyPath);
    if (opened.kind() == Kind::Absent) return Status::Of(Kind::Absent);
    if (!opened.ok()) {
      return Unreadable(record, FailedToGetData(kStoreValueName), key.OpenFailure(opened));
    }
    const std::string text = key.ReadString(kStoreValueName);
    if (text.empty()) return Status::Of(Kind::Absent);
    if (!DecodeSerialNumber(record, text, services)) return Status::Of(Kind::Invalid);
    // A number under a key that lives in memory only is gone at the next
    // restart, and the run after it would make another.
    if (key.CheckLasting() == KeyLife::Volatile) notLasting = key.NotLasting();
    return Status::Ok();
    // Siblings: which clause comes first decides nothing.
  } catch (const ERegistryReadError& failure) {
    return Unreadable(record, failure.Message(), failure.Detail());
  } catch (const ERegistryException& failure) {
    record.ErrorText = failure.Message();
    return Status::Of(Kind::Invalid, failure.Detail());
  } catch (const std::bad_alloc&) {
    return Unreadable(record, FailedToGetData(kStoreValueName),
                      "cannot read value " + std::string(kStoreValueName) + ": out of memory");
  }
}

Result<Found> FoundThere(const Status& loaded, FoundIn where, std::string notLasting) {
  if (loaded.ok()) return Found{where, std::move(notLasting)};
  return loaded;
}

}  // namespace

Result<Found> LoadFromRegistry(CSerialNo& record, Registry& registry, GuidServices& services) {
  std::string notLasting;
  const Status own = LoadFromPlace(record, registry, services, notLasting);
  Registry* const earlier = registry.EarlierPlace();
  if (own.kind() != Kind::Absent || earlier == nullptr) {
    return FoundThere(own, FoundIn::TheStore, notLasting);
  }
  // Only a number counts there: a bad value is no one's number, and its
  // message is not the report's; it is only told as what the place holds.
  CSerialNo there;
  const Status found = LoadFromPlace(there, *earlier, services, notLasting);
  if (found.ok()) {
    record.Guid = there.Guid;
    return Found{FoundIn::TheEarlierPlace, notLasting};
  }
  if (found.kind() == Kind::Failed) {
    record.ErrorText = there.ErrorText;
    return found;
  }
  if (found.kind() == Kind::Invalid) return Status::Of(Kind::Absent, there.ErrorText);
  return own;
}

Status SaveToRegistry(CSerialNo& record, Registry& registry, GuidServices& services) {
  try {
    RegistryKey key(registry);
    const Status opened = key.OpenKeyForWriting(kStoreKeyPath);
    if (!opened.ok()) return opened;
    const std::string text = EncodeSerialNumber(record, services);
    if (text.empty()) return Status::Of(Kind::Failed);
    key.WriteString(kStoreValueName, text);
    return Status::Ok();
  } catch (const ERegistryException& failure) {
    record.ErrorText = failure.Message();
    return Status::Of(Kind::Failed, failure.Detail());
  } catch (const std::bad_alloc&) {
    // Whether the value was set is not known; the next run's load tells.
    record.ErrorText = "Failed to set data for '" + std::string(kStoreValueName) + "'";
    return Status::Of(Kind::Failed,
                      "cannot set value " + std::string(kStoreValueName) + ": out of memory");
  }
}

Status StoreIsWritable(Registry& registry) {
  RegistryKey key(registry);
  return key.OpenKeyForWriting(kStoreKeyPath);
}
