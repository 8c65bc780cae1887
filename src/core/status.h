// The outcome of a step, and the error reporter's text. A module returns a Status; only
// the run sequence turns a failure into output and the exit status.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zantor {

// The outcome of a step: success, or the exact text that ends the run with status 1.
class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status failure(std::string text) {
    Status s;
    s.failed_ = true;
    s.text_ = std::move(text);
    return s;
  }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// The error reporter's text: "\nError #<errnum> (<strerror>) <text>", or
// "... on unknown resource." when `text` is empty. Every caller's text begins with "on".
Status error(int errnum, std::string_view text);

}  // namespace zantor
