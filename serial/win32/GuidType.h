#pragma once

// The platform's own GUID type.
#include <guiddef.h>

static_assert(sizeof(GUID) == 16);
