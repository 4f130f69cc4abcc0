#include "import_patch.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

template <typename T>
T* At(HMODULE module, DWORD rva)
{
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + rva);
}

const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int index)
{
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(module);
    auto* nt = At<IMAGE_NT_HEADERS>(module, dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[index];
}

void WriteProtected(void* slot, const void* value, size_t size)
{
    DWORD oldProtect = 0;
    if (!::VirtualProtect(slot, size, PAGE_READWRITE, &oldProtect)) {
        throw std::runtime_error("VirtualProtect failed");
    }
    std::memcpy(slot, value, size);
    ::VirtualProtect(slot, size, oldProtect, &oldProtect);
}

}  // namespace

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, const void* replacement)
    : m_slot(nullptr), m_original(nullptr)
{
    const IMAGE_DATA_DIRECTORY& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (auto* desc = At<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); desc->Name != 0; ++desc) {
        if (_stricmp(At<char>(module, desc->Name), dll) != 0) {
            continue;
        }
        auto* names = At<IMAGE_THUNK_DATA>(module, desc->OriginalFirstThunk);
        auto* slots = At<IMAGE_THUNK_DATA>(module, desc->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            auto* byName = At<IMAGE_IMPORT_BY_NAME>(module, names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                m_slot = reinterpret_cast<void**>(&slots->u1.Function);
                m_original = *m_slot;
                WriteProtected(m_slot, &replacement, sizeof(replacement));
                return;
            }
        }
    }
    throw std::runtime_error(std::string("import not found: ") + dll + "!" + function);
}

ImportPatch::~ImportPatch()
{
    WriteProtected(m_slot, &m_original, sizeof(m_original));
}

ExportPatch::ExportPatch(HMODULE module, const char* function, const void* replacement) : m_slot(nullptr), m_original(0)
{
    const IMAGE_DATA_DIRECTORY& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
    auto* exports = At<IMAGE_EXPORT_DIRECTORY>(module, dir.VirtualAddress);
    auto* names = At<DWORD>(module, exports->AddressOfNames);
    auto* ordinals = At<WORD>(module, exports->AddressOfNameOrdinals);
    auto* functions = At<DWORD>(module, exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (std::strcmp(At<char>(module, names[i]), function) == 0) {
            m_slot = &functions[ordinals[i]];
            m_original = *m_slot;
            // 32-bit address space: the distance wraps, whichever side the fake lies.
            DWORD rva = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(replacement) -
                                           reinterpret_cast<UINT_PTR>(module));
            WriteProtected(m_slot, &rva, sizeof(rva));
            return;
        }
    }
    throw std::runtime_error(std::string("export not found: ") + function);
}

ExportPatch::~ExportPatch()
{
    WriteProtected(m_slot, &m_original, sizeof(m_original));
}

}  // namespace test_support
