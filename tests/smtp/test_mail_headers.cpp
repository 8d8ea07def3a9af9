// Header values: taking addresses out of sender and recipient headers as
// mail programs write them, header names, and the Date: and Message-ID: lines
// added to a message that has none.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "smtp/uKitMailHeaders.h"

namespace {

// NextAddress takes the list by reference and is expected to cut the returned element off its
// front, so each row is split by calling it until the list is empty.
TEST(MailHeaders, AddressListsAreSplitOutsideQuotesCommentsAndBrackets) {
  struct Row {
    std::string list;
    std::vector<std::string> elements;
  };
  // Some rows show how the split treats empty parts. Empty elements between commas are kept, but a
  // trailing comma adds none. A group such as "Friends: ...;" gives its members without the group
  // name or the semicolon. An empty group gives one empty element.
  const Row rows[] = {
      {"<a@x>", {"<a@x>"}},
      {"  a@x  ", {"a@x"}},
      {"a@x ,  <b@x>", {"a@x", "<b@x>"}},
      {"a@x,,b@x,", {"a@x", "", "b@x"}},
      {"\"Doe, John\" <j@x>, bob@x", {"\"Doe, John\" <j@x>", "bob@x"}},
      {"\"say \\\"hi, there\\\"\" <q@x>, c@x", {"\"say \\\"hi, there\\\"\" <q@x>", "c@x"}},
      {"bob@x (Bob, (the) builder), c@x", {"bob@x (Bob, (the) builder)", "c@x"}},
      {"<odd,local@x>, c@x", {"<odd,local@x>", "c@x"}},
      {"Friends: a@x, \"B, b\" <b@x>;, c@x", {"a@x", "\"B, b\" <b@x>", "c@x"}},
      {"undisclosed-recipients:;", {""}},
      {"\"Joe: the man\" <j@x>", {"\"Joe: the man\" <j@x>"}},
      // A quote left open: the commas alone part the list, so that no
      // address disappears inside the broken element.
      {"\"Doe, John <j@x>, bob@x", {"\"Doe", "John <j@x>", "bob@x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    std::string list = row.list;
    std::vector<std::string> elements;
    // The size guard stops the loop one element past the expected count. A NextAddress that never
    // shortens the list then ends in a failed comparison instead of an endless loop.
    while (!list.empty() && elements.size() <= row.elements.size()) {
      elements.push_back(NextAddress(list));
    }
    EXPECT_EQ(elements, row.elements);
  }
}

TEST(MailHeaders, TheAddressOfAValue) {
  struct Row {
    std::string value;
    std::string address;  // "" for none
    std::string rest;     // what follows the address
  };
  // AddressIn yields the first address in angle brackets. A bare addr-spec is wrapped in brackets.
  // Quoted text and parenthesised comments are not searched. A value with two bare addresses, a
  // comma or no closing bracket yields none.
  const Row rows[] = {
      {"<a@x>", "<a@x>", ""},
      {"Ann Example <ann@x> trailing", "<ann@x>", " trailing"},
      {"<first@x> <second@x>", "<first@x>", " <second@x>"},
      {"\"Ann <not this>\" <ann@x>", "<ann@x>", ""},
      {"(Ann <not this>) <ann@x>", "<ann@x>", ""},
      {"<\"odd>local\"@x>", "<\"odd>local\"@x>", ""},
      {"<>", "<>", ""},
      {"ann@x", "<ann@x>", ""},
      {"  ann@x  ", "<ann@x>", ""},
      {"ann@x (Ann Example)", "<ann@x>", ""},
      {"\"ann x\"@example.org", "<\"ann x\"@example.org>", ""},
      {"a@[192.0.2.1]", "<a@[192.0.2.1]>", ""},
      {"\"Ann <ann@x>", "<ann@x>", ""},  // a stray quote
      {"Ann Example", "", ""},
      {"ann at x", "", ""},
      {"ann@x bob@x", "", ""},
      {"a@x,b@x", "", ""},
      {"\"a@x\"", "", ""},
      {"Ann <ann@x", "", ""},
      {"", "", ""},
      {std::string("a\x01@x"), "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    std::size_t end = 0;
    std::optional<std::string> address = AddressIn(row.value, end);
    EXPECT_EQ(address.value_or(""), row.address);
    // end is checked only when an address is found, because these rows say nothing about it
    // otherwise. Example: for "Ann Example <ann@x> trailing", end points just past '>', so the
    // rest is " trailing".
    if (address) {
      EXPECT_EQ(row.value.substr(end), row.rest);
    }
  }
}

// The name is matched without regard to case, and blanks may stand before the colon. The line must
// start with the name, though, and the colon must come right after it. That is why a leading
// space, "Resent-From" or "Dates" do not match.
TEST(MailHeaders, HeaderNamesInAnyCase) {
  EXPECT_TRUE(IsHeaderNamed("From: a@x", "From"));
  EXPECT_TRUE(IsHeaderNamed("FROM:a@x", "From"));
  EXPECT_TRUE(IsHeaderNamed("from \t: a@x", "From"));
  EXPECT_TRUE(IsHeaderNamed("Message-Id: <1@x>", "Message-ID"));
  EXPECT_FALSE(IsHeaderNamed("From a@x", "From"));
  EXPECT_FALSE(IsHeaderNamed("Resent-From: a@x", "From"));
  EXPECT_FALSE(IsHeaderNamed("X-From: a@x", "From"));
  EXPECT_FALSE(IsHeaderNamed("Dates: x", "Date"));
  EXPECT_FALSE(IsHeaderNamed(" Date: x", "Date"));
}

// A local time: the date, the time and the day of the week (0 for Sunday).
std::tm Fields(int year, int month, int day, int hour, int minute, int second, int weekday) {
  // Value-initialised, so the fields Fields does not set, such as tm_yday and tm_isdst, are zero.
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0. 2026 becomes 126, and January becomes 0.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // The weekday is taken from the caller, not worked out from the date, so each row must pass the
  // matching day.
  fields.tm_wday = weekday;
  return fields;
}

TEST(MailHeaders, DateValuesInLocalTimeWithTheirOffset) {
  struct Row {
    std::tm fields;
    long offsetSeconds;
    std::string value;
  };
  // The offset is in seconds east of UTC and is printed as a sign, hours and minutes.
  // -(3*3600+30*60) = -12600 s gives -0330. 5*3600+45*60 = 20700 s gives +0545.
  const Row rows[] = {
      {Fields(2026, 1, 2, 3, 4, 5, 5), 0, "Fri, 02 Jan 2026 03:04:05 +0000"},
      {Fields(2025, 12, 31, 23, 59, 59, 3), 3600, "Wed, 31 Dec 2025 23:59:59 +0100"},
      {Fields(2027, 7, 15, 12, 30, 0, 4), -(3 * 3600 + 30 * 60), "Thu, 15 Jul 2027 12:30:00 -0330"},
      {Fields(2028, 2, 29, 0, 0, 1, 2), 5 * 3600 + 45 * 60, "Tue, 29 Feb 2028 00:00:01 +0545"},
      {Fields(2026, 9, 1, 9, 0, 0, 2), -12 * 3600, "Tue, 01 Sep 2026 09:00:00 -1200"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DateValue({row.fields, row.offsetSeconds}), row.value);
  }
}

TEST(MailHeaders, MessageIdsFromTimeRandomNumberAndHostName) {
  const std::time_t moment = 1767225600 + 3723;  // 2026-01-01 01:02:03 UTC
  struct Row {
    std::string host;
    std::string id;
  };
  // The rows show how the host part is built. Spaces are dropped, and empty dot-separated labels
  // are removed. A name with nothing usable left, or an empty one, becomes localhost. The random
  // number 255 appears as 16 hex digits, 00000000000000ff.
  const Row rows[] = {
      {"mail.example.org", "<20260101010203.00000000000000ff@mail.example.org>"},
      {"my host", "<20260101010203.00000000000000ff@myhost>"},
      {".odd..name.", "<20260101010203.00000000000000ff@odd.name>"},
      {"<>@", "<20260101010203.00000000000000ff@localhost>"},
      {"", "<20260101010203.00000000000000ff@localhost>"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MessageIdValue(moment, 255, row.host), row.id) << row.host;
  }
}

TEST(MailHeaders, TheAddedLinesAreWellFormedAndEachIdIsNew) {
  // These headers come from the real clock and random source, so only their shape can be checked,
  // not their values.
  const std::regex date(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2[0-9]{3} "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "[+-][0-9]{4}");
  // The host part is limited to letters, digits, the listed symbols and dots, the characters the
  // MessageIdValue rows leave in a name.
  const std::regex id("Message-ID: <[0-9]{14}\\.[0-9a-f]{16}@[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+>");
  EXPECT_TRUE(std::regex_match(NewDateHeader(), date)) << NewDateHeader();
  const std::string first = NewMessageIdHeader();
  const std::string second = NewMessageIdHeader();
  EXPECT_TRUE(std::regex_match(first, id)) << first;
  EXPECT_TRUE(std::regex_match(second, id)) << second;
  // Two ids made one after another, most likely in the same second, must still differ, so the
  // random part has to change between calls.
  EXPECT_NE(first, second);
}

}  // namespace
