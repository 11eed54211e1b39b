#pragma once
// DVD sub-pictures: the title's 16-colour palette and the builder of sub-picture units (run-length
// encoded 2-bit pictures with their display control sequences), as carried in private stream 1.
//
// Colours here keep red in bits 0-7, green 8-15 and blue 16-23. In the four-colour tables of an
// area the top byte is a transparency: 0 opaque, 255 invisible.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class TMenuPage;

// Up to 16 distinct 24-bit colours shared by the sub-pictures of a title set or a menu.
class TDVDPalette {
public:
  static constexpr int MaxEntries = 16;

  TDVDPalette() = default;

  // Appends the colour unless 16 are held or one with the same low 24 bits is present.
  void AddColor(uint32_t color);
  // Index of the first entry whose low 24 bits equal the colour's; -1 if none.
  int IndexOf(uint32_t color) const;
  // The entry nearest by the sum of squared byte differences (first of equal minima); 0 when empty.
  int NearestIndex(uint32_t color) const;
  uint32_t GetColor(int index) const;
  // Replaces all entries with these 16 colours (a VobSub palette) and sets the count to 16.
  void LoadEntries(const std::array<uint32_t, MaxEntries>& colors);

  int Count() const { return m_count; }
  const std::array<uint32_t, MaxEntries>& Entries() const { return m_entries; }

private:
  std::array<uint32_t, MaxEntries> m_entries{};
  uint8_t m_count = 0;
};

// A growable byte buffer with big-endian accessors.
class TSubPData {
public:
  virtual ~TSubPData() = default;

  // Grows or shrinks the buffer to n bytes; new bytes are zero. False when memory runs out.
  bool SetSize(size_t n);
  uint8_t* Data() { return m_data.data(); }
  const uint8_t* Data() const { return m_data.data(); }
  size_t Size() const { return m_data.size(); }
  const std::vector<uint8_t>& Bytes() const { return m_data; }

  uint16_t GetWord(size_t offset) const;
  void SetWord(size_t offset, uint16_t value);
  void SetByte(size_t offset, uint8_t value);

private:
  std::vector<uint8_t> m_data;
};

// One rectangle of a sub-picture: one byte per pixel (values 0 to 3), rows top to bottom.
struct TSubPictureArea {
  static constexpr uint16_t ColourMode4 = 4;

  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t colourMode = ColourMode4;
  int32_t lineStride = 0;              // bytes from one pixel row to the next
  const uint32_t* colourTable = nullptr;  // four colours; top byte = transparency
  const uint8_t* pixels = nullptr;
};

// What a sub-picture unit shows, and when.
struct TSubPictureDescription {
  uint32_t start = 0;  // milliseconds
  uint32_t end = 0;    // milliseconds; end <= start means no stop command
  uint32_t areaCount = 0;
  const TSubPictureArea* areas = nullptr;
  uint8_t forced = 0;  // 1: forced start (menus)
  uint8_t pal = 1;     // 1: 25 frames per second, 0: 29.97
};

// The largest sub-picture unit a player accepts in its sub-picture buffer. Subtitle units above it
// are skipped; menu highlights keep the 16-bit limit of the unit's size field.
constexpr size_t MaxPlayableSubPictureUnit = 53220;

// Display-control delay in ticks of 1024/90,000 s for a time in milliseconds, frame-accurate.
uint32_t MsToSpuDelay(bool pal, uint32_t ms);

// The time from a unit's time stamp to its stop-display command, in 90 kHz ticks, read from its
// display control sequences; 0 when it has none or its sequences are damaged.
int64_t SpuDisplayDuration(const uint8_t* unit, size_t size);

// One sub-picture unit being built.
class TSPUH : public TSubPData {
public:
  int64_t TimeStamp = 0;  // 90 kHz
  int32_t Duration = 0;   // milliseconds (end - start)
  TMenuPage* MenuPage = nullptr;
  TDVDPalette* Palette = nullptr;
  std::array<uint16_t, 4> ColourIndexes{};

  // Builds the whole unit into this buffer; returns its size in bytes (0 for no description).
  // A unit above 0xFFFF bytes, a pixel value above 3 or an inconsistent layout raise EOrvAssertion.
  size_t BuildSubPictureUnit(const TSubPictureDescription* description);
  // As above, but a unit that would exceed `limit` bytes is not built: the result is 0 and
  // `neededSize` tells its size.
  size_t TryBuildSubPictureUnit(const TSubPictureDescription& description, size_t limit, size_t& neededSize);

  // Run-length data of an area: the even rows (top field), then the odd rows (bottom field).
  std::vector<uint8_t> EncodeRle(const TSubPictureArea& area, size_t& bottomFieldOffset, size_t& size);

private:
  size_t Build(const TSubPictureDescription& description, size_t limit, size_t& neededSize);
  void MapColours(const TSubPictureArea& area);
};

// Run-length codes of one pixel row appended to `out`; the row stays within 1440 bits. False when
// the budget ended the row early (the rest of it left transparent).
bool EncodeRleRow(const uint8_t* pixels, int width, std::vector<uint8_t>& out);
// Whether the row's codes fit its 1440-bit budget, so that it is encoded whole.
bool RleRowFits(const uint8_t* pixels, int width);
