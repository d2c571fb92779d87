// zorel.h on its own, compiled as C++.
#include "zorel_alone.c"
