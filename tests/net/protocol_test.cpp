// Inventory vectors (command names, the exact out-of-range text, text form, order, 36-byte form) and
// message headers (20-byte form, command text, the validity rules, the message start of each network).
#include "net/protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "consensus/chainparams.h"
#include "net_test_util.h"
#include "support/log_capture.h"
#include "support/test_data_dir.h"

namespace {

using nettest::Bytes;

// Every suite of this binary logs into one temporary data directory.
uint256 HashWithByte(size_t nIndex, unsigned char c) {
    // The hash starts out as zero, so the one byte set here is its whole value; nIndex has to stay
    // below the 32 bytes of a uint256.
    uint256 h;
    h.begin()[nIndex] = c;
    return h;
}

TEST(CInv, CommandNamesOfTheFiveTypes) {
    const std::pair<int32_t, std::string> cases[] = {
        {MSG_TX, "tx"},           {MSG_BLOCK, "block"}, {MSG_REVIEW, "review"},
        {MSG_PRODUCT, "product"}, {MSG_TABLE, "table"},
    };
    for (const auto& [nType, strName] : cases) {
        SCOPED_TRACE(strName);
        const CInv inv(nType, uint256());
        EXPECT_TRUE(inv.IsKnownType());
        EXPECT_EQ(inv.GetCommand(), strName);
    }
}

TEST(CInv, UnknownTypeRaisesOutOfRangeWithTheType) {
    // The list holds a zero, a negative and a large number besides the 6. The -1 also fixes that
    // the type is printed signed, as "type=-1 unknown type".
    for (int32_t nType : {0, 6, -1, 1000}) {
        SCOPED_TRACE(nType);
        const CInv inv(nType, uint256(7));
        EXPECT_FALSE(inv.IsKnownType());
        const std::string strExpected =
            "CInv::GetCommand() : type=" + std::to_string(nType) + " unknown type";
        try {
            (void)inv.GetCommand();
            // Reached only when nothing was thrown; without this line a GetCommand that returned
            // normally would pass the test.
            ADD_FAILURE() << "GetCommand did not throw";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), strExpected);
        }
        // The text form goes through GetCommand and raises the same error.
        try {
            (void)inv.ToString();
            ADD_FAILURE() << "ToString did not throw";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), strExpected);
        }
    }
}

TEST(CInv, TextFormIsTheNameAndFourteenHexDigits) {
    const uint256 hash = Uint256FromHex("00000abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234");
    // The fourteen digits are the first ones of the hex text, most significant first, so leading
    // zeros stay in: 00000abcdef012.
    EXPECT_EQ(CInv(MSG_BLOCK, hash).ToString(), "block 00000abcdef012");
    EXPECT_EQ(CInv(MSG_TX, uint256()).ToString(), "tx 00000000000000");
}

TEST(CInv, OrderedByTypeThenByHashAsANumber) {
    const uint256 hashLow = HashWithByte(0, 0xFF);    // 255
    const uint256 hashHigh = HashWithByte(31, 0x01);  // 2^248
    // Comparing the raw bytes from index 0 would give the opposite answer, because hashLow starts
    // with 0xFF and hashHigh with 0x00. The order has to start from byte 31.
    EXPECT_LT(CInv(MSG_TX, hashLow), CInv(MSG_TX, hashHigh));
    // The type decides before the hash does, so the larger hash under MSG_TX still comes first.
    EXPECT_LT(CInv(MSG_TX, hashHigh), CInv(MSG_BLOCK, hashLow));
    EXPECT_EQ(CInv(MSG_TX, hashLow), CInv(MSG_TX, hashLow));

    // Inserted out of order on purpose: walking the set shows the order that operator< gives.
    const std::set<CInv> set = {CInv(MSG_BLOCK, hashLow), CInv(MSG_TX, hashHigh), CInv(MSG_TX, hashLow)};
    const std::vector<CInv> vExpected = {CInv(MSG_TX, hashLow), CInv(MSG_TX, hashHigh),
                                         CInv(MSG_BLOCK, hashLow)};
    EXPECT_EQ(std::vector<CInv>(set.begin(), set.end()), vExpected);
}

TEST(CInv, WireFormIsTypeThenRawHash) {
    const CInv inv(MSG_REVIEW, HashWithByte(0, 0xAB));
    CDataStream ss(0);
    ss.reserve(64);  // GCC 12 misreads the first growth of an empty stream as an overflow
    ss << inv;
    ASSERT_EQ(ss.size(), 36u);
    // The type takes four bytes, lowest first, so byte 0 holds the 3 of MSG_REVIEW and the hash
    // begins at offset 4; 4 + 32 gives the 36.
    EXPECT_EQ(nettest::Unread(ss)[0], 3);
    EXPECT_EQ(nettest::Unread(ss)[4], 0xAB);
    CInv back;
    ss >> back;
    EXPECT_EQ(back, inv);
}

TEST(CMessageHeader, TwentyBytesWithTheMainNetworkStart) {
    // The selected network is state shared by the whole process, so each test that depends on it
    // selects its own instead of relying on what ran before.
    SelectParams(false);
    CDataStream ss(0);
    ss << CMessageHeader("version", 50);
    // Four bytes of message start, twelve of command filled up with zeros, then the size 50 as
    // four bytes, lowest first: 4 + 12 + 4 = 20.
    const Bytes vchExpected = {0xBF, 0x20, 0x5C, 0xFD, 'v', 'e', 'r', 's', 'i', 'o',
                               'n',  0,    0,    0,    0,   0,   50,  0,   0,   0};
    EXPECT_EQ(nettest::Unread(ss), vchExpected);

    // A longer command is cut to twelve characters, which then have no terminator.
    const CMessageHeader hdrLong("abcdefghijklmnop", 0);
    EXPECT_EQ(hdrLong.GetCommand(), "abcdefghijkl");
    EXPECT_TRUE(hdrLong.IsValid());
}

TEST(CMessageHeader, EachNetworkHasItsOwnStart) {
    SelectParams(true);
    const CMessageHeader hdrDevnet("ping", 0);
    EXPECT_EQ(Bytes(hdrDevnet.pchMessageStart.begin(), hdrDevnet.pchMessageStart.end()),
              (Bytes{0xC3, 0x7A, 0x1E, 0x94}));
    // IsValid compares with the network selected at the time of the call, so the same untouched
    // object is refused after the switch below.
    EXPECT_TRUE(hdrDevnet.IsValid());
    SelectParams(false);
    // A devnet header is not a main-network header.
    EXPECT_FALSE(hdrDevnet.IsValid());
    EXPECT_TRUE(CMessageHeader("ping", 0).IsValid());
}

TEST(CMessageHeader, ValidityRules) {
    SelectParams(false);
    struct Case {
        const char* pszName;
        std::string strCommandBytes;  // exactly 12 bytes
        uint32_t nSize;
        bool fValid;
        // What GetCommand returns, which is checked for refused headers too: the text ends at the
        // first zero byte whatever follows it.
        std::string strCommand;
    };
    // The explicit length 12 keeps the zero bytes, at which a plain literal would end. The
    // character cases sit at the edges: '~' (0x7e) passes while 0x1f and 0x7f do not.
    const Case cases[] = {
        {"three letters", std::string("inv\0\0\0\0\0\0\0\0\0", 12), 0, true, "inv"},
        {"twelve printable", "abcdefghijk~", 0, true, "abcdefghijk~"},
        {"empty command", std::string(12, '\0'), 0, true, ""},
        {"byte after the terminator", std::string("abc\0d\0\0\0\0\0\0\0", 12), 0, false, "abc"},
        {"last byte after the terminator", std::string("abc\0\0\0\0\0\0\0\0x", 12), 0, false, "abc"},
        {"control character", std::string("ab\x1f\0\0\0\0\0\0\0\0\0", 12), 0, false, "ab\x1f"},
        {"delete character", std::string("ab\x7f\0\0\0\0\0\0\0\0\0", 12), 0, false, "ab\x7f"},
        {"high byte", std::string("ab\xc3\0\0\0\0\0\0\0\0\0", 12), 0, false, "ab\xc3"},
        {"largest size", std::string("tx\0\0\0\0\0\0\0\0\0\0", 12), 0x2000000, true, "tx"},
        {"size one above", std::string("tx\0\0\0\0\0\0\0\0\0\0", 12), 0x2000001, false, "tx"},
        {"largest u32 size", std::string("tx\0\0\0\0\0\0\0\0\0\0", 12), 0xFFFFFFFF, false, "tx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // A shorter or longer text would leave old bytes in pchCommand or make the copy below
        // write past its end.
        ASSERT_EQ(c.strCommandBytes.size(), MESSAGE_COMMAND_SIZE);
        // The cases replace only the command and the size, so a default header must already carry
        // the selected network's start for any of them to be valid.
        CMessageHeader hdr;
        std::copy(c.strCommandBytes.begin(), c.strCommandBytes.end(), hdr.pchCommand.begin());
        hdr.nMessageSize = c.nSize;
        EXPECT_EQ(hdr.IsValid(), c.fValid);
        EXPECT_EQ(hdr.GetCommand(), c.strCommand);
    }

    CMessageHeader hdrWrongStart("ping", 0);
    // One flipped bit in the last of the four bytes is enough, which shows that the comparison
    // covers the whole start.
    hdrWrongStart.pchMessageStart[3] ^= 1;
    EXPECT_FALSE(hdrWrongStart.IsValid());
}

TEST(CMessageHeader, OversizeIsLoggedWithTheSize) {
    SelectParams(false);
    nettest::ScopedNetTestClock clock(1800000000);
    orvtest::LogCapture log;
    EXPECT_FALSE(CMessageHeader("tx", 0x2000001).IsValid());
    // 0x2000001 is 33554433 in decimal, one above the largest accepted size; the newline in the
    // searched text makes sure no further digit follows.
    EXPECT_NE(log.Text().find("CMessageHeader::IsValid() : nMessageSize too large 33554433\n"),
              std::string::npos);
}

}  // namespace
