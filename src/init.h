// Start-up and shut-down order of the node process: help, options, self-check, the stores, then
// either one one-shot wallet command or node mode until SIGINT/SIGTERM. Runs on the main thread only;
// it installs the stop-signal handler that sets fStopRequested.
#pragma once

// Runs the whole program for this command line and returns the process exit code.
int RunNodeProgram(int argc, char* argv[]);
