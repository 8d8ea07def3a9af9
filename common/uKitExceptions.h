// The root of the exception tree. Every failure is an exception object that
// carries a message text; the programs' reports print the class name and the
// message, so each class carries its declared name as text.
#pragma once

#include <exception>
#include <string>
#include <utility>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Declares an exception class that adds nothing to its base but its name.
#define KIT_DECLARE_EXCEPTION(Name, Base)                             \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

KIT_DECLARE_EXCEPTION(EIntError, Exception);
KIT_DECLARE_EXCEPTION(ERangeError, EIntError);
// A failed open, read or close of a text file.
KIT_DECLARE_EXCEPTION(EInOutError, Exception);

// The message of an EInOutError for a file system error code.
std::string InOutErrorText(int code);
