#include "runtime/sync.h"
