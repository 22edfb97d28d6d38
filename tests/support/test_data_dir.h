// For test files whose tests log before they set a data directory: including this registers
// TestDataDirEnvironment (log_capture.h) once for the whole test program, however many files include it,
// so that strDataDir points at the process's temporary directory before the first test runs.
#pragma once

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace orvtest {

// GoogleTest owns the environment.
inline ::testing::Environment* const pTestDataDirEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestDataDirEnvironment);

}  // namespace orvtest
