#pragma once
// Fault records as the operating system reports them, and their log lines. The formatting uses no
// heap, locale or lock, so a fatal-signal handler can call it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A fault as the operating system reports it: code, flags (bit 0 = cannot continue), address,
// parameters and an optional linked record. Fatal signals are mapped onto it.
struct TExceptionRecord {
  static constexpr uint32_t EXCEPTION_NONCONTINUABLE = 1;
  static constexpr size_t kMaxParameters = 15;
  uint32_t ExceptionCode = 0;
  uint32_t ExceptionFlags = 0;
  const TExceptionRecord* ExceptionRecord = nullptr;  // linked record
  uint64_t ExceptionAddress = 0;
  uint32_t NumberParameters = 0;
  std::array<uint64_t, kMaxParameters> ExceptionInformation{};
};

// The name of a fault code ("ACCESS VIOLATION"), "?" for codes without one.
const char* ExceptionCodeName(uint32_t code);
// Fills a record from a fatal signal's number, sub-code and fault address.
TExceptionRecord ExceptionRecordFromSignal(int signal, int signalCode, uint64_t faultAddress);
// Writes the lines of a record (and of the records it links to), each ended by '\n', into `out`;
// uses no heap, locale or lock, so the fatal-signal handler can call it. Returns the bytes written.
size_t FormatExceptionRecord(const TExceptionRecord& record, char* out, size_t capacity);
// The same lines as texts, for a log.
std::vector<std::string> ExceptionRecordLines(const TExceptionRecord& record);

// Bounded writer into a caller's buffer; output past the end is dropped.
class TSafeWriter {
public:
  TSafeWriter(char* out, size_t capacity) : m_out(out), m_capacity(capacity) {}
  void Text(const char* s) {
    while (*s) Char(*s++);
  }
  void Char(char c) {
    if (m_length < m_capacity) m_out[m_length++] = c;
  }
  void Hex(uint64_t value, int minDigits) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0 && n < 16);
    for (int i = n; i < minDigits; ++i) Char('0');
    while (n > 0) Char(digits[--n]);
  }
  void Decimal(int64_t value, int minDigits = 1) {
    char digits[20];
    int n = 0;
    uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (value < 0) Char('-');
    for (int i = n; i < minDigits; ++i) Char('0');
    while (n > 0) Char(digits[--n]);
  }
  size_t Length() const { return m_length; }

private:
  char* m_out;
  size_t m_capacity;
  size_t m_length = 0;
};
