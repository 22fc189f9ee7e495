#include "tests/support/Prerequisites.h"
#include "tests/support/Process.h"

// None of the POSIX machine's prerequisites holds under Wine; a second user
// cannot be started there.
bool Have(Prerequisite prerequisite) {
  return prerequisite == Prerequisite::SecondUser && CanStartAsOrdinaryUser();
}
