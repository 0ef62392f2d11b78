// Text: the one error type of the service. A fixed-capacity text held by value and returned with
// a result, in place of caller buffers and last-error fields. Assigning cuts the text to the
// capacity (the described texts all fit the usual 255 characters); the text is always
// terminated.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace base {

template <size_t Capacity>
class BoundedText {
 public:
  BoundedText() = default;
  BoundedText(const char* text) { Assign(text); }  // NOLINT: a text converts implicitly

  void Assign(const char* text) {
    size_t length = text != nullptr ? strnlen(text, Capacity) : 0;
    memcpy(text_, text != nullptr ? text : "", length);
    text_[length] = '\0';
    length_ = length;
  }
  void Clear() { Assign(""); }

  const char* c_str() const { return text_; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::string_view view() const { return {text_, length_}; }
  static constexpr size_t capacity() { return Capacity; }

 private:
  char text_[Capacity + 1] = {};
  size_t length_ = 0;
};

// An error text of the service: at most 255 characters.
using ErrorText = BoundedText<255>;

}  // namespace base
