// Writes the seed corpus of every fuzz target: a few small valid inputs each, in the input layout the
// target reads (FuzzedDataProvider takes its integers from the end of the input and its bytes and texts
// from the front). Run as fuzz_corpus_gen DIR; it writes DIR/<target>/<name>. The corpus in the tree was
// made with it; run it again after changing a target's input layout.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/address.h"
#include "consensus/genesis.h"
#include "consensus/key.h"
#include "consensus/script.h"
#include "fuzz_signer.h"
#include "fuzz_util.h"
#include "market/review.h"
#include "mining/payouts.h"
#include "net/peer.h"
#include "net/protocol.h"
#include "nostr/event.h"
#include "overlay/address.h"
#include "overlay/descriptor.h"
#include "overlay/echan.h"
#include "overlay/identity.h"
#include "overlay/schnorr.h"
#include "runtime/hash.h"
#include "runtime/hex.h"
#include "runtime/peeraddress.h"
#include "runtime/rvwire.h"
#include "wallet/bip39.h"
#include "wallet/wallettx.h"

using json = nlohmann::json;
using Bytes = std::vector<unsigned char>;

namespace {

// Root of the corpus. main sets it before any generator runs, since Put and the payouts seed build
// their paths from it.
std::string strOutDir;

// Creates the target's directory on first use; on later calls mkdir finds it there and changes
// nothing. Only one level is made, so the root must exist already. Truncating lets a second run
// replace a seed of the same name even when the new one is shorter.
void Put(const std::string& strTarget, const std::string& strName, const Bytes& v) {
    const std::string strDir = strOutDir + "/" + strTarget;
    ::mkdir(strDir.c_str(), 0755);
    std::ofstream out(strDir + "/" + strName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

Bytes Text(const std::string& str) {
    return Bytes(str.begin(), str.end());
}

// Serialises with stream type 0 unless the caller names another. Callers pass STREAM_DISK or
// STREAM_HEADER_ONLY where the seed has to be in that form. The type of obj fixes the width, so
// numbers are passed with an explicit type such as int32_t.
template <typename T>
Bytes Ser(const T& obj, int nType = 0) {
    CDataStream ss(nType, STREAM_VERSION);
    ss << obj;
    return Bytes(ss.begin(), ss.end());
}

// Joins the parts in order. In the calls below a part written {1} is a Bytes holding the single
// byte 1, not one of that size; it is the leading byte that the target's input starts with.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes v;
    for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Lays out an input as FuzzedDataProvider reads it: Int() values come off the end in call order,
// Str() and Bytes() off the front.
class FdpInput {
public:
    // A value consumed with ConsumeIntegral/ConsumeIntegralInRange over a range that needs nBytes.
    FdpInput& Int(uint64_t n, int nBytes = 1) {
        // Pushes the high byte first, because the provider shifts in bytes from the end of the
        // input. Int(0x0102, 2) then Int(5) leave 01 02 05 here, Done writes them as 05 02 01, and
        // reading backwards gives 0x0102 and then 5. nBytes must equal what the consumer's range
        // takes, or each later integer is shifted. The consumer adds its range's minimum, so n
        // counts from there.
        for (int i = nBytes - 1; i >= 0; --i) back_.push_back(static_cast<unsigned char>(n >> (8 * i)));
        return *this;
    }
    FdpInput& Bool(bool f) { return Int(f ? 1 : 0); }
    // A ConsumeRandomLengthString text: backslashes doubled, ended by a backslash and another character.
    FdpInput& Str(const std::string& str) {
        // A lone backslash would end the text early, so it is doubled: a\b is stored as a\\b and
        // then the two closing characters. Without that ending, the consumer would run on into
        // whatever follows.
        for (const char c : str) {
            front_.push_back(static_cast<unsigned char>(c));
            if (c == '\\') front_.push_back('\\');
        }
        front_.push_back('\\');
        front_.push_back('x');
        return *this;
    }
    // Bytes taken whole (ConsumeBytes of a known count, or the remaining bytes).
    FdpInput& Raw(const Bytes& v) {
        // No terminator is written, so the consumer needs a length from an earlier Int, or this
        // must be the last thing taken from the front.
        front_.insert(front_.end(), v.begin(), v.end());
        return *this;
    }
    FdpInput& Raw(const std::string& str) { return Raw(Text(str)); }
    // Only the order among integers and the order among texts and bytes matter, since the two
    // groups grow from opposite ends. How Int calls are interleaved with Str or Raw calls makes no
    // difference to the result.
    Bytes Done() const {
        Bytes v = front_;
        v.insert(v.end(), back_.rbegin(), back_.rend());
        return v;
    }

private:
    Bytes front_;
    // Kept in the order the integers are read and reversed only in Done, so new values can simply
    // be appended.
    Bytes back_;
};

// The scalar comes from a fixed seed byte, so the same n gives the same key, public key and
// address on each run.
CKey KeyFromSeed(unsigned char n) {
    CKey key;
    const auto ab = fuzz::FixedBytes32(n);
    key.SetSecretScalar(ab.data());
    return key;
}

// The leading byte differs for each kind of object, and the rest is that object in the stream form
// it is read with. The genesis block supplies real contents, and it appears in default, disk and
// header-only forms because these are separate inputs.
void Serialize() {
    const CBlock genesis = BuildGenesisBlock();
    const CTransaction& tx = genesis.vtx.at(0);
    Put("serialize", "tx", Cat({{0}, Ser(tx)}));
    Put("serialize", "tx-v90", Cat({{0x80}, Ser(tx)}));
    Put("serialize", "block", Cat({{1}, Ser(genesis)}));
    Put("serialize", "block-disk", Cat({{2}, Ser(genesis, STREAM_DISK)}));
    Put("serialize", "header", Cat({{3}, Ser(genesis, STREAM_HEADER_ONLY)}));
    // Each container gets at least one element, so the seed carries nested data and not just zero
    // counts. The path holds the block hash only to have an entry; it is not a real Merkle branch.
    CWalletTransaction wtx(tx);
    wtx.hashContainingBlock = genesis.GetHash();
    wtx.vMerklePath = {genesis.GetHash()};
    wtx.nTxIndexInBlock = 0;
    wtx.mapNotes["to"] = "someone";
    wtx.vOrderLines = {{"item", "1"}};
    wtx.vSupportingTx.emplace_back(tx);
    Put("serialize", "wallettx", Cat({{4}, Ser(wtx, STREAM_DISK)}));
    Put("serialize", "merkletx", Cat({{5}, Ser(CMerkleTransaction(tx))}));
    CChainLocator locator;
    locator.vHave = {genesis.GetHash(), uint256()};
    Put("serialize", "locator", Cat({{6}, Ser(locator)}));
    Put("serialize", "inv", Cat({{7}, Ser(std::vector<CInv>{CInv(MSG_TX, tx.GetHash()), CInv(MSG_BLOCK, genesis.GetHash())})}));
    Put("serialize", "header-msg", Cat({{8}, Ser(CMessageHeader("version", 85))}));
    const CPeerAddress addr = CPeerAddress::FromBytes(127, 0, 0, 1, 8433, NODE_NETWORK);
    Put("serialize", "addr", Cat({{9}, Ser(std::vector<CPeerAddress>{addr, addr})}));
    Put("serialize", "addr-disk", Cat({{10}, Ser(addr, STREAM_DISK)}));
}

void Script() {
    const CKey key = KeyFromSeed(0x21);
    const Bytes vchPub = key.GetPubKey();
    // Layout: hash type, scriptSig size, scriptSig, then scriptPubKey up to the end. The size is
    // one byte, so scriptSig must stay below 256 bytes, which a signature and a key do. The arith
    // seed comes out as 01 02 52 53 93 55 87: push 2 and 3, then add and compare with 5.
    const auto Seed = [](int nHashType, const CScript& scriptSig, const CScript& scriptPubKey) {
        Bytes v{static_cast<unsigned char>(nHashType), static_cast<unsigned char>(scriptSig.size())};
        v.insert(v.end(), scriptSig.begin(), scriptSig.end());
        v.insert(v.end(), scriptPubKey.begin(), scriptPubKey.end());
        return v;
    };
    // Signs input 0 of a spend of scriptPubKey. The spend can be made with an empty scriptSig
    // because the digest does not cover the original input scripts. The signature holds only for
    // an identical spending transaction, so a change to MakeSpend means regenerating these seeds.
    const auto Signed = [&](const CScript& scriptPubKey, bool fWithKey) {
        const fuzz::Spend spend = fuzz::MakeSpend(CScript(), scriptPubKey);
        Bytes vchSig;
        key.Sign(SignatureHash(scriptPubKey, spend.txTo, 0, SIGHASH_ALL), vchSig);
        // The script engine takes the hash type from the last byte of the signature, so it must be
        // appended after signing and before the push.
        vchSig.push_back(SIGHASH_ALL);
        CScript scriptSig;
        scriptSig << vchSig;
        // Pay-to-key-hash needs the public key beside the signature; pay-to-key already has it in
        // scriptPubKey, and an extra push would only be left on the stack.
        if (fWithKey) scriptSig << vchPub;
        return scriptSig;
    };
    const CScript p2pkh = PayToKeyHashScript(Hash160(vchPub));
    const CScript p2pk = PayToKeyScript(vchPub);
    Put("script", "p2pkh", Seed(0, Signed(p2pkh, true), p2pkh));
    Put("script", "p2pk", Seed(0, Signed(p2pk, false), p2pk));
    Put("script", "arith", Seed(1, CScript() << int64_t{2} << int64_t{3}, CScript() << OP_ADD << int64_t{5} << OP_EQUAL));
    Put("script", "ifelse", Seed(1, CScript() << OP_1, CScript() << OP_IF << OP_2 << OP_ELSE << OP_3 << OP_ENDIF));
}

void Echan() {
    // The seed constant comes from the shared fuzz helpers, so that the frame can be sealed under
    // the key the target uses.
    const CEchanKey key(fuzz::FixedBytes32(fuzz::ECHAN_KEY_SEED));
    const Bytes vFrame = SealFrame(key, Text("a frame of the channel"));
    // The length prefix is cut off, leaving the sealed body alone as the input. The next seed is
    // plain text that was never sealed, for the path where opening fails.
    Put("echan", "frame-body", Bytes(vFrame.begin() + ECHAN_LENGTH_BYTES, vFrame.end()));
    Put("echan", "plain", Text("plaintext"));
}

// The first integer picks the operation: 0 for an address, 1 for a whole descriptor, 2 for
// separate descriptor fields. The second address seed wraps the same address in spaces and a
// newline to exercise the handling of surrounding whitespace.
void Overlay() {
    const fuzz::FixedKeySigner& signer = fuzz::FixedSigner<fuzz::OVERLAY_KEY_SEED>();
    const CSecpContext& ctx = signer.ctx;
    const OrvKey32& seckey = signer.seckey;
    const OrvKey32& pubkey = signer.pubkey;
    Put("overlay", "address", FdpInput().Int(0).Raw(OrvAddressFromKey(pubkey)).Done());
    Put("overlay", "address-spaces", FdpInput().Int(0).Raw("  " + OrvAddressFromKey(pubkey) + "\n").Done());
    const std::string strDescriptor =
        BuildOrvDescriptor(ctx.get(), seckey, HexStr(fuzz::FixedBytes32(0x60)), "127.0.0.1:8434", 1700000000);
    Put("overlay", "descriptor", FdpInput().Int(1).Raw(strDescriptor).Done());
    // The two texts are read from the front, each with its own ending, while the time is read from
    // the back as eight bytes.
    Put("overlay", "fields",
        FdpInput().Int(2).Str(HexStr(fuzz::FixedBytes32(0x60))).Str("relay.example:8434").Int(1700000000, 8).Done());
}

void Discovery() {
    const fuzz::FixedKeySigner signer(0x31);  // a peer's key, not the one fuzz_discovery signs with
    const CSecpContext& ctx = signer.ctx;
    const OrvKey32& seckey = signer.seckey;
    const OrvKey32& pubkey = signer.pubkey;
    const std::string strEnc = HexStr(fuzz::FixedBytes32(0x60));
    const std::string strDescriptor = BuildOrvDescriptor(ctx.get(), seckey, strEnc, "127.0.0.1:8434", 1700000000);
    // Seen in the year 2100, so the entries never age out of the seed.
    const json cache = json::array({{{"orv", OrvAddressFromKey(pubkey)}, {"meeting", "127.0.0.1:8434"}, {"enc", strEnc},
                                     {"seen", 4102444800LL}, {"desc", strDescriptor}},
                                    {{"orv", OrvAddressFromKey(fuzz::FixedBytes32(0x70))}, {"meeting", "127.0.0.1:8435"},
                                     {"enc", strEnc}, {"seen", 4102444800LL}}});
    Put("discovery", "cache", FdpInput().Int(0).Raw(cache.dump(2)).Done());
    // The same kind of entry with a fractional seen, which JSON parses as a float and not as an
    // integer.
    Put("discovery", "cache-float-seen", FdpInput().Int(0).Raw(R"([{"orv":"a","meeting":"b:1","enc":"c","seen":4102444800.5}])").Done());
    // Both arguments are texts of unknown length, so they need Str endings. Raw would make the
    // first swallow the second.
    Put("discovery", "merge", FdpInput().Int(1).Str(strDescriptor).Str("{}").Done());
    Put("discovery", "merge-signed", FdpInput().Int(2).Str(strEnc).Str("127.0.0.1:8434").Int(1700000000, 8).Done());
}

// Builds the header from the payload's actual size, so the two agree and the next frame starts
// where this payload ends.
Bytes Framed(const std::string& strCommand, const Bytes& vchPayload) {
    return Cat({Ser(CMessageHeader(strCommand, static_cast<uint32_t>(vchPayload.size()))), vchPayload});
}

void Messages() {
    // A structured seed stores a command as its position here, so the order is part of the input
    // layout and must match the target's table. Inserting a name in the middle would change the
    // meaning of existing seeds.
    const char* const COMMANDS[] = {"version", "inv",  "getdata", "getblocks",   "tx",       "block",   "ping",
                                    "reply",   "review", "orvpeers", "checkorder", "submitorder", "verack", "addr"};
    // Turns a command name into its position. A name that is not in the table gives 0, the same
    // value as version.
    const auto Index = [&](const std::string& str) {
        for (unsigned char i = 0; i < sizeof(COMMANDS) / sizeof(COMMANDS[0]); ++i) {
            if (str == COMMANDS[i]) return i;
        }
        return static_cast<unsigned char>(0);
    };
    // Layout: a flag byte, 2 for an inbound peer and 0 otherwise, then for each message its
    // command index, a one-byte length and the payload. A payload above 255 bytes is cut to 255 so
    // that the length byte still describes what follows.
    const auto Structured = [&](const std::vector<std::pair<std::string, Bytes>>& vMessages, bool fInbound) {
        Bytes v{static_cast<unsigned char>(fInbound ? 2 : 0)};
        for (const auto& [strCommand, vchPayload] : vMessages) {
            v.push_back(Index(strCommand));
            v.push_back(static_cast<unsigned char>(std::min<size_t>(vchPayload.size(), 255)));
            v.insert(v.end(), vchPayload.begin(), vchPayload.begin() + std::min<size_t>(vchPayload.size(), 255));
        }
        return v;
    };
    const CBlock genesis = BuildGenesisBlock();
    const CPeerAddress addr = CPeerAddress::FromBytes(127, 0, 0, 1, 8433, NODE_NETWORK);
    // The fields of a version message in wire order. The explicit types set each width: 4 bytes of
    // version, 8 of services, 8 of time, the address, and a final 4. Each structured seed opens
    // with this message, as a real session does.
    const Bytes vchVersion = Cat({Ser(int32_t{PROTOCOL_VERSION}), Ser(uint64_t{NODE_NETWORK}), Ser(int64_t{1700000000}),
                                  Ser(addr), Ser(int32_t{0})});
    CChainLocator locator;
    locator.vHave = {genesis.GetHash()};
    const Bytes vchGetBlocks = Cat({Ser(locator), Ser(uint256())});
    const Bytes vchInv = Ser(std::vector<CInv>{CInv(MSG_BLOCK, genesis.GetHash()), CInv(MSG_TX, uint256())});
    Put("messages", "version", Structured({{"version", vchVersion}}, false));
    Put("messages", "getblocks", Structured({{"version", vchVersion}, {"getblocks", vchGetBlocks}}, true));
    Put("messages", "inv-getdata", Structured({{"version", vchVersion}, {"inv", vchInv}, {"getdata", vchInv}}, false));
    Put("messages", "tx", Structured({{"version", vchVersion}, {"tx", Ser(genesis.vtx.at(0))}, {"ping", {}}}, false));
    Put("messages", "orvpeers", Structured({{"version", vchVersion}, {"orvpeers", Ser(std::vector<std::string>{"{}", "x"})}}, false));
    // The flag byte 1 marks raw bytes, so here the messages have full headers instead of table
    // indices. The trailing text is too short to be a header and leaves the reader with an
    // incomplete one.
    Put("messages", "raw", Cat({{1}, Framed("version", vchVersion), Framed("getblocks", vchGetBlocks), Text("junk")}));
}

void Stratum() {
    const std::string strAddress = AddressFromPubKey(KeyFromSeed(0x21).GetPubKey());
    // The line breaks sit in ordinary literals because a raw literal would keep \n as two
    // characters. One line ends in \r\n to cover that form too, and the two submits differ only in
    // id and last parameter.
    const std::string strLines =
        R"({"id":1,"method":"mining.subscribe","params":[]})" "\n"
        R"({"id":2,"method":"mining.authorize","params":[")" + strAddress + R"(","rig1"]})" "\n"
        R"({"id":3,"method":"mining.submit","params":["rig1","01000000","0a000000"]})" "\n"
        R"({"id":4,"method":"mining.submit","params":["rig1","01000000","0b000000"]})" "\r\n"
        R"({"id":5,"method":"mining.get_transactions"})" "\n";
    Put("stratum", "session", Cat({{0}, Text(strLines)}));
    Put("stratum", "unknown", Cat({{0}, Text("{\"id\":9,\"method\":\"nope\"}\n[1,2]\nnot json\n")}));
    // The second entry has a height but no amounts, so the file contains an empty payout as well
    // as a filled one.
    std::vector<CPendingPayout> vEntries(2);
    vEntries[0].nMatureHeight = 120;
    vEntries[0].mapAmounts[strAddress] = 2500000000;
    vEntries[1].nMatureHeight = 121;
    // The writer only takes a path, so its output goes to a temporary file, is read back and then
    // removed. That way the seed has the format the writer really produces, and no stray file
    // stays beside the target directories.
    const std::string strPath = strOutDir + "/payouts.tmp";
    WritePendingPayoutsFile(strPath, vEntries);
    std::ifstream file(strPath, std::ios::binary);
    const std::string strFile((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(strPath.c_str());
    Put("stratum", "payouts", Cat({{1}, Text(strFile)}));
}

void Wallet() {
    const CKey key = KeyFromSeed(0x21);
    const CPrivKey vchPriv = key.GetPrivKey();
    // One line of each kind: a comment, a key with date and label, text that is no key, and an
    // empty line.
    const std::string strImport = "# keys\n" + HexStr(vchPriv) + " 2024-01-01 label\nnot a key\n\n";
    Put("wallet", "import", FdpInput().Int(0).Raw(strImport).Done());
    // The private key has no terminator, so its size is given first, in two bytes. From the front
    // come private key, public key and address in that order; from the back come 1, the size and
    // 33.
    Put("wallet", "keys", FdpInput().Int(1).Int(vchPriv.size(), 2).Raw(Bytes(vchPriv.begin(), vchPriv.end()))
                              .Int(33).Raw(key.GetPubKey()).Raw(AddressFromPubKey(key.GetPubKey())).Done());
    // The 3 is the length of the raw bytes that follow it. What remains is the text, with a
    // leading space, a sign and a 0x prefix together.
    Put("wallet", "bignum", FdpInput().Int(2).Int(0x1d00ffff, 4).Int(3).Raw(Bytes{0x01, 0x02, 0x80}).Raw(" -0x1f2e").Done());
    Put("wallet", "amount", FdpInput().Int(3).Raw("12.345").Done());
    SecureBytes vchPhrase;
    std::string strError;
    // Sixteen bytes of entropy make a twelve-word phrase: 128 bits and 4 checksum bits, at 11 bits
    // a word. Generating it gives a phrase whose checksum is valid, which a hand-typed one would
    // rarely have.
    const Bytes vchEntropy(16, 0x7f);
    EntropyToMnemonic(vchEntropy, vchPhrase, strError);
    Put("wallet", "phrase", FdpInput().Int(4).Bool(false).Raw(std::string(PhraseText(vchPhrase))).Done());
    Put("wallet", "entropy", FdpInput().Int(4).Bool(true).Int(16).Raw(vchEntropy).Done());
}

// Encodes one frame. nFirst is used as given and holds the final flag and the opcode. Lengths are
// written in 7 or 16 bits only, so the payload must not exceed 65535 bytes.
Bytes WsFrame(unsigned char nFirst, const std::string& strPayload, bool fMasked = false) {
    Bytes v{nFirst};
    const size_t n = strPayload.size();
    const unsigned char chMask = fMasked ? 0x80 : 0;
    if (n < 126) {
        v.push_back(static_cast<unsigned char>(n) | chMask);
    } else {
        // The value 126 says that a 16-bit big-endian length follows: 300 bytes are announced as
        // 126, 0x01, 0x2c.
        v.push_back(126 | chMask);
        v.push_back(static_cast<unsigned char>(n >> 8));
        v.push_back(static_cast<unsigned char>(n));
    }
    // The mask goes after the length and before the payload, and payload byte i is XORed with mask
    // byte i % 4. A fixed mask keeps the seed the same on each run.
    const unsigned char mask[4] = {1, 2, 3, 4};
    if (fMasked) v.insert(v.end(), mask, mask + 4);
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<unsigned char>(strPayload[i] ^ (fMasked ? mask[i % 4] : 0)));
    return v;
}

void Websocket() {
    Put("websocket", "text", WsFrame(0x81, R"(["EOSE","sub"])"));
    // A text frame without the final flag, a continuation, and a final continuation. Joined they
    // read ["NOTICE","hi"], so the message parses only if all three are assembled in order.
    Put("websocket", "fragments", Cat({WsFrame(0x01, "[\"NOTI"), WsFrame(0x00, "CE\","), WsFrame(0x80, "\"hi\"]")}));
    // A ping, a masked text frame and an empty close frame in one input, so control frames are
    // mixed with data.
    Put("websocket", "ping-text", Cat({WsFrame(0x89, "ping"), WsFrame(0x81, "text", true), WsFrame(0x88, "")}));
    Put("websocket", "long", WsFrame(0x81, std::string(300, 'a')));
}

void Nostr() {
    fuzz::UseTempDataDir();
    // BuildSignedEvent is given no key, so the identity has to be in place before the call, and
    // the temporary data directory before the identity.
    EnsureOrvIdentity();
    json event;
    BuildSignedEvent(ORV_NOSTR_KIND_RELAY, NostrTagsForKind(ORV_NOSTR_KIND_RELAY), "relay.example:8434", event);
    // One message per line. After the valid event come a notice, an EVENT that lacks its event
    // object, and the end marker, so a reader has to get past the incomplete message to reach the
    // end.
    const std::string strMessages = json::array({"EVENT", "fuzz", event}).dump() + "\n" +
                                    R"(["NOTICE","hello"])" "\n" R"(["EVENT","fuzz"])" "\n" R"(["EOSE","fuzz"])";
    Put("nostr", "exchange", FdpInput().Int(0).Raw(strMessages).Done());
    Put("nostr", "event", FdpInput().Int(1).Raw(event.dump()).Done());
    Put("nostr", "signed", FdpInput().Int(2).Bool(true).Int(0).Str(R"([["d","x"]])").Raw("content").Done());
    Put("nostr", "resolve", FdpInput().Int(3).Raw(strMessages).Done());
    Put("nostr", "url", FdpInput().Int(4).Raw("wss://relay.example:443/path?x=1").Done());
    Put("nostr", "endpoint", FdpInput().Int(4).Raw("relay-1.example:8434").Done());
}

void Review() {
    UserReview review;
    CKey other;
    unsigned char ab[32] = {};
    // Only the last byte of the scalar is set. It must not be zero, as an all-zero scalar is not a
    // valid secret key; 2 here and 1 below give two different users.
    ab[31] = 2;
    other.SetSecretScalar(ab);
    review.hashReviewedUser = Hash256(other.GetPubKey());
    review.mapValues["stars"] = "5";
    review.mapValues["text"] = "fine";
    CKey reviewer;
    ab[31] = 1;
    reviewer.SetSecretScalar(ab);
    review.vchReviewerPubKey = reviewer.GetPubKey();
    // Signing comes last, once the reviewed user, the values and the reviewer's key are filled in,
    // because the signature is made over the review's hash.
    reviewer.Sign(review.GetHash(), review.vchSig);
    Put("review", "wire", FdpInput().Int(0).Raw(Ser(review)).Done());
    Put("review", "signed", FdpInput().Int(1).Int(0).Int(1).Str("stars").Str("4").Str("text").Str("ok").Done());
    ReviewUser user;
    user.vMarksIn = {0, 5, 9};
    user.vMarksOut = {5};
    user.vReviewedUsers = {uint256()};
    const Bytes vchUser = Ser(user, STREAM_DISK);
    // The two-byte size tells where the serialised user ends. The numbers and flags after it are
    // read from the back and do not touch those bytes.
    Put("review", "user", FdpInput().Int(2).Int(vchUser.size(), 2).Raw(vchUser).Int(7, 2).Bool(false).Int(0, 2).Bool(true).Done());
}

// Each step is a connection number, an operation and its operands: 0 connects, 1 registers a key
// (true) or connects to one (false), 2 sends bytes, 3 hangs up and 4 reads. All of these come from
// the back; only the bytes sent lie at the front.
void Rvrelay() {
    // Connect 0 and 1; 0 registers key 1, 1 connects to it; 1 sends bytes, 0 reads; 1 hangs up.
    FdpInput in;
    in.Int(0).Int(0);
    in.Int(1).Int(0);
    in.Int(0).Int(1).Bool(true).Int(1);
    in.Int(1).Int(1).Bool(false).Int(1);
    // The 5 is the length of the text, which has no ending of its own. It must be changed together
    // with the text.
    in.Int(1).Int(2).Int(5).Raw("hello");
    in.Int(0).Int(4);
    in.Int(1).Int(3).Bool(false);
    in.Int(0).Int(4);
    Put("rvrelay", "pair", in.Done());
    // Connection 2 sends ten bytes in place of a registration, and connection 3 asks for key 2,
    // which nobody registered in this input.
    FdpInput bad;
    bad.Int(2).Int(0);
    bad.Int(2).Int(2).Int(10).Raw("X012345678");
    bad.Int(3).Int(0);
    bad.Int(3).Int(1).Bool(false).Int(2);
    Put("rvrelay", "unknown", bad.Done());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_corpus_gen DIR\n";
        return 2;
    }
    // Set before the generators, which all write below it. The directory itself is created one
    // level deep, so its parent must exist.
    strOutDir = argv[1];
    ::mkdir(strOutDir.c_str(), 0755);
    // Comes before the generators so that whatever uses the data directory, such as the identity
    // for the signed event, works in a temporary one.
    fuzz::UseTempDataDir();
    Serialize();
    Script();
    Echan();
    Overlay();
    Discovery();
    Messages();
    Stratum();
    Wallet();
    Websocket();
    Nostr();
    Review();
    Rvrelay();
    return 0;
}
