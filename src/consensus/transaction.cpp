/*
 * Gives transactions their log text, hash, lock-time finality, replacement order, output total and
 * minimum fee, and checks one without looking at the chain. The text forms nest: a transaction
 * prints its header, then calls the text form of each input and output, and an input calls that of
 * its outpoint. CheckTransaction and GetValueOut apply the same range rules to outputs, but the
 * first logs and returns false while the second throws. Nothing here changes the transaction or
 * keeps a result, so each call hashes, measures or sums again.
 */
#include "consensus/transaction.h"

#include <set>
#include <stdexcept>

#include "consensus/limits.h"
#include "runtime/hash.h"
#include "runtime/util.h"

std::string COutPoint::ToString() const {
    // %d on purpose: the null outpoint of a coinbase prints its index as -1.
    return StrFormat("COutPoint(%s, %d)", ShortHex(hash, 6).c_str(), static_cast<int>(n));
}

std::string CTxIn::ToString() const {
    std::string str = "CTxIn(" + prevout.ToString();
    if (prevout.IsNull()) {
        str += ", coinbase " + scriptSig.ToHexString();
    } else {
        str += ", scriptSig=" + ScriptToText(scriptSig).substr(0, 24);
    }
    if (nSequence != 0xFFFFFFFF) str += StrFormat(", nSequence=%u", nSequence);
    str += ")";
    return str;
}

std::string CTxOut::ToString() const {
    return StrFormat(
        "CTxOut(nValue=%lld.%08lld, scriptPubKey=%s)", static_cast<long long>(nValue / UNITS_PER_COIN),
        static_cast<long long>(nValue % UNITS_PER_COIN), ScriptToText(scriptPubKey).substr(0, 24).c_str());
}

uint256 CTransaction::GetHash() const {
    return HashOfSerialization(*this);
}

bool CTransaction::IsLockTimeFinal(int nBestHeight) const {
    if (nLockTime == 0) return true;
    // Strictly below: a lock time of 100 is not yet final at nBestHeight 100 and becomes final at
    // 101. Until then the inputs decide, and a single non-final one is enough to hold the
    // transaction back.
    if (static_cast<int32_t>(nLockTime) < nBestHeight) return true;
    for (const CTxIn& txin : vin) {
        if (!txin.IsFinal()) return false;
    }
    return true;
}

bool CTransaction::IsNewerVersionOf(const CTransaction& old) const {
    if (vin.size() != old.vin.size()) return false;
    for (size_t i = 0; i < vin.size(); ++i) {
        if (!(vin[i].prevout == old.vin[i].prevout)) return false;
    }

    // Tracks the lowest differing nSequence seen so far and whose it is. With old {5, 9} and this
    // {7, 8}, the first input sets nLowest to 7, then to 5 with fNewer true; the second changes
    // nothing, so the result is true. The <= against the < below settles ties for old: with old
    // {5, 9} and this {9, 5} the result is false.
    bool fNewer = false;
    uint32_t nLowest = 0xFFFFFFFF;
    for (size_t i = 0; i < vin.size(); ++i) {
        if (vin[i].nSequence == old.vin[i].nSequence) continue;
        if (vin[i].nSequence <= nLowest) {
            fNewer = false;
            nLowest = vin[i].nSequence;
        }
        if (old.vin[i].nSequence < nLowest) {
            fNewer = true;
            nLowest = old.vin[i].nSequence;
        }
    }
    return fNewer;
}

int64_t CTransaction::GetValueOut() const {
    int64_t nValueOut = 0;
    for (const CTxOut& txout : vout) {
        if (txout.nValue < 0) throw std::runtime_error("CTransaction::GetValueOut() : negative value");
        if (txout.nValue > MAX_AMOUNT)
            throw std::runtime_error("CTransaction::GetValueOut() : value too high");
        // Both terms are at most MAX_AMOUNT here, so the sum cannot overflow.
        nValueOut += txout.nValue;
        if (nValueOut > MAX_AMOUNT)
            throw std::runtime_error("CTransaction::GetValueOut() : total out of range");
    }
    return nValueOut;
}

int64_t CTransaction::MinimumFee(bool fDiscount) const {
    const size_t nBytes = SerializedLength(*this, STREAM_NET);
    if (fDiscount && nBytes < 10000) return 0;
    // Integer division makes 999 bytes cost 1 cent, 1,000 bytes 2 cents and 2,500 bytes 3 cents.
    // The discount ends abruptly: 9,999 bytes are free, 10,000 bytes cost 11 cents.
    return (1 + static_cast<int64_t>(nBytes / 1000)) * UNITS_PER_CENT;
}

std::string CTransaction::ToString() const {
    std::string str = StrFormat("CTransaction(hash=%s, ver=%d, vin.size=%d, vout.size=%d, nLockTime=%u)\n",
                                ShortHex(GetHash(), 6).c_str(), nVersion, static_cast<int>(vin.size()),
                                static_cast<int>(vout.size()), nLockTime);
    for (const CTxIn& txin : vin) str += "    " + txin.ToString() + "\n";
    for (const CTxOut& txout : vout) str += "    " + txout.ToString() + "\n";
    return str;
}

bool CheckTransaction(const CTransaction& tx) {
    if (tx.vin.empty() || tx.vout.empty())
        return LOG_ERROR_RATE_LIMITED("CTransaction::CheckTransaction() : vin or vout empty");

    int64_t nValueOut = 0;
    for (const CTxOut& txout : tx.vout) {
        if (txout.nValue < 0)
            return LOG_ERROR_RATE_LIMITED("CTransaction::CheckTransaction() : txout.nValue negative");
        if (txout.nValue > MAX_AMOUNT)
            return LOG_ERROR_RATE_LIMITED("CTransaction::CheckTransaction() : txout.nValue too high");
        nValueOut += txout.nValue;
        if (nValueOut > MAX_AMOUNT)
            return LOG_ERROR_RATE_LIMITED("CTransaction::CheckTransaction() : txout total out of range");
    }

    // A null prevout beside other inputs does not make a coinbase, so such a transaction takes the
    // else branch and is refused there.
    if (tx.IsCoinbaseTx()) {
        const size_t nSize = tx.vin[0].scriptSig.size();
        if (nSize < COINBASE_SCRIPT_MIN_SIZE || nSize > COINBASE_SCRIPT_MAX_SIZE) {
            return LOG_ERROR_RATE_LIMITED("CTransaction::CheckTransaction() : coinbase script size");
        }
    } else {
        for (const CTxIn& txin : tx.vin) {
            if (txin.prevout.IsNull())
                return LOG_ERROR_RATE_LIMITED("CTransaction::CheckTransaction() : prevout is null");
        }
    }

    std::set<COutPoint> setOutPoints;
    for (const CTxIn& txin : tx.vin) {
        // insert reports false in second when the outpoint is already in the set. Hash and index
        // both count, so outputs 0 and 1 of one transaction may be spent together.
        if (!setOutPoints.insert(txin.prevout).second) {
            return LOG_ERROR_RATE_LIMITED("CTransaction::CheckTransaction() : duplicate inputs");
        }
    }
    return true;
}
