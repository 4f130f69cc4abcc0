// Reads dialog 1008 back from this program's resources, as the system will.
#include "greylist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A class or menu slot: none, an ordinal or a name.
struct NameOrOrdinal {
    // Zero means no ordinal. With an empty name as well, the slot is empty, which is what the menu
    // and window class checks compare against.
    WORD ordinal = 0;
    std::wstring name;
    bool operator==(const NameOrOrdinal& o) const { return ordinal == o.ordinal && name == o.name; }
};

// One expected control, with its fields in the order in which the template stores them, so the
// loop can compare as it reads. A row with a non-zero extraCount would also need code to step over
// that many bytes.
struct Item {
    DWORD helpId, exStyle, style;
    short x, y, cx, cy;
    DWORD id;
    NameOrOrdinal windowClass;
    std::wstring title;
    WORD extraCount;
};

// A cursor over the resource bytes. A read that does not fit returns zero and leaves the cursor
// where it was, so the test can read straight through and ask ok() once near the end.
class Reader {
public:
    Reader(const BYTE* data, DWORD size) : m_base(data), m_p(data), m_end(data + size) {}
    WORD Word() { return Take<WORD>(); }
    DWORD Dword() { return Take<DWORD>(); }
    short Short() { return Take<short>(); }
    BYTE Byte() { return Take<BYTE>(); }
    std::wstring String()
    {
        std::wstring s;
        // A failed read also gives 0, so a string without a terminator stops at the end of the
        // data.
        for (WORD c = Word(); c != 0 && ok(); c = Word())
            s += static_cast<wchar_t>(c);
        return s;
    }
    NameOrOrdinal Slot()
    {
        NameOrOrdinal slot;
        const WORD first = Word();
        // 0xFFFF announces an ordinal in the next word, and 0 is an empty slot of a single word.
        // Otherwise this word is already the first character: 0xFFFF, 0x0080 gives ordinal 0x0080,
        // while 'O', 'K', 0 gives the name "OK".
        if (first == 0xFFFF) {
            slot.ordinal = Word();
        } else if (first != 0) {
            slot.name += static_cast<wchar_t>(first);
            slot.name += String();
        }
        return slot;
    }
    void AlignDword()
    {
        // Alignment counts from the start of the template, not from the memory address. The step
        // may pass m_end by up to three bytes, which AtEnd accepts through its >=.
        while ((m_p - m_base) % 4 != 0)
            ++m_p;
    }
    bool ok() const { return m_ok; }
    bool AtEnd() const { return m_p >= m_end; }

private:
    template <class T>
    T Take()
    {
        T value{};
        if (m_p + sizeof(T) > m_end) {
            m_ok = false;
            return value;
        }
        // Copying bytes makes no demand on the alignment of m_p.
        memcpy(&value, m_p, sizeof(T));
        m_p += sizeof(T);
        return value;
    }
    const BYTE* m_base;
    const BYTE* m_p;
    const BYTE* m_end;
    // Goes false at the first read that does not fit and stays so, even if a smaller read succeeds
    // later.
    bool m_ok = true;
};

NameOrOrdinal Ordinal(WORD ordinal)
{
    NameOrOrdinal slot;
    slot.ordinal = ordinal;
    return slot;
}

NameOrOrdinal Named(const wchar_t* name)
{
    NameOrOrdinal slot;
    slot.name = name;
    return slot;
}

TEST(GreyListTemplate, Dialog1008MatchesFieldByField)
{
    HRSRC found = ::FindResourceExW(nullptr, MAKEINTRESOURCEW(5) /* RT_DIALOG */, MAKEINTRESOURCEW(1008),
                                    MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    ASSERT_NE(nullptr, found) << "no English (US) dialog 1008 in the program";
    HGLOBAL loaded = ::LoadResource(nullptr, found);
    ASSERT_NE(nullptr, loaded);
    const BYTE* data = static_cast<const BYTE*>(::LockResource(loaded));
    Reader r(data, ::SizeofResource(nullptr, found));

    // DLGTEMPLATEEX header.
    EXPECT_EQ(1, r.Word()) << "dlgVer";
    EXPECT_EQ(0xFFFF, r.Word()) << "signature";
    EXPECT_EQ(0u, r.Dword()) << "helpID";
    EXPECT_EQ(0u, r.Dword()) << "exStyle";
    const DWORD style = r.Dword();
    EXPECT_EQ(static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS), style);
    EXPECT_EQ(0u, style & WS_VISIBLE);
    const WORD itemCount = r.Word();
    EXPECT_EQ(6, itemCount);
    EXPECT_EQ(0, r.Short()) << "x";
    EXPECT_EQ(0, r.Short()) << "y";
    EXPECT_EQ(318, r.Short()) << "cx";
    EXPECT_EQ(178, r.Short()) << "cy";
    EXPECT_TRUE(r.Slot() == NameOrOrdinal{}) << "menu";
    EXPECT_TRUE(r.Slot() == NameOrOrdinal{}) << "window class";
    EXPECT_EQ(L"Greylisted process", r.String());
    // The font fields exist only because the style has DS_SETFONT; without it the items would
    // start here.
    EXPECT_EQ(8, r.Word()) << "point size";
    EXPECT_EQ(400, r.Word()) << "weight";
    EXPECT_EQ(0, r.Byte()) << "italic";
    EXPECT_EQ(DEFAULT_CHARSET, r.Byte()) << "character set";
    EXPECT_EQ(L"MS Shell Dlg", r.String());

    const DWORD child = WS_CHILD | WS_VISIBLE;
    const DWORD text = child | WS_GROUP | SS_LEFT;
    // Rows follow the template's item order. 0x0080 is the system's button class and 0x0082 its
    // static class; the list view has no ordinal and goes by name.
    const Item expected[] = {
        {0, 0, child | WS_TABSTOP | BS_DEFPUSHBUTTON, 131, 157, 49, 14, IDOK, Ordinal(0x0080), L"OK", 0},
        {0, 0, text, 7, 7, 210, 12, 0xFFFFFFFF, Ordinal(0x0082), L"All checked processes will be stopped in", 0},
        {0, 0, text, 233, 7, 31, 12, 0xFFFFFFFF, Ordinal(0x0082), L"seconds.", 0},
        {0, WS_EX_RIGHT, text, 219, 7, 11, 12, IDC_SECONDS_LEFT, Ordinal(0x0082), L"180", 0},
        {0, 0, child | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_ALIGNLEFT, 7, 19, 304, 113, IDC_PROCESS_LIST,
         Named(L"SysListView32"), L"", 0},
        {0, 0, child | WS_TABSTOP | BS_PUSHBUTTON, 261, 136, 50, 14, IDC_UNCHECK_ALL, Ordinal(0x0080), L"Uncheck All",
         0},
    };
    // Fatal, unlike the earlier check of the count: with fewer items than rows the loop would read
    // beyond the last one.
    ASSERT_EQ(std::size(expected), itemCount);
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("item " + std::to_string(i + 1));
        const Item& e = expected[i];
        // Items start on 4-byte boundaries. The header ends at offset 100 and needs no padding,
        // but the fourth item ends at 334, so the fifth starts at 336.
        r.AlignDword();
        EXPECT_EQ(e.helpId, r.Dword()) << "helpID";
        EXPECT_EQ(e.exStyle, r.Dword()) << "exStyle";
        EXPECT_EQ(e.style, r.Dword()) << "style";
        EXPECT_EQ(e.x, r.Short()) << "x";
        EXPECT_EQ(e.y, r.Short()) << "y";
        EXPECT_EQ(e.cx, r.Short()) << "cx";
        EXPECT_EQ(e.cy, r.Short()) << "cy";
        EXPECT_EQ(e.id, r.Dword()) << "id";
        const NameOrOrdinal cls = r.Slot();
        EXPECT_EQ(e.windowClass.ordinal, cls.ordinal) << "class ordinal";
        // windres stores class names in upper case; the system compares
        // them without regard to case.
        EXPECT_EQ(0, _wcsicmp(e.windowClass.name.c_str(), cls.name.c_str()))
            << "class name " << std::string(cls.name.begin(), cls.name.end());
        const NameOrOrdinal title = r.Slot();
        EXPECT_EQ(0, title.ordinal);
        EXPECT_EQ(e.title, title.name) << "text";
        EXPECT_EQ(e.extraCount, r.Word()) << "creation data";
    }
    // Needed because a failed read returns 0, which many of the expected fields hold anyway.
    EXPECT_TRUE(r.ok()) << "the template ended early";
    // The last item ends at offset 446, so a resource of 446 bytes passes, and so does one padded
    // to 448.
    r.AlignDword();
    EXPECT_TRUE(r.AtEnd()) << "bytes after the last item";
}

}  // namespace
