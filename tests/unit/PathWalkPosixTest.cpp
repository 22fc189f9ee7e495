#include <gtest/gtest.h>

#include "platform/PathWalkPosix.h"
