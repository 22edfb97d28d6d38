// Reading a database file back in tests: every record of an open CDB, key hex -> value hex, for
// byte-for-byte checks of what blkindex.dat or wallet.dat holds.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/db.h"
#include "support/hex.h"

namespace orvtest {

// Read with a cursor; a cursor that cannot be had or a read that fails before the end fails the test
// and ends the listing there.
inline std::map<std::string, std::string> DumpRecords(CDB& db) {
    std::map<std::string, std::string> records;
    auto cursor = db.GetCursor();
    EXPECT_TRUE(cursor);
    if (!cursor) return records;
    for (;;) {
        CDataStream ssKey(DB_STREAM_TYPE), ssValue(DB_STREAM_TYPE);
        const int ret = db.ReadAtCursor(*cursor, ssKey, ssValue);
        if (ret == DB_NOTFOUND) break;
        EXPECT_EQ(ret, 0);
        if (ret != 0) break;
        records[ToHex(ssKey)] = ToHex(ssValue);
    }
    return records;
}

}  // namespace orvtest
