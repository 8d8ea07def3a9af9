// Text helpers on short texts: at most 255 eight-bit characters, indexed from 1.
// Every argument is taken as a short text and every result is cut to 255
// characters. Data that must not be cut never goes through these helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kShortTextMax = 255;

// The first 255 characters of s.
std::string ShortText(std::string_view s);

// path with a trailing directory separator: "\" is added unless path already
// ends in "\" or "/".
std::string AddBackslash(std::string_view path);
std::string IntToStr(std::int32_t n);
// The first count characters of s.
std::string LeftStr(std::string_view s, std::int32_t count);
// s from position index to its end.
std::string TailStr(std::string_view s, std::int32_t index);
// The character at index; a blank past the end; ERangeError for 0 (and below).
char CharAt(std::string_view s, std::int32_t index);
// The n-th word of s, words separated by runs of the characters of delimiters;
// Exception for n = 0.
std::string nthWord(std::string_view s, std::int32_t n, std::string_view delimiters);
std::string CharStr(char ch, std::int32_t count);
// s as a decimal ("+"/"-" optional) or "$"-hexadecimal integer; 0 when it is none.
std::int32_t StrToInt(std::string_view s);
std::string ZeroPad(std::int32_t n, std::uint8_t width);
std::string ZeroPad4(std::int32_t n);
// s without the characters of code 0 to 32 at both ends.
std::string TrimControl(std::string_view s);
// s in upper case (ASCII letters only).
std::string UpperCase(std::string_view s);
// Whether one of lines begins with the word keyword (letter case not
// significant); the rest of that line after the blank, if any, goes to params.
bool FindKeywordLine(const std::vector<std::string>& lines, std::string_view keyword,
                     std::string* params = nullptr);
