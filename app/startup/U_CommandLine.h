#pragma once
// The program's command line as a list of entries: "-name=value" and "name value" both give the two
// entries name and value. Option names compare without regard to case.

#include <string>
#include <string_view>
#include <vector>

class TCmdLine {
public:
  // The arguments after the program name.
  explicit TCmdLine(const std::vector<std::string>& arguments);
  TCmdLine(int argc, char** argv);

  bool HasOption(std::string_view name) const;
  // The entry after the option; empty when the option is missing or is the last entry.
  std::string OptionValue(std::string_view name) const;
  const std::vector<std::string>& Entries() const { return m_entries; }

private:
  std::vector<std::string> m_entries;
};
