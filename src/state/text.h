// Fixed-length, blank-padded text fields of the run state.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace korva {

// A text of exactly N characters, padded on the right with blanks. Two texts
// compare equal when they differ only in trailing blanks.
template <int N>
struct Text {
  char c[N];

  Text() { std::memset(c, ' ', N); }
  Text(std::string_view s) { assign(s); }  // NOLINT: implicit on purpose
  Text& operator=(std::string_view s) {
    assign(s);
    return *this;
  }

  // Copies at most N characters of s and pads with blanks.
  void assign(std::string_view s) {
    std::size_t n = s.size() < std::size_t(N) ? s.size() : std::size_t(N);
    if (n > 0) std::memmove(c, s.data(), n);
    std::memset(c + n, ' ', N - n);
  }
  void clear() { std::memset(c, ' ', N); }

  static constexpr int size() { return N; }
  // The whole field, trailing blanks included.
  std::string_view view() const { return {c, std::size_t(N)}; }
  // Length without trailing blanks.
  int len() const {
    int n = N;
    while (n > 0 && c[n - 1] == ' ') --n;
    return n;
  }
  // The field without its trailing blanks.
  std::string_view trim() const { return {c, std::size_t(len())}; }
  std::string str() const { return std::string(trim()); }
  bool blank() const { return len() == 0; }

  char& operator[](int i) { return c[i]; }
  char operator[](int i) const { return c[i]; }

  friend bool operator==(const Text& a, const Text& b) { return a.trim() == b.trim(); }
  friend bool operator==(const Text& a, std::string_view b) {
    std::size_t n = b.size();
    while (n > 0 && b[n - 1] == ' ') --n;
    return a.trim() == b.substr(0, n);
  }
};

}  // namespace korva
