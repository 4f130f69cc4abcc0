#include "test_app.h"
#include "test_resource.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CString, FormatUsesWideConventions)
{
    struct Case {
        const wchar_t* expected;
        CString actual;
    };
    auto format = [](const wchar_t* fmt, auto... args) {
        CString s;
        s.Format(fmt, args...);
        return s;
    };
    const Case cases[] = {
        {L"180", format(L"%u", 180u)},
        {L"0", format(L"%u", 0u)},
        {L"4294967295", format(L"%u", 4294967295u)},
        {L"-5", format(L"%d", -5)},
        {L"abc/7", format(L"%s/%u", L"abc", 7u)},
        {L"[  42]", format(L"[%4d]", 42)},
        {L"", format(L"")},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.expected, c.actual) << "got " << std::wstring(c.actual.GetString());
}

TEST(CString, FormatGrowsPastAnyFixedBuffer)
{
    const std::wstring longText(5000, L'x');
    CString s;
    s.Format(L"<%s>", longText.c_str());
    EXPECT_EQ(5002, s.GetLength());
    EXPECT_EQ(L'<', s.GetAt(0));
    EXPECT_EQ(L'>', s.GetAt(5001));
}

TEST(CString, LoadStringReadsTheModuleTable)
{
    CString s;
    ASSERT_TRUE(s.LoadString(IDS_TEST_HELLO));
    EXPECT_STREQ(L"Hello from the string table", s);

    CString pattern;
    ASSERT_TRUE(pattern.LoadString(IDS_TEST_FORMAT));
    CString text;
    text.Format(pattern, L"list", 3u);
    EXPECT_STREQ(L"list has 3 rows", text);

    CString missing(L"left over");
    EXPECT_FALSE(missing.LoadString(9999));
    EXPECT_TRUE(missing.IsEmpty());
}

TEST(CString, ComparisonAndConcatenation)
{
    const CString a(L"abc");
    const CString b(L"abd");
    EXPECT_TRUE(a == L"abc");
    EXPECT_TRUE(L"abc" == a);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_LT(a.Compare(L"abd"), 0);

    CString joined = a + L"-" + b;
    EXPECT_STREQ(L"abc-abd", joined);
    joined += L'!';
    joined += CString(L"?");
    EXPECT_STREQ(L"abc-abd!?", joined);
    EXPECT_EQ(9, joined.GetLength());
    EXPECT_STREQ(L"xabc", L"x" + a);

    const wchar_t* raw = joined;
    EXPECT_EQ(joined.GetString(), raw);

    CString empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_STREQ(L"", empty);
    CString fromNull(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(fromNull.IsEmpty());
    CString counted(L"abcdef", 3);
    EXPECT_STREQ(L"abc", counted);
}

}  // namespace
