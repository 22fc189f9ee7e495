#pragma once

// GUID, with ==, comes from the platform directory that the build puts on the
// include path: the Windows type there, our own record of the same layout
// elsewhere.
#include "GuidType.h"
