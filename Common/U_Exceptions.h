#pragma once
// The exceptions every deliverable raises: a failure with a formatted message, and the assertion
// of an internal consistency check, which carries its module and line.

#include "Common/U_Format.h"

#include <stdexcept>
#include <string>

class EOrvError : public std::runtime_error {
public:
  explicit EOrvError(const std::string& message) : std::runtime_error(message) {}
  template <typename... A>
  static EOrvError Fmt(std::string_view fmt, A&&... args) {
    return EOrvError(Format(fmt, std::forward<A>(args)...));
  }
};

// A file could not be created, opened, read or written.
class EOrvFileError : public EOrvError {
public:
  using EOrvError::EOrvError;
};

// A file could not be created / opened by name.
class EOrvFileCreateError : public EOrvFileError {
public:
  using EOrvFileError::EOrvFileError;
};
class EOrvFileOpenError : public EOrvFileError {
public:
  using EOrvFileError::EOrvFileError;
};

// A byte stream cannot go on: a read or write fell short, or its files are not what was recorded.
class EOrvStreamError : public EOrvFileError {
public:
  using EOrvFileError::EOrvFileError;
};

class EOrvAssertion : public EOrvError {
public:
  EOrvAssertion(const std::string& message, const char* module, int line)
      : EOrvError(message + " (" + module + ", line " + std::to_string(line) + ")"),
        m_message(message), m_module(module), m_line(line) {}
  const std::string& message() const { return m_message; }
  const std::string& module() const { return m_module; }
  int line() const { return m_line; }

private:
  std::string m_message;
  std::string m_module;
  int m_line;
};

// ORV_ASSERT(condition, "format %d", args...): raises EOrvAssertion with the formatted message.
#define ORV_ASSERT(condition, ...)                                                        \
  do {                                                                                    \
    if (!(condition)) throw EOrvAssertion(Format(__VA_ARGS__), __FILE_NAME__, __LINE__); \
  } while (0)
