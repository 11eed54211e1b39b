#pragma once
// Typed text formatting for format strings that may come from outside (language packs, log callers).
// The directives are the printf family's (%d %u %x %s %f %g %e %c %%, with flags, width, precision and
// "*"), but every argument carries its type: a directive that does not match its argument, a missing
// argument or a malformed directive makes the whole format fail instead of reading garbage.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

class TFormatArg {
public:
  using TValue = std::variant<int64_t, uint64_t, double, std::string>;

  template <typename T>
    requires std::is_integral_v<T> && std::is_signed_v<T>
  TFormatArg(T v) : m_value(static_cast<int64_t>(v)) {}
  template <typename T>
    requires std::is_integral_v<T> && std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
  TFormatArg(T v) : m_value(static_cast<uint64_t>(v)) {}
  TFormatArg(bool v) : m_value(static_cast<int64_t>(v ? 1 : 0)) {}
  TFormatArg(double v) : m_value(v) {}
  TFormatArg(float v) : m_value(static_cast<double>(v)) {}
  TFormatArg(std::string v) : m_value(std::move(v)) {}
  TFormatArg(std::string_view v) : m_value(std::string(v)) {}
  TFormatArg(const char* v) : m_value(std::string(v ? v : "")) {}

  const TValue& value() const { return m_value; }
  bool isInteger() const { return !std::holds_alternative<double>(m_value) && !isText(); }
  bool isFloat() const { return std::holds_alternative<double>(m_value); }
  bool isText() const { return std::holds_alternative<std::string>(m_value); }

private:
  TValue m_value;
};

using TFormatArgs = std::vector<TFormatArg>;

// The filled text, or nothing when the format and the arguments do not fit together.
std::optional<std::string> TryFormat(std::string_view fmt, std::span<const TFormatArg> args);

// The filled text; on any mismatch the format itself, unfilled.
std::string FormatOrRaw(std::string_view fmt, std::span<const TFormatArg> args);

template <typename... A>
std::string Format(std::string_view fmt, A&&... args) {
  const TFormatArg packed[] = {TFormatArg(std::forward<A>(args))..., TFormatArg(0)};
  return FormatOrRaw(fmt, std::span<const TFormatArg>(packed, sizeof...(A)));
}
