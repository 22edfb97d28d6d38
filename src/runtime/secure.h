// Byte vectors for secrets (private keys, seeds, entropy, decoded key text): their memory is
// overwritten with zeros before it goes back to the heap, on every reallocation and at destruction.
// They share the wiping allocator of the stream buffers, so a secret moves between a vector and a
// CDataStream without a copy in ordinary memory. No globals, no locks; usable from any thread.
#pragma once

#include <vector>

#include "runtime/serialize.h"

// Any secret byte string. std::vector moves its elements into a fresh block when it grows, so the
// old block passes through the allocator and is wiped as well; clear() and shrinking keep the bytes
// until the block is released, and wipe them then.
using SecureBytes = std::vector<unsigned char, CWipingAllocator<unsigned char>>;

// DER ECPrivateKey bytes of one wallet key. Every copy and every map entry of private key bytes
// uses this type.
using CPrivKey = SecureBytes;
