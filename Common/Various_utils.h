#pragma once
// Small stateless helpers shared by several subsystems.

#include "Common/U_LogConsts.h"

#include <cstdint>
#include <set>
#include <span>
#include <string>

char LowerCaseChar(char c);

// Cuts the first line off `text` at a character of `breaks` near `width` (whole characters
// compared), else at the width, with a "-" unless both sides are of a script that breaks anywhere
// (CJK, full-width). Blanks (also the ideographic space) are trimmed off the line. A width below 1
// counts as 1, so a caller looping until the text is empty ends.
void WrapWideText(std::u32string& text, const std::set<char32_t>& breaks, int width, std::u32string& line,
                  int limit);

// Free bytes available to the user on the volume that holds the path ("" = the current folder).
uint64_t DiskFreeSpace(const std::string& path);
// Size of the named file, 0 when it does not exist.
int64_t FileSizeByName(const std::string& name);
// Opens a file or address with the desktop's handler; true when it was handed over.
bool ShellOpen(const std::string& target);
// Compares the numeric runs of two texts in turn ("2.0.0.95" < "2.0.0.100").
int CompareNumberedNames(const std::string& a, const std::string& b);
std::string ByteSizeToText(int64_t count);
// Total minutes and seconds of the time of day, "62:05" for 3,725,000 ms / 86,400,000.
std::string DurationToText(char separator, TDateTime time);
std::string MyDocumentsFolder();
// The folder itself when it exists, else its nearest existing parent ("/" at worst); a relative
// name counts from the working directory.
std::string NearestExistingFolder(const std::string& folder);

uint32_t AlignUp(uint32_t value, uint32_t alignment);
int64_t AlignUp64(int64_t value, uint32_t alignment);
int64_t MinInt64Array(std::span<const int64_t> values);
uint32_t ByteSwap32(uint32_t value);

// The current local date and time as days since 30 December 1899.
TDateTime NowAsDateTime();
TDateTime UnixSecondsToDateTime(double secondsSinceEpoch);
