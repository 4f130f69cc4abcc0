// How a path is shown, called directly: the marks for hidden characters, and
// the fitting of a path into the width of its column.
#include "path_text.h"

#include "unique_any.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::wstring Visible(const std::wstring& text)
{
    const CString shown = VisibleText(text.c_str(), static_cast<int>(text.size()));
    return std::wstring(shown.GetString(), static_cast<size_t>(shown.GetLength()));
}

bool HasLoneSurrogate(const std::wstring& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return true;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

struct VisibleCase {
    const char* name;
    std::wstring text;
    std::wstring shown;
};

void PrintTo(const VisibleCase& c, std::ostream* os)
{
    *os << c.name;
}

class VisibleTextCase : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleTextCase, ShowsHiddenCharactersAsMarks)
{
    EXPECT_EQ(GetParam().shown, Visible(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    PathText, VisibleTextCase,
    ::testing::Values(
        // The names the prompt tests give the console and the dialog.
        VisibleCase{"RightToLeftOverride", L"C:\\Users\\op\\Downloads\\invoice_2024\u202Eexe.pdf",
                    L"C:\\Users\\op\\Downloads\\invoice_2024<U+202E>exe.pdf"},
        VisibleCase{"ZeroWidthSpace", L"C:\\x\u200B.exe", L"C:\\x<U+200B>.exe"},
        VisibleCase{"ZeroWidthAndIsolate", L"C:\\x\u200B\u2066.exe", L"C:\\x<U+200B><U+2066>.exe"},
        VisibleCase{"MarksBomAndATag", L"C:\\y\u200F\uFEFF\U000E0041.exe", L"C:\\y<U+200F><U+FEFF><U+E0041>.exe"},
        VisibleCase{"Plain", L"C:\\windows\\notepad.exe", L"C:\\windows\\notepad.exe"}, VisibleCase{"Empty", L"", L""},
        // Surrogate pairs: a visible one stays as it is, a hidden one is one
        // mark for its code point, a lone half is a mark of its own.
        VisibleCase{"VisibleSurrogatePair", L"C:\\\U0001F600\\\U00010348.exe", L"C:\\\U0001F600\\\U00010348.exe"},
        VisibleCase{"HiddenSurrogatePair", L"C:\\a\U0001D173b.exe", L"C:\\a<U+1D173>b.exe"},
        VisibleCase{"LastHiddenPlaneCharacter", L"a\U000E0FFF", L"a<U+E0FFF>"},
        VisibleCase{"LoneHighSurrogate", std::wstring(L"a") + L'\xD83D' + L"b", L"a<U+D83D>b"},
        VisibleCase{"LoneLowSurrogate", std::wstring(L"a") + L'\xDE00' + L"b", L"a<U+DE00>b"},
        VisibleCase{"HighSurrogateAtTheEnd", std::wstring(L"a") + L'\xD83D', L"a<U+D83D>"},
        VisibleCase{"TwoHighSurrogates", std::wstring(L"\xD83D\xD83D") + L'\xDE00', L"<U+D83D>\U0001F600"},
        // Combining marks are drawn on the letter before them; the combining
        // grapheme joiner draws nothing.
        VisibleCase{"CombiningMarks", L"C:\\cafe\u0301\\n\u0303o.exe", L"C:\\cafe\u0301\\n\u0303o.exe"},
        VisibleCase{"CombiningGraphemeJoiner", L"C:\\a\u034Fb.exe", L"C:\\a<U+034F>b.exe"},
        // A name of nothing but invisible characters.
        VisibleCase{"AllInvisibleName", L"C:\\tools\\\u200B\u200C\u200D\u2060",
                    L"C:\\tools\\<U+200B><U+200C><U+200D><U+2060>"},
        VisibleCase{"AllInvisibleText", L"\u202E\u2066\uFEFF\u00AD", L"<U+202E><U+2066><U+FEFF><U+00AD>"},
        // Controls, C0 and C1, and DEL.
        VisibleCase{"Controls",
                    L"a\tb\x7F\x85\x9F"
                    L"c",
                    L"a<U+0009>b<U+007F><U+0085><U+009F>c"},
        VisibleCase{"EmbeddedNul", std::wstring(L"a\0b", 3), L"a<U+0000>b"},
        // The edges of the hidden ranges.
        VisibleCase{"RangeEdges", L"\x1F\x20\u200A\u200B\u200F\u2010\u2027\u2028\u202E\u202F",
                    L"<U+001F> \u200A<U+200B><U+200F>\u2010\u2027<U+2028><U+202E>\u202F"}),
    [](const ::testing::TestParamInfo<VisibleCase>& info) { return std::string(info.param.name); });

struct WithinCase {
    const char* name;
    std::wstring text;
    int maxLength;
    std::wstring shown;
};

void PrintTo(const WithinCase& c, std::ostream* os)
{
    *os << c.name;
}

class VisibleTextWithinCase : public ::testing::TestWithParam<WithinCase> {};

// A tip's buffer has a size: what does not fit ends in an ellipsis after
// whole marks and whole pairs only.
TEST_P(VisibleTextWithinCase, CutsOnlyBetweenWholeMarks)
{
    const WithinCase& c = GetParam();
    const CString shown = VisibleTextWithin(c.text.c_str(), static_cast<int>(c.text.size()), c.maxLength);
    const std::wstring got(shown.GetString(), static_cast<size_t>(shown.GetLength()));
    EXPECT_EQ(c.shown, got);
    EXPECT_LE(got.size(), static_cast<size_t>(std::max(c.maxLength, 0)));
    EXPECT_FALSE(HasLoneSurrogate(got));
}

INSTANTIATE_TEST_SUITE_P(PathText, VisibleTextWithinCase,
                         ::testing::Values(WithinCase{"FitsExactly", L"a\u202Eb", 10, L"a<U+202E>b"},
                                           WithinCase{"PlainCut", L"abcdef", 4, L"abc\u2026"},
                                           WithinCase{"MarkNotSplit", L"ab\u202Ecd", 8, L"ab\u2026"},
                                           WithinCase{"MarkKeptWhole", L"ab\u202Ecd", 11, L"ab<U+202E>\u2026"},
                                           WithinCase{"PairNotSplit", L"a\U0001F600b", 3, L"a\u2026"},
                                           WithinCase{"PairKept", L"a\U0001F600bc", 4, L"a\U0001F600\u2026"},
                                           WithinCase{"OnlyTheEllipsis", L"\u202E", 1, L"\u2026"},
                                           WithinCase{"NoRoom", L"abc", 0, L""}),
                         [](const ::testing::TestParamInfo<WithinCase>& info) { return std::string(info.param.name); });

// The screen's DC with the dialog font, as the list measures its cells.
class FitPathTest : public ::testing::Test {
protected:
    FitPathTest() : m_dc(nullptr), m_font(m_dc.get(), ::GetStockObject(DEFAULT_GUI_FONT)) {}

    HDC dc() const { return m_dc.get(); }
    int Width(const std::wstring& text) const { return TextWidth(dc(), CString(text.c_str())); }
    std::wstring Fit(const std::wstring& path, int width) const
    {
        const CString fitted = FitPath(dc(), CString(path.c_str(), static_cast<int>(path.size())), width);
        return std::wstring(fitted.GetString(), static_cast<size_t>(fitted.GetLength()));
    }

private:
    handles::WindowDC m_dc;
    handles::SelectedObject m_font;
};

struct FitCase {
    const char* name;
    std::wstring path;
    // What it comes to in exactly this one's width.
    std::wstring shown;
};

void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.name;
}

class FitPathCase : public FitPathTest, public ::testing::WithParamInterface<FitCase> {};

const wchar_t kEllipsis[] = L"\u2026";

TEST_P(FitPathCase, KeepsAllThatFitsOfTheStartAndTheName)
{
    const FitCase& c = GetParam();
    ASSERT_NE(nullptr, dc());
    const int width = Width(c.shown);
    ASSERT_GT(width, 0);
    EXPECT_EQ(c.shown, Fit(c.path, width));
    // A pixel less and it must give something up.
    const std::wstring narrower = Fit(c.path, width - 1);
    EXPECT_NE(c.shown, narrower);
    EXPECT_LE(Width(narrower), width - 1) << "narrower: " << narrower.size() << " characters";
}

INSTANTIATE_TEST_SUITE_P(
    PathText, FitPathCase,
    ::testing::Values(
        FitCase{"WholeWhenItFits", L"C:\\windows\\notepad.exe", L"C:\\windows\\notepad.exe"},
        FitCase{"WholeWithItsMarks", L"C:\\x\u200B\u2066.exe", L"C:\\x<U+200B><U+2066>.exe"},
        FitCase{"RightToLeftOverrideElided", L"C:\\Users\\op\\Downloads\\invoice_2024\u202Eexe.pdf",
                std::wstring(L"C:\\Users") + kEllipsis + L"\\invoice_2024<U+202E>exe.pdf"},
        FitCase{"LongFolderElided",
                L"C:\\Users\\op\\Downloads\\a rather long folder name\\another one\\invoice_2024\u202Eexe.pdf",
                std::wstring(L"C:\\Users\\op\\Downloads\\a rather") + kEllipsis + L"\\invoice_2024<U+202E>exe.pdf"},
        FitCase{"StartMarksKept", L"C:\\a\u200Bb\\c\\d\\e\\f\\name.exe",
                std::wstring(L"C:\\a<U+200B>b") + kEllipsis + L"\\name.exe"},
        FitCase{"AllInvisibleNameKeptWhole", L"C:\\Program Files\\Vendor\\\u200B\u200C\u200D",
                std::wstring(L"C:\\Pro") + kEllipsis + L"\\<U+200B><U+200C><U+200D>"},
        FitCase{"SurrogatePairsInTheStartStayWhole", L"C:\\\U0001F600\U0001F600\U0001F600\U0001F600\\name.exe",
                std::wstring(L"C:\\\U0001F600\U0001F600") + kEllipsis + L"\\name.exe"},
        FitCase{"CombiningMarksInTheStart", L"C:\\cafe\u0301s\\more\\name.exe",
                std::wstring(L"C:\\cafe\u0301") + kEllipsis + L"\\name.exe"},
        // Not even the name fits: its end, where the extension is.
        FitCase{"NameTooLongKeepsItsEnd", L"C:\\dir\\a very very long name of a program.exe",
                std::wstring(kEllipsis) + L"program.exe"},
        FitCase{"NoFolderKeepsItsEnd", L"a very very long name of a program.exe",
                std::wstring(kEllipsis) + L"program.exe"},
        FitCase{"NameTooLongKeepsItsMarks", L"C:\\d\\invoice_2024\u202Eexe.pdf",
                std::wstring(kEllipsis) + L"<U+202E>exe.pdf"},
        FitCase{"SurrogatePairAtTheEndOfTheName", L"C:\\d\\long name \U0001F600\U0001F600.exe",
                std::wstring(kEllipsis) + L"\U0001F600\U0001F600.exe"}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// Every width from nothing to the whole path, against the best of every cut
// at a character boundary: the most of the start in front of the whole name,
// else the most of the end. What is shown fits once the ellipsis itself does,
// and never splits a surrogate pair.
TEST_F(FitPathTest, EveryWidthShowsTheMostThatFits)
{
    ASSERT_NE(nullptr, dc());
    const std::wstring paths[] = {
        L"C:\\\U0001F600\U0001F600\U0001F600\\\U0001F600\U0001F600.exe",
        L"C:\\a\U0001D173\U0001D173b\\c\u0301\u0301d\\\u200B\u200C\U000E0041",
        std::wstring(L"C:\\x") + L'\xD83D' + L"\\y" + L'\xDE00' + L".exe",
        L"C:\\Users\\op\\Downloads\\invoice_2024\u202Eexe.pdf",
        L"C:\\a\U0001F600b\U0001F600cd\U0001F600\U0001F600efg\U0001F600h\\i\U0001F600j\U0001F600\\name.exe",
    };
    for (const std::wstring& path : paths) {
        const std::wstring whole = Visible(path);
        const size_t nameStart = path.rfind(L'\\');
        const std::wstring name = Visible(path.substr(nameStart));
        auto boundary = [&](size_t at) {
            return at == 0 || at == path.size() || path[at] < 0xDC00 || path[at] > 0xDFFF;
        };
        for (int width = 0; width <= Width(whole) + 1; ++width) {
            SCOPED_TRACE(width);
            std::wstring best;
            if (Width(whole) <= width) {
                best = whole;
            } else if (Width(kEllipsis + name) <= width) {
                for (size_t at = 0; at <= nameStart; ++at) {
                    const std::wstring cut = Visible(path.substr(0, at)) + kEllipsis + name;
                    if (boundary(at) && Width(cut) <= width)
                        best = cut;
                }
            } else {
                best = kEllipsis;
                for (size_t from = path.size(); from-- > 0;) {
                    const std::wstring cut = kEllipsis + Visible(path.substr(from));
                    if (boundary(from) && Width(cut) <= width)
                        best = cut;
                }
            }
            const std::wstring shown = Fit(path, width);
            EXPECT_EQ(best, shown);
            EXPECT_FALSE(HasLoneSurrogate(shown));
            if (width >= Width(kEllipsis)) {
                EXPECT_LE(Width(shown), width);
            }
        }
    }
}

TEST_F(FitPathTest, NoRoomLeavesTheEllipsis)
{
    ASSERT_NE(nullptr, dc());
    EXPECT_EQ(kEllipsis, Fit(L"C:\\windows\\notepad.exe", 0));
    EXPECT_EQ(kEllipsis, Fit(L"C:\\windows\\notepad.exe", -5));
    EXPECT_EQ(L"", Fit(L"", 0)) << "nothing to show fits in nothing";
}

}  // namespace
