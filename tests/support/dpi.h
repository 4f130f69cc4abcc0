// The DPI that programs started from now on take (Wine reads it once, when
// a process starts); 96 again when it goes.
#pragma once

#include <windows.h>

namespace test_support {

class Dpi {
public:
    explicit Dpi(DWORD dpi) { SetAll(dpi); }
    ~Dpi() { SetAll(96); }
    Dpi(const Dpi&) = delete;
    Dpi& operator=(const Dpi&) = delete;

private:
    static void SetAll(DWORD dpi)
    {
        Set(HKEY_CURRENT_USER, L"Control Panel\\Desktop", dpi);
        Set(HKEY_CURRENT_CONFIG, L"Software\\Fonts", dpi);
    }
    static void Set(HKEY root, const wchar_t* path, DWORD dpi)
    {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        ::RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof(dpi));
        ::RegCloseKey(key);
    }
};

}  // namespace test_support
