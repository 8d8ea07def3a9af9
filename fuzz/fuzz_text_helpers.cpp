// The text helpers on any text: nothing crashes, cut results stay within 255
// characters, and the helpers agree with each other (a left part and the tail
// after it give the whole text, numbers survive their round trip, words hold
// no delimiter, trimming and upper case are stable).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/uKitExceptions.h"
#include "common/uKitStrings.h"
#include "fuzz/FuzzKit.h"

using fuzzkit::Expect;

// The first four bytes give number in host byte order, the fifth a signed index (0xFF reads as -1,
// so the index runs from -128 to 127), and the rest is the text; each check ties a helper to
// another helper or to the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fewer than five bytes leave no room for the number and the index byte.
  if (size < 5) return 0;
  std::int32_t number;
  std::memcpy(&number, data, sizeof number);
  const std::int32_t index = static_cast<std::int8_t>(data[4]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 5, size - 5);
  const std::string shortText = ShortText(text);
  Expect(shortText.size() <= kShortTextMax && text.substr(0, shortText.size()) == shortText,
         "ShortText is the start of the text");

  const std::string left = LeftStr(text, index);
  const std::string tail = TailStr(text, index + 1);
  Expect(left.size() <= kShortTextMax && tail.size() <= kShortTextMax, "cut results");
  if (index >= 0) Expect(left + tail == shortText, "LeftStr(s, n) + TailStr(s, n + 1) == s");

  try {
    char c = CharAt(text, index);
    Expect(index >= 1, "CharAt below 1 raises");
    // Positions count from 1, and past the end of the short text the check expects a space: index
    // 3 on "ab" must give ' '.
    Expect(index > static_cast<std::int32_t>(shortText.size())
               ? c == ' '
               : c == shortText[static_cast<std::size_t>(index - 1)],
           "CharAt");
  } catch (const ERangeError&) {
    Expect(index <= 0, "CharAt from 1 on does not raise");
  }

  const std::string delimiters = " ,\t";
  try {
    std::string word = nthWord(text, index, delimiters);
    Expect(index != 0, "nthWord with 0 raises");
    Expect(word.find_first_of(delimiters) == std::string::npos && word.size() <= kShortTextMax,
           "a word holds no delimiter");
    // Only a positive index's non-empty word is required to stand in the short text.
    if (index > 0 && !word.empty()) {
      Expect(shortText.find(word) != std::string::npos, "a word is part of the text");
    }
  } catch (const Exception&) {
    Expect(index == 0, "nthWord raises only for 0");
  }

  // The magnitude is tested before the sign: the lowest number reads as 0.
  Expect(StrToInt(IntToStr(number)) == (number == INT32_MIN ? 0 : number),
         "StrToInt(IntToStr(n)) == n");
  // Room for "$", eight hex digits and the terminator; a negative number prints as its 32-bit
  // pattern, so -1 gives "$FFFFFFFF", which must read back as -1.
  char hex[16];
  std::snprintf(hex, sizeof hex, "$%X", static_cast<std::uint32_t>(number));
  Expect(StrToInt(hex) == number, "StrToInt of $hex");
  // Any text at all: only a crash counts here, and the value is not checked.
  StrToInt(text);
  // The width is the fifth byte read unsigned, 0 to 255, unlike the signed index taken from the
  // same byte.
  const std::string padded = ZeroPad(number, static_cast<std::uint8_t>(data[4]));
  Expect(padded.size() <= kShortTextMax, "ZeroPad is cut");
  // A result cut at the maximum may have lost digits, so the round trip is tested only below it.
  if (number >= 0 && padded.size() < kShortTextMax) Expect(StrToInt(padded) == number, "ZeroPad");

  const std::string trimmed = TrimControl(text);
  Expect(trimmed.empty() || (static_cast<unsigned char>(trimmed.front()) > 32 &&
                             static_cast<unsigned char>(trimmed.back()) > 32),
         "TrimControl leaves no control at either end");
  Expect(text.find(trimmed) != std::string_view::npos && TrimControl(trimmed) == trimmed,
         "TrimControl");
  const std::string upper = UpperCase(text);
  Expect(upper.size() == text.size() && UpperCase(upper) == upper &&
             upper.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos,
         "UpperCase");
  const std::string path = AddBackslash(text);
  Expect(path.size() <= kShortTextMax, "AddBackslash is cut");
  if (shortText.size() < kShortTextMax) {
    Expect(path.back() == '\\' || path.back() == '/', "AddBackslash ends in a separator");
  }
  // A count of 0 or less must give an empty string.
  Expect(CharStr('x', index).size() == static_cast<std::size_t>(index > 0 ? index : 0), "CharStr");

  // Keyword lines: the text's lines, the keyword its first word.
  std::vector<std::string> lines;
  // The loop runs while start is at most the size, so a text ending in "\n" gets an empty last
  // line and an empty text gets one empty line; lines is never empty, which front() below relies
  // on. "a\nb\n" gives "a", "b", "".
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The keyword runs to the first space, or is the whole first line when it has none; it may be
  // empty.
  const std::string keyword = lines.front().substr(0, lines.front().find(' '));
  std::string params;
  Expect(FindKeywordLine(lines, keyword, &params), "the first line's word is found");
  return 0;
}
