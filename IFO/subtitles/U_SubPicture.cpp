/*
 * Builds DVD sub-picture units: images of four colours, run-length coded field by field, followed
 * by the control commands that show and hide them. Build maps the colours to the palette and
 * encodes all rows first, so the exact size is known before a byte is stored. It then writes
 * header, image data and control sequences, with a last check that the size came out as computed.
 * A palette must be attached before an area is built. SpuDisplayDuration goes the other way and
 * reads the display time out of a finished unit.
 */
#include "IFO/subtitles/U_SubPicture.h"

#include "Common/U_Exceptions.h"

#include <algorithm>
#include <limits>
#include <new>

// ---------------------------------------------------------------------------------------------
// TDVDPalette

namespace {

constexpr uint32_t Rgb24(uint32_t color) { return color & 0xFFFFFFu; }

}  // namespace

void TDVDPalette::AddColor(uint32_t color) {
  // Colours that differ in the top byte alone count as duplicates and the stored one stays: after
  // 0x00102030, 0xFF102030 is ignored. A full table drops new colours without a sign.
  if (m_count >= MaxEntries || IndexOf(color) >= 0) return;
  m_entries[m_count++] = color;
}

int TDVDPalette::IndexOf(uint32_t color) const {
  for (int i = 0; i < m_count; ++i) {
    if (Rgb24(m_entries[i]) == Rgb24(color)) return i;
  }
  return -1;
}

int TDVDPalette::NearestIndex(uint32_t color) const {
  int best = 0;
  int64_t bestDistance = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < m_count; ++i) {
    int64_t distance = 0;
    for (int shift = 0; shift < 24; shift += 8) {
      const int64_t d = int64_t((m_entries[i] >> shift) & 0xFF) - int64_t((color >> shift) & 0xFF);
      distance += d * d;
    }
    // The strict comparison gives ties to the lower index. An empty palette yields 0.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  return best;
}

uint32_t TDVDPalette::GetColor(int index) const {
  // The bound is the table size, not m_count, so a slot that no colour was added to can be read
  // too.
  ORV_ASSERT(index >= 0 && index < MaxEntries, "Palette index %d out of range", index);
  return m_entries[index];
}

void TDVDPalette::LoadEntries(const std::array<uint32_t, MaxEntries>& colors) {
  m_entries = colors;
  // The table now counts as full, so a later AddColor has no effect.
  m_count = MaxEntries;
}

// ---------------------------------------------------------------------------------------------
// TSubPData

bool TSubPData::SetSize(size_t n) {
  try {
    // Bytes already there are kept and only added ones are zero, so a reused buffer has to be
    // written over in full.
    m_data.resize(n, 0);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

uint16_t TSubPData::GetWord(size_t offset) const {
  ORV_ASSERT(offset + 2 <= m_data.size(), "Sub-picture read at %u beyond %u bytes", offset, m_data.size());
  // Words are stored high byte first: 0x12 0x34 reads as 0x1234.
  return uint16_t((m_data[offset] << 8) | m_data[offset + 1]);
}

void TSubPData::SetWord(size_t offset, uint16_t value) {
  ORV_ASSERT(offset + 2 <= m_data.size(), "Sub-picture write at %u beyond %u bytes", offset, m_data.size());
  m_data[offset] = uint8_t(value >> 8);
  m_data[offset + 1] = uint8_t(value);
}

void TSubPData::SetByte(size_t offset, uint8_t value) {
  ORV_ASSERT(offset < m_data.size(), "Sub-picture write at %u beyond %u bytes", offset, m_data.size());
  m_data[offset] = value;
}

// ---------------------------------------------------------------------------------------------
// Run-length encoding

namespace {

// Display-control command codes.
enum : uint8_t {
  SPU_FORCED_START = 0x00,
  SPU_START = 0x01,
  SPU_STOP = 0x02,
  SPU_SET_COLOR = 0x03,
  SPU_SET_CONTRAST = 0x04,
  SPU_SET_AREA = 0x05,
  SPU_SET_OFFSETS = 0x06,
  SPU_END = 0xFF,
};

constexpr int RowBudgetBits = 1440;  // 180 bytes per row
constexpr int EndCodeBits = 16;
constexpr size_t RowBudgetBytes = RowBudgetBits / 8;

// Sizes of the parts of a unit around the run-length data.
constexpr size_t UnitHeaderBytes = 4;
constexpr size_t StartSequenceBytes = 11;  // delay, next offset, start, colour, contrast
constexpr size_t AreaCommandBytes = 12;    // display area (1 + 6) and field offsets (1 + 4)
constexpr size_t EndCommandBytes = 1;
constexpr size_t StopSequenceBytes = 6;    // delay, next offset, stop, end

// Writes 4-bit groups most significant first.
class TNibbleWriter {
public:
  explicit TNibbleWriter(std::vector<uint8_t>& out) : m_out(out) {}

  // The number of bits must be a multiple of 4. Put(0x29, 8) writes 2 into the upper half of a new
  // byte and 9 into its lower half; m_half tells that the last byte still has its lower half free.
  void Put(uint32_t code, int bits) {
    for (int shift = bits - 4; shift >= 0; shift -= 4) {
      const uint8_t nibble = uint8_t((code >> shift) & 0xF);
      if (m_half) {
        m_out.back() |= nibble;
      } else {
        m_out.push_back(uint8_t(nibble << 4));
      }
      m_half = !m_half;
    }
    m_bits += bits;
  }
  int Bits() const { return m_bits; }

private:
  std::vector<uint8_t>& m_out;
  bool m_half = false;
  int m_bits = 0;
};

}  // namespace

// Appends one row to the output, starting and ending on a whole byte. False means the row was cut
// short to stay inside its budget; the bytes written are still a complete row.
bool EncodeRleRow(const uint8_t* pixels, int width, std::vector<uint8_t>& out) {
  const size_t rowStart = out.size();
  TNibbleWriter writer(out);
  int x = 0;
  bool complete = true;
  while (x < width) {
    const uint8_t c = pixels[x];
    ORV_ASSERT(c <= 3, "Sub-picture pixel value %d above 3", c);
    int run = 1;
    while (x + run < width && pixels[x + run] == c) ++run;

    uint32_t code;
    int codeBits;
    bool fillsRow = false;
    // Each code is the run length followed by two colour bits, and its leading zero groups tell a
    // reader how long it is. Three pixels of colour 2 are 0xE in 4 bits; ten pixels of colour 1
    // are 0x29 in 8 bits.
    if (run < 4) {
      code = uint32_t(run) << 2 | c;
      codeBits = 4;
    } else if (run < 16) {
      code = uint32_t(run) << 2 | c;
      codeBits = 8;
    } else if (run < 64) {
      code = uint32_t(run) << 2 | c;
      codeBits = 12;
    } else if (x + run < width) {
      // The count has eight bits, so a longer run is split: 300 pixels become 255 here and 45 on
      // the next pass.
      run = std::min(run, 255);
      code = uint32_t(run) << 2 | c;
      codeBits = 16;
    } else {
      // A count of 0 means "to the end of the row", which covers any remaining width of 64 pixels
      // or more with one code.
      code = c;  // end of row: fills the rest with c
      codeBits = 16;
      fillsRow = true;
    }

    // Every row keeps room for an end code inside its budget.
    const int used = writer.Bits();
    // Codes may use 1440 - 16 = 1424 bits. That is 356 single pixels of 4 bits; a 357th brings the
    // end code instead, which fills the rest of the row with colour 0.
    if (used >= RowBudgetBits - EndCodeBits || used + codeBits > RowBudgetBits - EndCodeBits) {
      writer.Put(0, EndCodeBits);
      complete = false;
      break;
    }
    writer.Put(code, codeBits);
    if (fillsRow) break;
    x += run;
  }
  // Pads to a whole byte, because the next row begins with a fresh writer.
  if (writer.Bits() % 8 != 0) writer.Put(0, 4);
  ORV_ASSERT(out.size() - rowStart <= RowBudgetBytes, "Sub-picture row of %u bytes exceeds its budget",
             out.size() - rowStart);
  return complete;
}

bool RleRowFits(const uint8_t* pixels, int width) {
  std::vector<uint8_t> scratch;
  scratch.reserve(RowBudgetBytes);
  // Runs the real encoder into a scratch buffer, so the answer cannot differ from what
  // EncodeRleRow does later.
  return EncodeRleRow(pixels, width, scratch);
}

uint32_t MsToSpuDelay(bool pal, uint32_t ms) {
  const uint32_t minutes = ms / 60000;
  const uint32_t tens = (ms % 60000) / 10000;
  const uint32_t seconds = (ms % 10000) / 1000;
  const uint32_t rest = ms % 1000;
  // 90,000 / 1024 ticks per second, as exact binary fractions: 878.90625 = 56250/64,
  // 87.890625 = 5625/64, 3.515625 = 225/64 (1/25 s), 2.9296875 = 375/128 (1/30 s).
  const uint32_t frameTicks = pal ? (rest / 40) * 225 / 64 : (rest * 30 / 1001) * 375 / 128;
  // Every part is rounded down, so the sum does not exceed the true time. For PAL, 2500 ms gives 2
  // * 5625 / 64 = 175 plus 12 frames * 225 / 64 = 42, together 217. Multiplying before dividing
  // keeps the fractions.
  return minutes * 5273 + tens * 56250 / 64 + seconds * 5625 / 64 + frameTicks;
}

// Returns the delay of the first stop command in 1/90,000 s, or 0 when none is found or the
// commands cannot be followed.
int64_t SpuDisplayDuration(const uint8_t* unit, size_t size) {
  auto word = [unit](size_t at) { return size_t(unit[at] << 8 | unit[at + 1]); };
  if (size < 4) return 0;
  // The unit's own size word may be larger than the buffer, so the smaller of the two bounds the
  // walk.
  const size_t end = std::min(size, word(0));
  size_t sequence = word(2);
  // Each sequence: its delay in 1024/90,000 s ticks, the offset of the next one (the last points to
  // itself), then commands up to 0xFF.
  while (sequence + 4 <= end) {
    const int64_t delay = int64_t(word(sequence));
    size_t at = sequence + 4;
    while (at < end && unit[at] != 0xFF) {
      switch (unit[at++]) {
        case 0x00:
        case 0x01:
          break;
        case 0x02:
          return delay * 1024;
        case 0x03:
        case 0x04:
          at += 2;
          break;
        case 0x05:
          at += 6;
          break;
        case 0x06:
          at += 4;
          break;
        case 0x07:  // colour and contrast changes: a size that counts its own two bytes
          if (at + 2 > end || word(at) < 2) return 0;
          at += word(at);
          break;
        default:
          // The length of an unknown command is not known, so nothing after it could be read
          // reliably.
          return 0;
      }
    }
    const size_t next = word(sequence + 2);
    // Offsets must increase. This ends the walk at the last sequence and also keeps a backward
    // offset from looping forever.
    if (next <= sequence) break;
    sequence = next;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TSPUH

std::vector<uint8_t> TSPUH::EncodeRle(const TSubPictureArea& area, size_t& bottomFieldOffset, size_t& size) {
  std::vector<uint8_t> data;
  data.reserve(size_t(area.height) * RowBudgetBytes + 4);
  for (int field = 0; field < 2; ++field) {
    if (field == 1) bottomFieldOffset = data.size();
    // Even rows form the first field and odd rows the second. The offset noted between them counts
    // from the start of this area's data, and Build adds the area's position in the unit.
    for (int y = field; y < area.height; y += 2) {
      EncodeRleRow(area.pixels + ptrdiff_t(y) * area.lineStride, area.width, data);
    }
  }
  if (area.height == 0) bottomFieldOffset = 0;
  size = data.size();
  return data;
}

void TSPUH::MapColours(const TSubPictureArea& area) {
  ORV_ASSERT(area.colourMode == TSubPictureArea::ColourMode4, "Unsupported sub-picture colour mode %d",
             area.colourMode);
  ORV_ASSERT(Palette != nullptr, "Sub-picture unit without palette");
  // Overwritten for each area, so Build must pick up the indexes before it maps the next one.
  for (int k = 0; k < 4; ++k) ColourIndexes[k] = uint16_t(Palette->NearestIndex(area.colourTable[k]));
}

size_t TSPUH::BuildSubPictureUnit(const TSubPictureDescription* description) {
  if (!description) return 0;
  size_t needed = 0;
  // The size and all offsets are 16-bit words, hence the limit of 65535.
  const size_t size = Build(*description, 0xFFFF, needed);
  ORV_ASSERT(size != 0, "Sub-picture unit of %u bytes exceeds 65535 bytes", needed);
  return size;
}

// Returns 0 when the unit would exceed the limit and reports the size it needs. The stored bytes
// are then untouched, but TimeStamp, Duration and ColourIndexes already belong to the new
// description.
size_t TSPUH::TryBuildSubPictureUnit(const TSubPictureDescription& description, size_t limit, size_t& neededSize) {
  return Build(description, std::min<size_t>(limit, 0xFFFF), neededSize);
}

size_t TSPUH::Build(const TSubPictureDescription& d, size_t limit, size_t& neededSize) {
  // Milliseconds to 90 kHz ticks.
  TimeStamp = int64_t(d.start) * 90;
  const int64_t duration = int64_t(d.end) - int64_t(d.start);
  Duration = int32_t(std::clamp<int64_t>(duration, std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max()));

  struct TEncodedArea {
    std::vector<uint8_t> data;
    size_t bottomOffset = 0;
  };
  std::vector<TEncodedArea> encoded(d.areaCount);
  uint16_t colourWord = 0;
  uint16_t contrastWord = 0;
  size_t rleBytes = 0;
  for (uint32_t i = 0; i < d.areaCount; ++i) {
    const TSubPictureArea& area = d.areas[i];
    MapColours(area);
    // A unit carries one colour and one contrast word, so the colours of the first area hold for
    // all of them.
    if (i == 0) {
      for (int k = 0; k < 4; ++k) {
        // Entry k sits in bits 4k to 4k + 3: the indexes 1, 2, 3, 4 give 0x4321.
        colourWord |= uint16_t((ColourIndexes[k] & 0xF) << (4 * k));
        const uint32_t transparency = area.colourTable[k] >> 24;
        // The top byte is transparency while contrast is opacity in 4 bits: 0 gives 15, 0x80 gives
        // 7 and 255 gives 0.
        contrastWord |= uint16_t(((255 - transparency) >> 4) << (4 * k));
      }
    }
    size_t areaSize = 0;
    encoded[i].data = EncodeRle(area, encoded[i].bottomOffset, areaSize);
    rleBytes += areaSize;
  }

  // These sizes must match the writes below. One area with 101 data bytes and a stop takes 4 + 101
  // + 11 + 12 + 1 + 6 = 135, made even as 136.
  size_t size = UnitHeaderBytes + rleBytes + StartSequenceBytes + AreaCommandBytes * d.areaCount + EndCommandBytes;
  if (duration > 0) size += StopSequenceBytes;
  if (size % 2) size += 1;
  neededSize = size;
  // Must come before any word is written, as the casts to 16 bits below rely on it.
  if (size > limit) return 0;

  ORV_ASSERT(SetSize(size), "Out of memory for a sub-picture unit of %u bytes", size);
  const size_t controlOffset = UnitHeaderBytes + rleBytes;
  SetWord(0, uint16_t(size));
  SetWord(2, uint16_t(controlOffset));

  std::vector<std::pair<size_t, size_t>> fieldOffsets;
  size_t pos = UnitHeaderBytes;
  for (const TEncodedArea& area : encoded) {
    std::copy(area.data.begin(), area.data.end(), Data() + pos);
    fieldOffsets.emplace_back(pos, pos + area.bottomOffset);
    pos += area.data.size();
  }

  pos = controlOffset;
  auto putByte = [&](uint8_t value) { SetByte(pos++, value); };
  auto putWord = [&](uint16_t value) {
    SetWord(pos, value);
    pos += 2;
  };
  putWord(0);
  // A sequence that points to itself is the last one. When a stop sequence follows, this word is
  // replaced further down.
  putWord(uint16_t(controlOffset));
  putByte(d.forced ? SPU_FORCED_START : SPU_START);
  putByte(SPU_SET_COLOR);
  putWord(colourWord);
  putByte(SPU_SET_CONTRAST);
  putWord(contrastWord);
  for (uint32_t i = 0; i < d.areaCount; ++i) {
    const TSubPictureArea& area = d.areas[i];
    // Edges are inclusive and 12 bits wide, two packed into three bytes. With x 100 and width 520,
    // x1 is 0x064 and x2 is 619 = 0x26B, written as 06 42 6B.
    const uint32_t x1 = area.x & 0xFFF, x2 = (area.x + area.width - 1) & 0xFFF;
    const uint32_t y1 = area.y & 0xFFF, y2 = (area.y + area.height - 1) & 0xFFF;
    putByte(SPU_SET_AREA);
    putByte(uint8_t(x1 >> 4));
    putByte(uint8_t((x1 & 0xF) << 4 | x2 >> 8));
    putByte(uint8_t(x2));
    putByte(uint8_t(y1 >> 4));
    putByte(uint8_t((y1 & 0xF) << 4 | y2 >> 8));
    putByte(uint8_t(y2));
    putByte(SPU_SET_OFFSETS);
    putWord(uint16_t(fieldOffsets[i].first));
    putWord(uint16_t(fieldOffsets[i].second));
  }
  putByte(SPU_END);

  if (duration > 0) {
    const size_t stopOffset = pos;
    // Links the start sequence to the stop sequence. Without a positive duration neither is
    // written, and the unit has no stop command.
    SetWord(controlOffset + 2, uint16_t(stopOffset));
    const uint32_t minimum = d.pal ? 3 : 2;
    // The 1 makes up for the rounding down in MsToSpuDelay, and the minimum covers events shorter
    // than a frame: 10 ms in PAL gives 0 + 1, raised to 3.
    const uint32_t delay = std::max(MsToSpuDelay(d.pal != 0, uint32_t(duration)) + 1, minimum);
    // The delay field is 16 bits: a longer event stays on screen for the longest delay it can say.
    putWord(uint16_t(std::min<uint32_t>(delay, 0xFFFF)));
    putWord(uint16_t(stopOffset));
    putByte(SPU_STOP);
    putByte(SPU_END);
  }
  // Fills the one byte that was added to make the size even.
  if (pos < size) putByte(0xFF);
  ORV_ASSERT(pos == size, "Sub-picture unit written with %u bytes instead of %u", pos, size);
  return size;
}
