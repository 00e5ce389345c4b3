// Redirects std::cerr (where records and their stderr copies go) into a string for the
// lifetime of the object. Single-threaded use only.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace libtessel::test {

class StderrCapture {
 public:
  StderrCapture() : saved_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~StderrCapture() { std::cerr.rdbuf(saved_); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* saved_;
};

}  // namespace libtessel::test
