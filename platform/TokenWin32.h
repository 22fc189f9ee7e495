#pragma once

#include <windows.h>

#include <vector>

#include "platform/Status.h"

// What this process's access token holds of `which` (TokenUser, TokenOwner),
// as the system lays it out, or why it cannot be had.
Result<std::vector<BYTE>> ThisProcessToken(TOKEN_INFORMATION_CLASS which);

// The account a TOKEN_USER names, or the owner a TOKEN_OWNER names: both
// begin with that SID's pointer, into the same bytes.
inline PSID SidIn(std::vector<BYTE>& token) { return *reinterpret_cast<PSID*>(token.data()); }

// The one rule of whom this program trusts with what it writes and locks:
// SYSTEM, the Administrators, or `self` (the account this program runs as;
// none when it cannot be told).
bool IsTrustedAccount(PSID sid, PSID self);
