// SASLprep (RFC 4013): the form in which SCRAM takes a password, so that the
// same password typed in another Unicode form (a compatibility character, a
// soft hyphen, a no-break space) gives the same proof.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/uKitSecret.h"

// The prepared form of a UTF-8 text as a stored string (unassigned code
// points refused); nothing when the text cannot be prepared: it is not UTF-8,
// it holds a prohibited character (a control character, for example) or
// mixes writing directions wrongly. why, when given, says which.
std::optional<tSecret> SaslPrep(std::string_view text, std::string* why = nullptr);
