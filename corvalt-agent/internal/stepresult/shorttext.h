// Text held inside its owner up to ShortText::kInline bytes (a uuid's 36 fit), on the heap
// beyond: a row's uuids. Every pass of a render reads the uuids of every row (to index rows, find
// parents, copy and encode them); a string's characters live on the heap, a trip to memory of
// their own for each row of a large document, where text held in the row comes with the row.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvalt::agent::stepresult {

class ShortText {
 public:
  static constexpr size_t kInline = 38;

  ShortText() noexcept { buf_[0] = '\0'; }
  ShortText(std::string_view s) { Assign(s); }    // NOLINT: a string's stand-in
  ShortText(const std::string& s) { Assign(s); }  // NOLINT
  ShortText(const char* s) { Assign(s); }         // NOLINT
  ShortText(const ShortText& other) { Assign(other.view()); }
  ShortText(ShortText&& other) noexcept { Take(other); }
  ~ShortText() { Release(); }

  ShortText& operator=(const ShortText& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  ShortText& operator=(ShortText&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  ShortText& operator=(std::string_view s) {
    Assign(s);
    return *this;
  }
  ShortText& operator=(const std::string& s) {
    Assign(s);
    return *this;
  }
  ShortText& operator=(const char* s) {
    Assign(s);
    return *this;
  }

  size_t size() const noexcept { return OnHeap() ? long_->size() : tag_; }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return OnHeap() ? long_->data() : buf_; }
  // Always ends with a NUL, as a string's does.
  const char* c_str() const noexcept { return data(); }
  std::string_view view() const noexcept {
    return OnHeap() ? std::string_view(*long_) : std::string_view(buf_, tag_);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads like a string
  std::string str() const { return std::string(view()); }
  explicit operator std::string() const { return str(); }
  void clear() noexcept {
    Release();
    buf_[0] = '\0';
  }

  friend bool operator==(const ShortText& a, const ShortText& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const ShortText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const ShortText& a, const std::string& b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const ShortText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend auto operator<=>(const ShortText& a, const ShortText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::ostream& operator<<(std::ostream& os, const ShortText& t) { return os << t.view(); }
  friend std::string operator+(const ShortText& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a.view()).append(b);
    return out;
  }

 private:
  static constexpr uint8_t kOnHeap = 0xFF;

  bool OnHeap() const noexcept { return tag_ == kOnHeap; }

  void Release() noexcept {
    if (OnHeap()) delete long_;
    tag_ = 0;
  }

  void Take(ShortText& other) noexcept {
    std::memcpy(buf_, other.buf_, sizeof buf_);
    tag_ = other.tag_;
    other.tag_ = 0;
    other.buf_[0] = '\0';
  }

  // `s` may view this text itself.
  void Assign(std::string_view s) {
    if (s.size() > kInline) {
      if (OnHeap()) {
        long_->assign(s.data(), s.size());
      } else {
        long_ = new std::string(s);
        tag_ = kOnHeap;
      }
      return;
    }
    char copy[kInline + 1];
    std::memcpy(copy, s.data(), s.size());
    Release();
    std::memcpy(buf_, copy, s.size());
    buf_[s.size()] = '\0';
    tag_ = static_cast<uint8_t>(s.size());
  }

  union {
    char buf_[kInline + 1];
    std::string* long_;
  };
  uint8_t tag_ = 0;  // the inline length, or kOnHeap
};

}  // namespace corvalt::agent::stepresult

template <>
struct std::hash<corvalt::agent::stepresult::ShortText> {
  size_t operator()(const corvalt::agent::stepresult::ShortText& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};

template <>
struct fmt::formatter<corvalt::agent::stepresult::ShortText> : fmt::formatter<std::string_view> {
  auto format(const corvalt::agent::stepresult::ShortText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
