#pragma once

#include "serial/CSerialNo.h"

// Replaces the report with one line: "SerialNo = " and the unbraced serial
// number, or the recorded error. True only when the serial-number line was
// written and the file closed without error.
bool WriteOutputFile(CSerialNo& record, GuidServices& services = SystemGuidServices());
