#pragma once
// A growable in-memory byte stream: the system area that the image layout writes and the image
// stream serves.

#include "Common/U_Exceptions.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

class TMemoryStream {
public:
  void Write(std::span<const uint8_t> bytes) { m_data.insert(m_data.end(), bytes.begin(), bytes.end()); }
  // Appends zeros up to the given size; the stream never shrinks.
  void PadTo(uint64_t size) {
    ORV_ASSERT(size >= m_data.size(), "system area already at %u bytes, past %u", static_cast<uint64_t>(m_data.size()), size);
    m_data.resize(size, 0);
  }
  void Clear() { m_data.clear(); }
  uint64_t Size() const { return m_data.size(); }
  // Copies `count` bytes from `offset`; the range must lie inside the stream.
  void ReadAt(uint64_t offset, uint8_t* buffer, uint64_t count) const {
    ORV_ASSERT(offset <= m_data.size() && count <= m_data.size() - offset, "read of %u bytes at %u outside %u",
               count, offset, static_cast<uint64_t>(m_data.size()));
    std::memcpy(buffer, m_data.data() + offset, count);
  }
  std::span<const uint8_t> Bytes() const { return m_data; }

private:
  std::vector<uint8_t> m_data;
};
