// ambrelix-io.h on its own, compiled as C++.
#include "ambrelix_io_alone.c"
