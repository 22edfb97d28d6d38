// Start-up and shut-down order of the node process: options, stores, one-shot commands or node mode.
#pragma once

// Runs the whole program for this command line and returns the process exit code.
int RunNodeProgram(int argc, char* argv[]);
