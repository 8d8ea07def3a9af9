#include "common/uKitSaslPrep.h"

#include <idn-free.h>
#include <openssl/crypto.h>
#include <stringprep.h>

#include <cstring>
#include <memory>

namespace {
// libidn's result, wiped before it is released: it is a password.
struct tWipeAndFree {
  void operator()(char* text) const {
    OPENSSL_cleanse(text, std::strlen(text));
    idn_free(text);
  }
};
}  // namespace

std::optional<tSecret> SaslPrep(std::string_view text, std::string* why) {
  // libidn takes a C string: a NUL inside the text is a prohibited character anyway.
  if (text.find('\0') != std::string_view::npos) {
    if (why != nullptr) *why = stringprep_strerror(STRINGPREP_CONTAINS_PROHIBITED);
    return std::nullopt;
  }
  tSecret input(text);
  input.Append('\0');
  char* out = nullptr;
  const int rc = stringprep_profile(input.Data(), &out, "SASLprep", STRINGPREP_NO_UNASSIGNED);
  std::unique_ptr<char, tWipeAndFree> owned(out);
  if (rc != STRINGPREP_OK) {
    if (why != nullptr) *why = stringprep_strerror(static_cast<Stringprep_rc>(rc));
    return std::nullopt;
  }
  return tSecret(owned.get());
}
