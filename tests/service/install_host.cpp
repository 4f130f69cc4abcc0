// Calls Install from wherever it was put, with ostrel.dll beside it, as any
// program that loads the library would: the exit code is Install's result.
#include "ostrel.h"

int main()
{
    return static_cast<int>(Install());
}
