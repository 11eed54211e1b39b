#pragma once
// A named block of memory shared between processes (POSIX shared memory) with a cross-process lock
// (a lock file, released by the system when its holder dies) and an instance counter.

#include <cstdint>
#include <string>

class TSharedMem {
public:
  // Opens the block of that name or creates it with `size` user bytes after the 32-bit counter;
  // this instance's number is the counter after counting itself in. Raises EOrvError on failure.
  TSharedMem(const std::string& name, uint32_t size);
  ~TSharedMem();
  TSharedMem(const TSharedMem&) = delete;
  TSharedMem& operator=(const TSharedMem&) = delete;

  // True at once when this instance holds the lock; else waits for it up to the given time.
  bool Lock(uint32_t milliseconds);
  void Unlock();
  bool Locked() const { return m_locked; }

  // 32-bit words of the user area; callers hold the lock. An index outside the area reads 0 and
  // writes nothing.
  uint32_t Get(uint32_t index) const;
  void Set(uint32_t index, uint32_t value);

  uint32_t InstanceNumber() const { return m_instance; }
  bool Created() const { return m_created; }
  const std::string& Name() const { return m_name; }

private:
  std::string m_name;
  uint32_t m_size;
  int m_shmFd = -1;
  int m_lockFd = -1;
  void* m_view = nullptr;
  uint32_t* m_data = nullptr;
  bool m_created = false;
  bool m_locked = false;
  uint32_t m_instance = 0;
};
