#pragma once
// Byte streams: the abstract stream every reader and writer of the system works on, a stream over
// an open file descriptor, and TWFileStream, a file stream opened or created by name.

#include "Common/U_Exceptions.h"
#include "Common/U_UnicodeUtils.h"

#include <cstdint>
#include <string>

enum class TSeekOrigin { Begin = 0, Current = 1, End = 2 };

class TOrvStream {
public:
  virtual ~TOrvStream() = default;

  // Bytes read, 0 at or past the end; short only at the end. A failing device raises EOrvFileError.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Bytes written. A stream with a fixed room returns a short count when the room runs out: the
  // caller must check it (WriteBuffer does). A failing device raises EOrvFileError.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // The new position; a position below 0 raises EOrvStreamError.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t newSize) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::Begin); }

  // Whole transfers: anything short raises EOrvStreamError ("Stream read error", "Stream write error").
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from the source's position (count 0: the whole source from its start).
  int64_t CopyFrom(TOrvStream& source, int64_t count);
};

// A stream over a file descriptor it owns (closed on destruction when not negative).
class THandleStream : public TOrvStream {
public:
  explicit THandleStream(int handle, std::string name = {}) : m_handle(handle), m_name(std::move(name)) {}
  ~THandleStream() override;
  THandleStream(const THandleStream&) = delete;
  THandleStream& operator=(const THandleStream&) = delete;

  int Handle() const { return m_handle; }
  const std::string& FileName() const { return m_name; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  // Moves to the new size and ends the file there.
  void SetSize(int64_t newSize) override;

protected:
  THandleStream() = default;
  int m_handle = -1;
  std::string m_name;
};

class TWFileStream : public THandleStream {
public:
  // kModeCreate: create or empty the file for reading and writing ("Cannot create file %s");
  // any other mode: open the existing file with it ("Cannot open file %s").
  TWFileStream(const std::string& name, uint16_t mode);
  // Rights other than 0 fail an assertion ("Wrong rights").
  TWFileStream(const std::string& name, int rights, uint16_t mode);
};
