// Error values and Result<T>: every operation that can fail returns one of these; nothing throws
// across folders.
//
//   utils::Result<int> Parse(std::string_view s);
//   auto r = Parse("x");
//   if (!r) log.Errorf("{}", r.error());                   // the error's text
//   utils::Error e = utils::Wrap("grpc.Dial error: ", cause);  // "%w": text + cause kept
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The full text, as a log line or a result envelope shows it.
  const std::string& Text() const { return text_; }
  // The wrapped error, or null when this error wraps nothing.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }
  // True when this error or any error it wraps has exactly this text.
  bool Is(std::string_view text) const { return text_ == text || (cause_ && cause_->Is(text)); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds an unexpected Error for returning from a Result function: `return Fail("表id为空");`
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The "%w" form: prefix followed by the cause's text, with the cause kept inspectable.
inline Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.Text();
  return Error(std::move(text), std::move(cause));
}

// Errorf("转换值 {} 到 {} 错误,{}", a, b, c): a plain error with a formatted text.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace utils

template <>
struct fmt::formatter<utils::Error> : fmt::formatter<std::string_view> {
  auto format(const utils::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
