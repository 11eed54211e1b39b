/*
 * Turns the raw arguments into one flat list of cleaned entries, which the lookups scan from the
 * front without telling names from values. The argc/argv constructor drops the program name and
 * hands over to the vector one, which splits first and removes the option marks afterwards.
 */
#include "app/startup/U_CommandLine.h"

#include <algorithm>
#include <strings.h>

namespace {

constexpr size_t kMaxValueLength = 255;

std::string Trim(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  size_t last = text.size();
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return std::string(text.substr(first, last - first));
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

TCmdLine::TCmdLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> split;
  for (const auto& argument : arguments) {
    std::string entry = Trim(argument);
    if (entry.empty()) continue;
    size_t equals = entry.find('=');
    // An "=" in first place is a mark, not a separator. "-Size=10" gives "-Size" and "10";
    // "-Size=" still adds an empty value, so that the next argument is not read as its value.
    if (equals != std::string::npos && equals > 0) {
      split.push_back(entry.substr(0, equals));
      split.push_back(entry.substr(equals + 1, kMaxValueLength));
    } else {
      split.push_back(entry);
    }
  }
  // "/" starts absolute paths here, so only "-" and "=" mark an option.
  for (auto& entry : split) {
    entry = Trim(entry);
    if (!entry.empty() && (entry[0] == '-' || entry[0] == '=')) entry.erase(0, 1);
    m_entries.push_back(entry);
  }
}

namespace {
std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}
}  // namespace

TCmdLine::TCmdLine(int argc, char** argv) : TCmdLine(Arguments(argc, argv)) {}

bool TCmdLine::HasOption(std::string_view name) const {
  return std::any_of(m_entries.begin(), m_entries.end(), [&](const std::string& e) { return SameText(e, name); });
}

std::string TCmdLine::OptionValue(std::string_view name) const {
  // The first match wins. Stopping one entry short of the end keeps i + 1 in range, also for an
  // empty list.
  for (size_t i = 0; i + 1 < m_entries.size(); ++i)
    if (SameText(m_entries[i], name)) return m_entries[i + 1];
  return {};
}
