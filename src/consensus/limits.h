// The consensus constants every node must agree on: block size and signature-operation caps, the
// subsidy schedule, coinbase maturity, the coinbase script bounds, the future-time allowance and the
// limits of one script run. Compile-time values only; no globals, no locks. The amount units live in
// runtime/util.h and the proof-of-work limit and retarget constants in consensus/chainparams.h and
// consensus/difficulty.h.
#pragma once

#include <cstdint>

#include "runtime/util.h"

// A coinbase output may be spent only once it is this many blocks deep.
constexpr int MATURITY_DEPTH = 100;

// Bytes of a serialized block (header, count prefix and every transaction); also the cap on the number
// of transactions in it.
constexpr unsigned int BLOCK_SIZE_CAP = 1000000;

// Signature operations (as CountSigOps counts them) summed over every script of a block.
constexpr unsigned int BLOCK_SIGOP_CAP = 20000;

// Subsidy of a block before the first halving, and the number of blocks between halvings.
constexpr int64_t BLOCK_SUBSIDY = 50 * UNITS_PER_COIN;
constexpr int SUBSIDY_HALVING_INTERVAL = 210000;

// Bounds on the length of a coinbase transaction's scriptSig, in bytes.
constexpr unsigned int COINBASE_SCRIPT_MIN_SIZE = 2;
constexpr unsigned int COINBASE_SCRIPT_MAX_SIZE = 100;

// A block's nTime may lie at most this many seconds beyond the network-adjusted time.
constexpr int64_t BLOCK_FUTURE_ALLOWANCE = 7200;

// Limits of one script run: bytes of one pushed value, counted operations (opcodes above the push of
// 16, executed or not) and items on the main and alternate stacks together.
constexpr unsigned int SCRIPT_PUSH_CAP = 520;
constexpr int SCRIPT_OP_CAP = 201;
constexpr unsigned int SCRIPT_STACK_CAP = 1000;

// What one OP_CHECKMULTISIG or OP_CHECKMULTISIGVERIFY adds to a script's signature-operation count,
// whatever its key count.
constexpr unsigned int MULTISIG_SIGOP_WEIGHT = 20;
