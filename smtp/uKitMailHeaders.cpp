#include "smtp/uKitMailHeaders.h"

#include <cstdio>

#include "common/uKitStrings.h"

namespace {

constexpr auto npos = std::string_view::npos;

// The position of the first character of chars at or after from that stands
// outside quoted strings and comments (with angles: outside "<...>" as well);
// npos when there is none. A backslash inside a quoted string or a comment
// quotes the next character. unclosed tells whether the text ended inside a
// quoted string or a comment.
std::size_t FindOutside(std::string_view text, std::string_view chars, std::size_t from,
                        bool angles, bool* unclosed = nullptr) {
  bool quoted = false;
  int comment = 0;
  bool inAngle = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted || comment > 0) {
      if (c == '\\') {
        ++i;
      } else if (quoted) {
        quoted = c != '"';
      } else if (c == '(') {
        ++comment;
      } else if (c == ')') {
        --comment;
      }
      continue;
    }
    if (!inAngle && chars.find(c) != npos) return i;
    if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      comment = 1;
    } else if (angles && c == '<') {
      inAngle = true;
    } else if (angles && c == '>') {
      inAngle = false;
    }
  }
  if (unclosed != nullptr) *unclosed = quoted || comment > 0;
  return npos;
}

// text without its comments (outside quoted strings).
std::string WithoutComments(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t open = FindOutside(text, "(", from, false);
    out.append(text.substr(from, open == npos ? npos : open - from));
    if (open == npos) return out;
    // The comment ends where a scan from its start finds the next character
    // outside it; an unclosed one runs to the end.
    std::size_t close = open;
    int depth = 0;
    for (; close < text.size(); ++close) {
      if (text[close] == '\\') {
        ++close;
      } else if (text[close] == '(') {
        ++depth;
      } else if (text[close] == ')' && --depth == 0) {
        break;
      }
    }
    if (close >= text.size()) return out;
    out += ' ';  // a comment separates words like a blank
    from = close + 1;
  }
}

bool IsBareAddress(std::string_view word) {
  if (word.empty() || FindOutside(word, "@", 0, false) == npos) return false;
  for (char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return false;
  }
  return FindOutside(word, " <>,;:", 0, false) == npos;
}

// Whether c may stand in the part of a message id after the "@".
bool IsIdCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != npos;
}

std::string TwoDigits(int n) {
  return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
}

}  // namespace

std::string NextAddress(std::string& list) {
  bool unclosed = false;
  std::size_t comma = FindOutside(list, ",", 0, true, &unclosed);
  // A quote or parenthesis left open: the commas alone part the elements, so
  // that no recipient disappears inside a broken element.
  if (comma == npos && unclosed) comma = list.find(',');
  std::string element;
  if (comma == npos) {
    element = TrimControl(list);
    list.clear();
  } else {
    element = TrimControl(std::string_view(list).substr(0, comma));
    list = TrimControl(std::string_view(list).substr(comma + 1));
  }
  // A group ("Friends: a@example.org, b@example.org;") gives its members.
  std::size_t colon = FindOutside(element, ":", 0, true);
  if (colon != npos) element = TrimControl(std::string_view(element).substr(colon + 1));
  std::size_t semicolon = FindOutside(element, ";", 0, true);
  if (semicolon != npos) element = TrimControl(std::string_view(element).substr(0, semicolon));
  return element;
}

std::optional<std::string> AddressIn(std::string_view value, std::size_t& end) {
  bool unclosed = false;
  std::size_t open = FindOutside(value, "<", 0, false, &unclosed);
  if (open == npos && unclosed) open = value.find('<');  // a stray quote or parenthesis
  if (open != npos) {
    std::size_t close = FindOutside(value, ">", open + 1, false, &unclosed);
    if (close == npos && unclosed) close = value.find('>', open + 1);
    if (close == npos) return std::nullopt;
    end = close + 1;
    return std::string(value.substr(open, close - open + 1));
  }
  const std::string word = TrimControl(WithoutComments(value));
  if (!IsBareAddress(word)) return std::nullopt;
  end = value.size();
  return "<" + word + ">";
}

bool IsHeaderNamed(std::string_view line, std::string_view name) {
  std::size_t colon = line.find(':');
  if (colon == npos) return false;
  std::string_view field = line.substr(0, colon);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  return UpperCase(field) == UpperCase(name);
}

std::string DateValue(const kit::platform::LocalTime& time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm& t = time.fields;
  const long offset = time.offsetSeconds < 0 ? -time.offsetSeconds : time.offsetSeconds;
  const int offsetMinutes = static_cast<int>(offset / 60);
  std::string out = kDays[(t.tm_wday % 7 + 7) % 7];
  out += ", " + TwoDigits(t.tm_mday) + " " + kMonths[(t.tm_mon % 12 + 12) % 12] + " " +
         std::to_string(t.tm_year + 1900) + " " + TwoDigits(t.tm_hour) + ":" + TwoDigits(t.tm_min) +
         ":" + TwoDigits(t.tm_sec) + " " + (time.offsetSeconds < 0 ? "-" : "+") +
         TwoDigits(offsetMinutes / 60) + TwoDigits(offsetMinutes % 60);
  return out;
}

std::string MessageIdValue(std::time_t moment, std::uint64_t random, std::string_view host) {
  const std::tm utc = kit::platform::ToUtc(moment);
  std::string domain;
  for (char c : host) {
    if (IsIdCharacter(c)) {
      domain += c;
    } else if (c == '.' && !domain.empty() && domain.back() != '.') {
      domain += c;
    }
  }
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) domain = "localhost";
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  // Appended piece by piece: g++ 12 at -O2 warns (-Wrestrict) on "<" + a temporary string.
  std::string id = "<";
  id += std::to_string(utc.tm_year + 1900);
  id += TwoDigits(utc.tm_mon + 1);
  id += TwoDigits(utc.tm_mday);
  id += TwoDigits(utc.tm_hour);
  id += TwoDigits(utc.tm_min);
  id += TwoDigits(utc.tm_sec);
  id += '.';
  id += hex;
  id += '@';
  id += domain;
  id += '>';
  return id;
}

std::string NewDateHeader() {
  return "Date: " + DateValue(kit::platform::ToLocalTime(std::time(nullptr)));
}

std::string NewMessageIdHeader() {
  return "Message-ID: " + MessageIdValue(std::time(nullptr), kit::platform::RandomNumber(),
                                         kit::platform::LocalHostName());
}
