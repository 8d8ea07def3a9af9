// The command-line rules both programs share.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Scans the options at the front of args: each is "-" + a letter (either case)
// + its value attached; the scan stops at the first argument that does not
// begin with "-", and the last argument is never taken as an option. Each
// option's letter (upper case; a blank for a lone "-") and its value (without
// leading and trailing blanks and controls) go to onOption. Returns the index
// of the first positional argument.
std::size_t ScanOptions(const std::vector<std::string>& args,
                        const std::function<void(char letter, const std::string& value)>& onOption);

// dir with a directory separator ("\" unless it ends in "\" or "/"; "" stays "",
// the current directory); never cut, unlike AddBackslash, since a path must keep
// its separator whatever its length.
std::string WithSeparator(const std::string& dir);
