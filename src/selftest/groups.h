// The four self-check groups RunSelfTest (selftest.h) runs, each inside its throw-away data directory.
// Each adds its checks to the report in order and may throw, which RunSelfTest reports as one failure.
// Main thread only; the wallet groups load a fresh wallet.dat in the directory and change the wallet's
// globals for the rest of the process.
#pragma once

class CCheckReport;

// The key pool of a fresh wallet: filled to 100 stored keys, and drawn from by 8 threads at once.
// Throws std::runtime_error "LoadWallet failed" when the wallet does not load.
void RunWalletKeyPoolChecks(CCheckReport& report);

// The recovery phrase in a fresh wallet: installation, refusal, derivation, the derived pool and the
// recovery audit of test transactions kept only in memory. Throws like RunWalletKeyPoolChecks.
void RunWalletHdChecks(CCheckReport& report);

// Framing of received bytes (ProcessMessages) on peers built in memory for 127.0.0.1, without sockets.
void RunNetMessageChecks(CCheckReport& report);

// The block size rule against the serializer's cap, on test blocks built in memory.
void RunConsensusLimitChecks(CCheckReport& report);
