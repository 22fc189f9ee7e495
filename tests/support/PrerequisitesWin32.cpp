#include "tests/support/Prerequisites.h"
#include "tests/support/Process.h"

// None of the POSIX machine's prerequisites holds under Wine; a second user
// cannot be started there.
std::string Lacking(Prerequisite prerequisite) {
  if (prerequisite == Prerequisite::SecondUser && CanStartAsOrdinaryUser()) return "";
  return Missing(prerequisite);
}
