// A program for the hold tests: when it runs at all, it leaves its process id
// in the file named by its argument.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        return 2;
    FILE* marker = _wfopen(argv[1], L"wb");
    if (!marker)
        return 1;
    std::fprintf(marker, "%lu\n", GetCurrentProcessId());
    return std::fclose(marker) == 0 ? 0 : 1;
}
