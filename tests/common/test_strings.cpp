// The text helpers: each row is one call and its expected result.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/uKitExceptions.h"
#include "common/uKitStrings.h"
#include "support/Raised.h"

namespace {

// run defers the call, so anything the helper raises happens inside the test body rather than
// while the table is being built.
struct Case {
  const char* call;
  std::function<std::string()> run;
  std::string expected;
};

// Test names show the call, not the bytes of the case.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.call;
}

// 255 is the length several helpers stop at. AddBackslash returns k255 unchanged, LeftStr with 300
// cuts to it, and CharStr with 300 gives 255 characters.
const std::string k255(255, 'a');

// Each parameter is one Case, and each row of the table becomes a separate test.
class TextHelpers : public ::testing::TestWithParam<Case> {};

TEST_P(TextHelpers, GiveTheExpectedText) {
  const Case& c = GetParam();
  EXPECT_EQ(c.run(), c.expected) << c.call;
}

// StrToInt's results are turned into text so that they share the one string comparison in the test
// body.
std::string Int(std::int32_t n) {
  return std::to_string(n);
}

// Rows are named by index because the call labels hold spaces and punctuation that test names
// cannot carry. Positions are 1-based: CharAt("-R",2) gives 'R', out of range gives a space.
// TailStr(s,n) drops n-1 characters, so ("550 denied",5) gives "denied". StrToInt takes leading
// blanks, a sign and $hex wrapping at 32 bits, but gives 0 for a trailing blank, a tab, overflow
// or "-2147483648". ZeroPad(-5,4) counts the minus as a digit: "00-5".
INSTANTIATE_TEST_SUITE_P(
    Table, TextHelpers,
    ::testing::Values(
        Case{"AddBackslash plain path", [] { return AddBackslash("C:\\MAIL"); }, "C:\\MAIL\\"},
        Case{"AddBackslash path with separator", [] { return AddBackslash("C:\\MAIL\\"); },
             "C:\\MAIL\\"},
        Case{"AddBackslash mail/", [] { return AddBackslash("mail/"); }, "mail/"},
        Case{"AddBackslash empty", [] { return AddBackslash(""); }, "\\"},
        Case{"AddBackslash 255", [] { return AddBackslash(k255); }, k255},
        Case{"IntToStr 0", [] { return IntToStr(0); }, "0"},
        Case{"IntToStr min", [] { return IntToStr(-2147483647 - 1); }, "-2147483648"},
        Case{"LeftStr 250 ok,3", [] { return LeftStr("250 ok", 3); }, "250"},
        Case{"LeftStr 25,3", [] { return LeftStr("25", 3); }, "25"},
        Case{"LeftStr abc,0", [] { return LeftStr("abc", 0); }, ""},
        Case{"LeftStr abc,-1", [] { return LeftStr("abc", -1); }, ""},
        Case{"LeftStr long,300", [] { return LeftStr(k255 + "bbb", 300); }, k255},
        Case{"TailStr 550 denied,5", [] { return TailStr("550 denied", 5); }, "denied"},
        Case{"TailStr -ERR,6", [] { return TailStr("-ERR", 6); }, ""},
        Case{"TailStr abc,3", [] { return TailStr("abc", 3); }, "c"},
        Case{"TailStr abc,4", [] { return TailStr("abc", 4); }, ""},
        Case{"TailStr abc,0", [] { return TailStr("abc", 0); }, "abc"},
        Case{"TailStr abc,-5", [] { return TailStr("abc", -5); }, "abc"},
        Case{"CharAt -R,2", [] { return std::string(1, CharAt("-R", 2)); }, "R"},
        Case{"CharAt -,2", [] { return std::string(1, CharAt("-", 2)); }, " "},
        Case{"CharAt empty,1", [] { return std::string(1, CharAt("", 1)); }, " "},
        Case{"nthWord 2", [] { return nthWord("+OK 2 320", 2, " "); }, "2"},
        Case{"nthWord 3", [] { return nthWord("+OK 2 320", 3, " "); }, "320"},
        Case{"nthWord runs", [] { return nthWord("+OK  7   9000", 3, " "); }, "9000"},
        Case{"nthWord missing", [] { return nthWord("+OK", 2, " "); }, ""},
        Case{"nthWord lead", [] { return nthWord("  lead", 1, " "); }, "lead"},
        Case{"nthWord x", [] { return nthWord("x", 1, " "); }, "x"},
        Case{"nthWord set", [] { return nthWord("a,b;c", 3, ",;"); }, "c"},
        Case{"nthWord tab", [] { return nthWord("+OK 2\t320", 2, " "); }, "2\t320"},
        Case{"nthWord trailing", [] { return nthWord("a b  ", 3, " "); }, ""},
        Case{"nthWord negative", [] { return nthWord("a b", -1, " "); }, ""},
        Case{"CharStr 300", [] { return CharStr('0', 300); }, std::string(255, '0')},
        Case{"CharStr -1", [] { return CharStr('0', -1); }, ""},
        Case{"StrToInt 320", [] { return Int(StrToInt("320")); }, "320"},
        Case{"StrToInt  -17", [] { return Int(StrToInt("  -17")); }, "-17"},
        Case{"StrToInt +5", [] { return Int(StrToInt("+5")); }, "5"},
        Case{"StrToInt $1F", [] { return Int(StrToInt("$1F")); }, "31"},
        Case{"StrToInt $FFFFFFFF", [] { return Int(StrToInt("$FFFFFFFF")); }, "-1"},
        Case{"StrToInt $100000000", [] { return Int(StrToInt("$100000000")); }, "0"},
        Case{"StrToInt max", [] { return Int(StrToInt("2147483647")); }, "2147483647"},
        Case{"StrToInt trailing blank", [] { return Int(StrToInt("12 ")); }, "0"},
        Case{"StrToInt empty", [] { return Int(StrToInt("")); }, "0"},
        Case{"StrToInt abc", [] { return Int(StrToInt("abc")); }, "0"},
        Case{"StrToInt tab", [] { return Int(StrToInt("\t5")); }, "0"},
        Case{"StrToInt too big", [] { return Int(StrToInt("2147483648")); }, "0"},
        Case{"StrToInt min", [] { return Int(StrToInt("-2147483648")); }, "0"},
        Case{"StrToInt sign only", [] { return Int(StrToInt("-")); }, "0"},
        Case{"ZeroPad -5,4", [] { return ZeroPad(-5, 4); }, "00-5"},
        Case{"ZeroPad 7,0", [] { return ZeroPad(7, 0); }, "7"},
        Case{"ZeroPad4 0", [] { return ZeroPad4(0); }, "0000"},
        Case{"ZeroPad4 37", [] { return ZeroPad4(37); }, "0037"},
        Case{"ZeroPad4 12345", [] { return ZeroPad4(12345); }, "12345"}),
    [](const ::testing::TestParamInfo<Case>& row) { return "row" + std::to_string(row.index); });

// Position zero raises a different class for each helper: ERangeError from CharAt, a plain
// Exception from nthWord.
TEST(TextHelpers, PositionZeroRaisesWithItsClassAndText) {
  EXPECT_EQ(kittest::Raised([] { CharAt("abc", 0); }),
            "ERangeError: Strings do not have a 0th character.");
  EXPECT_EQ(kittest::Raised([] { nthWord("a b", 0, " "); }),
            "Exception: nthWord: 0th word not available");
}

}  // namespace
