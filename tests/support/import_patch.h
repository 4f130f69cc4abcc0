// Replaces a function that a loaded module imports, by rewriting the module's
// import address table; the original comes back when the patch is destroyed.
// Tests use it to make system calls fail on demand without touching the product.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <memory>
#include <vector>

namespace test_support {

class ImportPatch {
public:
    // Throws std::runtime_error when `module` does not import `function` from `dll`.
    ImportPatch(HMODULE module, const char* dll, const char* function, const void* replacement);
    ~ImportPatch();
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    // The function the table held before, to call through from a fake.
    template <typename F>
    F Original() const
    {
        return reinterpret_cast<F>(m_original);
    }

private:
    void** m_slot;
    void* m_original;
};

// Several functions of one DLL replaced in a module's imports together, for
// a fake that takes more than one call; all come back on destruction.
class ImportPatches {
public:
    struct Fake {
        template <typename F>
        Fake(const char* name, F* replacement) : function(name), replacement(reinterpret_cast<const void*>(replacement))
        {
        }
        const char* function;
        const void* replacement;
    };
    ImportPatches(HMODULE module, const char* dll, std::initializer_list<Fake> fakes)
    {
        for (const Fake& fake : fakes)
            m_patches.emplace_back(new ImportPatch(module, dll, fake.function, fake.replacement));
    }

private:
    std::vector<std::unique_ptr<ImportPatch>> m_patches;
};

// Points an export of a loaded module at `replacement`, so that modules that
// are loaded afterwards bind to it. Restored on destruction.
class ExportPatch {
public:
    ExportPatch(HMODULE module, const char* function, const void* replacement);
    ~ExportPatch();
    ExportPatch(const ExportPatch&) = delete;
    ExportPatch& operator=(const ExportPatch&) = delete;

private:
    DWORD* m_slot;
    DWORD m_original;
};

}  // namespace test_support
