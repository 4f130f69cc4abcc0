// The virtual-table slot that a pointer to a member function names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace afx_test {

// With GCC's C++ ABI a pointer to a virtual member holds 1 + the slot's byte
// offset in the table; the destructor takes two slots (complete, deleting).
// -1 for a member that is not virtual.
template <class Pmf>
int SlotOf(Pmf pmf)
{
    struct Raw {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    static_assert(sizeof(Pmf) == sizeof(Raw), "two-word member pointers");
    std::memcpy(&raw, &pmf, sizeof raw);
    return (raw.ptr & 1) ? static_cast<int>((raw.ptr - 1) / sizeof(void*)) : -1;
}

}  // namespace afx_test
