#include "common/uKitConsole.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/uKitExceptions.h"

namespace {

bool IsControl(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// The length of the well-formed UTF-8 sequence at text[i] (2 to 4), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (IsControl(c)) {
        AppendEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8Length(text, i);
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: a C1 control in UTF-8.
      AppendEscape(out, c);
      AppendEscape(out, static_cast<unsigned char>(text[i + 1]));
    } else if (length > 0) {
      out.append(text.substr(i, length));
    } else if (IsControl(c)) {
      AppendEscape(out, c);  // a raw C1 control: one on an eight-bit terminal
    } else {
      out += static_cast<char>(c);  // another eight-bit character (Latin-1) stays
    }
    i += length > 0 ? length : 1;
  }
  return out;
}

void WriteLn(std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return IsControl(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
  });
  const std::string escaped = plain ? std::string() : VisibleText(text);
  if (!plain) text = escaped;
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Each line shows at once, also when the output goes to a file or a pipe
  // (cron logs, a watching user): progress is visible while a run goes on.
  std::fflush(stdout);
}

void FlushConsole() {
  std::fflush(stdout);
}

std::vector<std::string> ReportLines(const std::exception& failure) {
  const auto* own = dynamic_cast<const Exception*>(&failure);
  return {std::string(),
          std::string("an exception ") + (own ? own->ClassName() : "Exception") +
              " has occured. Message:",
          own ? own->Message() : std::string(failure.what())};
}

void ReportException(const std::exception& failure) {
  for (const std::string& line : ReportLines(failure)) WriteLn(line);
}
