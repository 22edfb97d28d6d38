#include "init.h"

#include <cstdio>

int RunNodeProgram(int, char*[]) {
    std::fprintf(stderr, "not built yet\n");
    return 1;
}
