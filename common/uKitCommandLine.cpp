#include "common/uKitCommandLine.h"

#include "common/uKitStrings.h"

std::size_t ScanOptions(
    const std::vector<std::string>& args,
    const std::function<void(char letter, const std::string& value)>& onOption) {
  std::size_t i = 0;
  while (i + 1 < args.size() && LeftStr(args[i], 1) == "-") {
    const char letter = UpperCase(std::string(1, CharAt(args[i], 2)))[0];
    onOption(letter, args[i].size() > 2 ? TrimControl(args[i].substr(2)) : std::string());
    ++i;
  }
  return i;
}

std::string WithSeparator(const std::string& dir) {
  // An empty argument is the current directory, as one not given: with a
  // separator added it would be the root directory.
  if (dir.empty()) return dir;
  if (dir.back() == '\\' || dir.back() == '/') return dir;
  return dir + '\\';
}
