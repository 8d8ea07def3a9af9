// What an action raised, in the form the programs report it, so that a test
// compares the class and the message in one string:
//
//   EXPECT_EQ(kittest::Raised([&] { client.Open(); }), "eSmtp: 5.7.1 not welcome");
#pragma once

#include <string>

#include "common/uKitExceptions.h"

namespace kittest {

// "class: message" of the exception fn raises, "" when it returns. Anything
// that is not one of the programs' exceptions passes through.
template <typename Fn>
std::string Raised(Fn&& fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "";
}

}  // namespace kittest
