#pragma once

#include <memory>
#include <string>

#include "store/MachineLock.h"

// The lock of the store rooted at `root` (SystemMachineLock uses the
// configured root).
std::unique_ptr<MachineLock> MakePosixMachineLock(std::string root);
