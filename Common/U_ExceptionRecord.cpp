/*
 * Turns a fatal signal into a fault record with Windows-style exception codes and writes such
 * records as text. ExceptionRecordFromSignal picks the code, and FormatExceptionRecord prints it
 * with its name and parameters into the caller's buffer through TSafeWriter. ExceptionRecordLines
 * splits that same output into strings; it allocates, so unlike the formatter it doesn't belong in
 * a signal handler.
 */
#include "Common/U_ExceptionRecord.h"

#include <algorithm>
#include <csignal>

namespace {

struct TCodeName {
  uint32_t code;
  const char* name;
};

constexpr TCodeName kCodeNames[] = {
    {0x80000001u, "GUARD PAGE VIOLATION"},
    {0x80000002u, "DATATYPE MISALIGNMENT"},
    {0x80000003u, "BREAKPOINT"},
    {0x80000004u, "SINGLE STEP"},
    {0xC0000005u, "ACCESS VIOLATION"},
    {0xC0000006u, "IN PAGE ERROR"},
    {0xC0000008u, "INVALID HANDLE"},
    {0xC000001Du, "ILLEGAL INSTRUCTION"},
    {0xC0000025u, "NONCONTINUABLE EXCEPTION"},
    {0xC0000026u, "INVALID DISPOSITION"},
    {0xC000008Cu, "ARRAY BOUNDS EXCEEDED"},
    {0xC000008Du, "DENORMAL OPERAND"},
    {0xC000008Eu, "FLOATING POINT DIVIDE BY ZERO"},
    {0xC000008Fu, "FLOATING POINT INEXACT RESULT"},
    {0xC0000090u, "FLOATING POINT INVALID OPERATION"},
    {0xC0000091u, "FLOATING POINT OVERFLOW"},
    {0xC0000092u, "FLOATING POINT STACK CHECK"},
    {0xC0000093u, "FLOATING POINT UNDERFLOW"},
    {0xC0000094u, "INTEGER DIVIDE BY ZERO"},
    {0xC0000095u, "INTEGER OVERFLOW"},
    {0xC0000096u, "PRIVILEGED INSTRUCTION"},
    {0xC00000FDu, "STACK OVERFLOW"},
};

}  // namespace

// Returns a constant text and never null, so the formatter can print it unchecked. Signal numbers
// passed on as codes get "?".
const char* ExceptionCodeName(uint32_t code) {
  for (const auto& entry : kCodeNames)
    if (entry.code == code) return entry.name;
  return "?";
}

TExceptionRecord ExceptionRecordFromSignal(int signal, int signalCode, uint64_t faultAddress) {
  TExceptionRecord record;
  record.ExceptionFlags = TExceptionRecord::EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = faultAddress;
  switch (signal) {
    case SIGSEGV:
      record.ExceptionCode = 0xC0000005u;
      // Access kind unknown here (0), then the address that could not be reached.
      record.NumberParameters = 2;
      // A fault at 10h is later printed as " 0 - 0x00000000" and " 1 - 0x00000010".
      record.ExceptionInformation[0] = 0;
      record.ExceptionInformation[1] = faultAddress;
      break;
    case SIGBUS: record.ExceptionCode = signalCode == BUS_ADRALN ? 0x80000002u : 0xC0000006u; break;
    case SIGILL:
      record.ExceptionCode = (signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG) ? 0xC0000096u : 0xC000001Du;
      break;
    case SIGFPE:
      switch (signalCode) {
        case FPE_INTDIV: record.ExceptionCode = 0xC0000094u; break;
        case FPE_INTOVF: record.ExceptionCode = 0xC0000095u; break;
        case FPE_FLTDIV: record.ExceptionCode = 0xC000008Eu; break;
        case FPE_FLTOVF: record.ExceptionCode = 0xC0000091u; break;
        case FPE_FLTUND: record.ExceptionCode = 0xC0000093u; break;
        case FPE_FLTRES: record.ExceptionCode = 0xC000008Fu; break;
        case FPE_FLTSUB: record.ExceptionCode = 0xC000008Cu; break;
        default: record.ExceptionCode = 0xC0000090u; break;
      }
      // Leaves the outer switch; the breaks above leave only the inner one, and falling through
      // would replace the code with the signal number.
      break;
    default:
      // No fault code of its own (an abort, for instance): the signal number travels as the code.
      record.ExceptionCode = static_cast<uint32_t>(signal);
      break;
  }
  return record;
}

// No closing NUL is written, so the caller must go by the returned length.
size_t FormatExceptionRecord(const TExceptionRecord& first, char* out, size_t capacity) {
  TSafeWriter w(out, capacity);
  const TExceptionRecord* record = &first;
  // The depth limit ends the walk even if linked records form a circle.
  for (int depth = 0; record != nullptr && depth < 8; ++depth) {
    w.Text((record->ExceptionFlags & TExceptionRecord::EXCEPTION_NONCONTINUABLE) ? "Non Continuable" : "Continuable");
    w.Text(" Exception 0x");
    w.Hex(record->ExceptionCode, 8);
    w.Text(" [");
    w.Text(ExceptionCodeName(record->ExceptionCode));
    w.Text("] raised at address 0x");
    w.Hex(record->ExceptionAddress, 8);
    w.Char('\n');
    // A count above 15 would read past the parameter array.
    uint32_t count = std::min<uint32_t>(record->NumberParameters, TExceptionRecord::kMaxParameters);
    if (count > 0) {
      w.Text("Number of parameters ");
      w.Decimal(count);
      w.Char('\n');
      for (uint32_t i = 0; i < count; ++i) {
        w.Char(' ');
        w.Decimal(i);
        w.Text(" - 0x");
        w.Hex(record->ExceptionInformation[i], 8);
        w.Char('\n');
      }
    }
    if (record->ExceptionRecord != nullptr) {
      w.Text("Linked to exception record 0x");
      w.Hex(reinterpret_cast<uintptr_t>(record->ExceptionRecord), 8);
      w.Char('\n');
    }
    record = record->ExceptionRecord;
  }
  return w.Length();
}

std::vector<std::string> ExceptionRecordLines(const TExceptionRecord& record) {
  // Eight records with 15 parameters each take less than 5000 bytes, so the output fits.
  char text[8192];
  const size_t length = FormatExceptionRecord(record, text, sizeof text);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    // A line is stored only when its '\n' is reached, and the '\n' itself is left out.
    if (text[i] != '\n') continue;
    lines.emplace_back(text + start, i - start);
    start = i + 1;
  }
  return lines;
}
