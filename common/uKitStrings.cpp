/*
 * Implements the short-text helpers. Each function first cuts its input to kShortTextMax
 * characters, and positions passed by callers count from 1, so index 1 is s[0]. Results that can
 * grow, such as those of AddBackslash, CharStr and ZeroPad, are cut again to the same bound.
 * FindKeywordLine is the exception: it compares whole lines without cutting them.
 */
#include "common/uKitStrings.h"

#include <algorithm>

#include "common/uKitExceptions.h"

std::string ShortText(std::string_view s) {
  return std::string(s.substr(0, kShortTextMax));
}

std::string AddBackslash(std::string_view path) {
  std::string_view p = path.substr(0, kShortTextMax);
  if (!p.empty() && (p.back() == '\\' || p.back() == '/')) return std::string(p);
  // A 255-character path plus the separator would be 256 characters, so the cut drops the
  // separator again in that case.
  return ShortText(std::string(p) + "\\");
}

std::string IntToStr(std::int32_t n) {
  return std::to_string(n);
}

std::string LeftStr(std::string_view s, std::int32_t count) {
  s = s.substr(0, kShortTextMax);
  if (count <= 0) return {};
  return std::string(s.substr(0, static_cast<std::size_t>(count)));
}

std::string TailStr(std::string_view s, std::int32_t index) {
  s = s.substr(0, kShortTextMax);
  // An index past the end, size+1 included, gives the empty text, while 0 and negatives give the
  // whole text; TailStr("abc", 2) gives "bc".
  if (index > static_cast<std::int32_t>(s.size())) return {};
  if (index <= 1) return std::string(s);
  return std::string(s.substr(static_cast<std::size_t>(index - 1)));
}

char CharAt(std::string_view s, std::int32_t index) {
  if (index <= 0) throw ERangeError("Strings do not have a 0th character.");
  s = s.substr(0, kShortTextMax);
  // Index 3 of "abc" reads s[2]. Past the end, which is counted after the cut, the result is a
  // blank, not an error.
  if (index <= static_cast<std::int32_t>(s.size())) return s[static_cast<std::size_t>(index - 1)];
  return ' ';
}

std::string nthWord(std::string_view s, std::int32_t n, std::string_view delimiters) {
  if (n == 0) throw Exception("nthWord: 0th word not available");
  s = s.substr(0, kShortTextMax);
  auto isDelimiter = [&](char c) { return delimiters.find(c) != std::string_view::npos; };
  std::size_t pos = 0;
  // Each round skips a run of delimiters and then one word, counting n down. A negative n never
  // reaches 0, so it gives the empty text, as does an n past the last word; nthWord("a,,b", 2,
  // ",") gives "b".
  while (pos < s.size()) {
    while (pos < s.size() && isDelimiter(s[pos])) ++pos;
    if (pos >= s.size()) break;
    std::size_t start = pos;
    while (pos < s.size() && !isDelimiter(s[pos])) ++pos;
    if (--n == 0) return std::string(s.substr(start, pos - start));
  }
  return {};
}

std::string CharStr(char ch, std::int32_t count) {
  if (count <= 0) return {};
  return std::string(std::min<std::size_t>(static_cast<std::size_t>(count), kShortTextMax), ch);
}

std::int32_t StrToInt(std::string_view s) {
  s = s.substr(0, kShortTextMax);
  std::size_t pos = 0;
  while (pos < s.size() && s[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  // After "$", hexadecimal digits build up in 64 bits, and anything above 32 bits gives 0. A
  // leading "-" negates in two's complement, so "$FFFFFFFF" and "-$1" both give -1.
  if (pos < s.size() && s[pos] == '$') {
    ++pos;
    if (pos == s.size()) return 0;
    std::uint64_t value = 0;
    for (; pos < s.size(); ++pos) {
      char c = s[pos];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else
        return 0;
      value = value * 16 + static_cast<std::uint64_t>(digit);
      if (value > 0xFFFFFFFFull) return 0;
    }
    auto bits = static_cast<std::uint32_t>(value);
    if (negative) bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
  }
  // Only digits may follow the sign, with no trailing blanks. A value above 2147483647 gives 0,
  // which makes "-2147483648" 0 as well.
  if (pos == s.size()) return 0;
  std::int64_t value = 0;
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > 2147483647) return 0;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::string ZeroPad(std::int32_t n, std::uint8_t width) {
  std::string digits = IntToStr(n);
  if (digits.size() < width)
    digits = CharStr('0', width - static_cast<int>(digits.size())) + digits;
  return ShortText(digits);
}

std::string ZeroPad4(std::int32_t n) {
  return ZeroPad(n, 4);
}

std::string TrimControl(std::string_view s) {
  std::size_t first = 0, last = s.size();
  while (first < last && static_cast<unsigned char>(s[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(s[last - 1]) <= 32) --last;
  return std::string(s.substr(first, last - first));
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool FindKeywordLine(const std::vector<std::string>& lines, std::string_view keyword,
                     std::string* params) {
  const std::string wanted = UpperCase(keyword);
  for (const std::string& line : lines) {
    auto blank = line.find(' ');
    // The word is the text before the first blank, or the whole line when it has none. The first
    // line that matches wins: "AUTH PLAIN LOGIN" with keyword "auth" gives params "PLAIN LOGIN".
    if (UpperCase(std::string_view(line).substr(0, blank)) != wanted) continue;
    if (params) *params = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    return true;
  }
  return false;
}
