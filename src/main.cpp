// orvalith-node entry point: hands the command line to the start-up sequence.
#include "init.h"

int main(int argc, char* argv[]) { return RunNodeProgram(argc, argv); }
