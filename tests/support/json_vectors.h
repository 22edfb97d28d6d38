// Published test vectors kept as JSON in tests/data (bip32-vectors.json, bip39-vectors.json), read
// whole for table-driven tests. Header only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_support.h"

namespace orvtest {

// The parsed file; a missing file fails the test (and the parse then throws).
inline nlohmann::json ReadJsonVectors(const std::string& strName) {
    std::ifstream file(SharedDataPath(strName));
    EXPECT_TRUE(file.good()) << strName;
    return nlohmann::json::parse(file);
}

}  // namespace orvtest
