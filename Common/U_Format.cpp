/*
 * Fills printf-style formats from typed arguments, using snprintf for the actual conversion.
 * TryFormat copies plain text and, for each directive, has ParseDirective split it, fills any "*"
 * from the arguments and passes it with the next argument to Render. Render checks the type and
 * rebuilds the directive with a length modifier that fits the stored value, so the caller's text
 * never reaches snprintf directly. The first mismatch abandons the whole result.
 */
#include "Common/U_Format.h"

#include <cstdio>

namespace {

struct TDirective {
  std::string flags;
  std::optional<int> width;      // -1 marks "*"
  std::optional<int> precision;  // -1 marks "*"
  char conversion = 0;
};

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

// Parses a directive starting after '%'; returns the index after it, or npos when malformed.
size_t ParseDirective(std::string_view fmt, size_t i, TDirective& d) {
  while (i < fmt.size() && IsFlag(fmt[i])) d.flags += fmt[i++];
  // Digits stop being read once the value reaches 100000. In "%1234567d" the 7 is then taken as
  // the conversion, which Render rejects, so the number cannot overflow. A parsed number is never
  // negative, which leaves -1 free as the "*" mark.
  auto number = [&](std::optional<int>& out) {
    if (i < fmt.size() && fmt[i] == '*') {
      out = -1;
      ++i;
      return;
    }
    int v = 0;
    bool any = false;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && v < 100000) {
      v = v * 10 + (fmt[i++] - '0');
      any = true;
    }
    if (any) out = v;
  };
  number(d.width);
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    number(d.precision);
    if (!d.precision) d.precision = 0;
  }
  // Length modifiers carry no meaning here: every argument knows its own size.
  while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'z' || fmt[i] == 'j' || fmt[i] == 'q'))
    ++i;
  if (i >= fmt.size()) return std::string_view::npos;
  d.conversion = fmt[i];
  return i + 1;
}

// The first call only measures. The extra byte holds the terminator that snprintf writes, and the
// last resize removes it.
std::string Printf(const std::string& directiveText, auto value) {
  int n = std::snprintf(nullptr, 0, directiveText.c_str(), value);
  if (n < 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), directiveText.c_str(), value);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A "%.3d" with the value 7 is rebuilt as "%.3lld" and gives "007". Nothing is returned when the
// argument's type does not fit the conversion.
std::optional<std::string> Render(const TDirective& d, const TFormatArg& arg) {
  std::string directiveText = "%" + d.flags;
  if (d.width) directiveText += std::to_string(*d.width);
  if (d.precision) directiveText += "." + std::to_string(*d.precision);
  switch (d.conversion) {
    case 'd':
    case 'i':
      if (!arg.isInteger()) return std::nullopt;
      // An unsigned value keeps its own conversion even under %d, so values above the signed range
      // do not print as negative.
      if (auto* u = std::get_if<uint64_t>(&arg.value())) return Printf(directiveText + "llu", static_cast<unsigned long long>(*u));
      return Printf(directiveText + "lld", static_cast<long long>(std::get<int64_t>(arg.value())));
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      if (!arg.isInteger()) return std::nullopt;
      // A negative value is shown as its 64-bit two's complement: -1 under %x gives sixteen f
      // digits.
      unsigned long long v = std::holds_alternative<uint64_t>(arg.value())
                                 ? std::get<uint64_t>(arg.value())
                                 : static_cast<unsigned long long>(std::get<int64_t>(arg.value()));
      return Printf(directiveText + "ll" + d.conversion, v);
    }
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
      if (!arg.isFloat()) return std::nullopt;
      return Printf(directiveText + d.conversion, std::get<double>(arg.value()));
    case 's': {
      if (!arg.isText()) return std::nullopt;
      return Printf(directiveText + "s", std::get<std::string>(arg.value()).c_str());
    }
    case 'c':
      if (!arg.isInteger()) return std::nullopt;
      if (auto* u = std::get_if<uint64_t>(&arg.value())) return Printf(directiveText + "c", static_cast<int>(*u & 0xFF));
      return Printf(directiveText + "c", static_cast<int>(std::get<int64_t>(arg.value()) & 0xFF));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> TryFormat(std::string_view fmt, std::span<const TFormatArg> args) {
  std::string out;
  size_t next = 0;
  // Width and precision are taken before the value, as in printf: "%*d" with 5 and 42 gives 42
  // padded to five characters. A negative number is refused, and so is a huge unsigned one, either
  // as negative after the cast or as above 100000.
  auto takeInt = [&](std::optional<int>& field) -> bool {
    if (!field || *field != -1) return true;
    if (next >= args.size() || !args[next].isInteger()) return false;
    const auto& v = args[next++].value();
    int64_t n = std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : static_cast<int64_t>(std::get<uint64_t>(v));
    if (n < 0 || n > 100000) return false;
    field = static_cast<int>(n);
    return true;
  };
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%') {
      out += fmt[i++];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    TDirective d;
    size_t after = ParseDirective(fmt, i + 1, d);
    if (after == std::string_view::npos) return std::nullopt;
    if (!takeInt(d.width) || !takeInt(d.precision)) return std::nullopt;
    if (next >= args.size()) return std::nullopt;
    auto filled = Render(d, args[next++]);
    if (!filled) return std::nullopt;
    out += *filled;
    i = after;
  }
  return out;
}

// A failed format comes back untouched, with its directives and any "%%" as written. Surplus
// arguments are not a mismatch; they are ignored.
std::string FormatOrRaw(std::string_view fmt, std::span<const TFormatArg> args) {
  if (auto filled = TryFormat(fmt, args)) return *filled;
  return std::string(fmt);
}
