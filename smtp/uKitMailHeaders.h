// Header values of a message as the SMTP client reads and adds them: the
// addresses of sender and recipient headers (quoted strings, comments, angle
// brackets and groups taken into account), header names, and the Date: and
// Message-ID: lines of a message that has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uKitSystem.h"

// Takes the first element off a comma-separated address list: the text up to
// the first comma that stands outside quoted strings, comments and angle
// brackets ("Doe, John" <j@example.org> is one element), without a group's
// name ("Friends:") or end (";"). The element and the rest of the list are
// trimmed of blanks and controls; with no such comma the whole list is the
// element and the list becomes empty. An empty element is possible (",,").
std::string NextAddress(std::string& list);

// The address of a header value, in angle brackets: its first "<...>" outside
// quoted strings and comments, or else a bare address (one word holding "@",
// comments aside) put in brackets. end is set to where the rest of the value
// begins. Nothing when the value holds neither.
std::optional<std::string> AddressIn(std::string_view value, std::size_t& end);

// Whether line is a header of this name (letter case not significant; blanks
// before the colon allowed): IsHeaderNamed("Message-Id: <x@y>", "Message-ID").
bool IsHeaderNamed(std::string_view line, std::string_view name);

// The value of a Date: header, RFC 5322: "Thu, 01 Jan 2026 13:05:09 +0100".
std::string DateValue(const kit::platform::LocalTime& time);
// The value of a Message-ID: header: "<" + the UTC time of moment
// (YYYYMMDDhhmmss) + "." + random in 16 hex digits + "@" + host + ">". Characters
// that may not stand in a message id are left out of host ("localhost" when
// nothing is left).
std::string MessageIdValue(std::time_t moment, std::uint64_t random, std::string_view host);

// The lines added to a message that has no such header, made now.
std::string NewDateHeader();
std::string NewMessageIdHeader();
