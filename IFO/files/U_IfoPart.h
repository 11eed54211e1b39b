#pragma once
// TIfoPart, a byte block of a DVD-Video navigation file with big-endian field access, and the BCD
// time codes the files carry.
//
// A part either owns its bytes or is a view over a parent part (the file image, or the table that holds
// a PGC) at an offset; a view reads its parent's current block, so a parent that grows never leaves a
// view dangling. Every access is checked against the bytes the part can reach.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class QIODevice;

// One byte: (value mod 10) + (value div 10) x 16, low 8 bits.
uint8_t DvdBcd(uint32_t value);
// hh mm ss ff of a frame count; ff carries 0x40 for 25 frames/s and 0xC0 for 30 frames/s.
void DvdTimeCode(uint8_t* buffer, uint32_t frames, int rate);

class TIfoPart {
public:
  // owner: the whole file image the part belongs to (nil for a free-standing part).
  explicit TIfoPart(TIfoPart* owner = nullptr);
  virtual ~TIfoPart();
  TIfoPart(const TIfoPart&) = delete;
  TIfoPart& operator=(const TIfoPart&) = delete;

  virtual uint32_t Size() const { return m_size; }
  uint8_t* Data();
  const uint8_t* Data() const;
  // Points at parent's bytes from offset without copying (an owned block is freed first); nil parent
  // empties the part. Tables override it to parse themselves and compute their size.
  virtual void SetData(TIfoPart* parent, uint32_t offset);
  virtual void SetFps(int rate);
  int Fps() const { return m_fps; }
  // Reads Size() bytes into the part; returns the bytes read.
  virtual uint32_t LoadFromStream(QIODevice& stream);
  virtual void SaveToStream(QIODevice& stream) const;

  // An owned block is resized (the tail zeroed); a view is replaced by a new zeroed owned block.
  bool SetSize(uint32_t n);
  // Frees an owned block; with a non-zero offset, SetData over the owner's image at that offset.
  void PlaceAt(uint32_t offset);

  TIfoPart* Owner() const { return m_owner; }
  bool OwnsData() const { return m_ownsData; }
  // Whether an end address smaller than a table's contents is accepted; a file image answers for the
  // tables it owns.
  virtual bool AcceptShortEndAddresses() const { return false; }
  // Bytes reachable from the part's start (the owned block, or the parent's bytes from the offset).
  uint32_t Capacity() const;

  uint8_t Byte(uint32_t offset) const;
  uint16_t Word(uint32_t offset) const;
  uint32_t DWord(uint32_t offset) const;
  void SetByte(uint32_t offset, uint8_t value);
  void SetWord(uint32_t offset, uint16_t value);
  void SetDWord(uint32_t offset, uint32_t value);
  void SetBytes(uint32_t offset, std::span<const uint8_t> bytes);
  void ReadBytes(uint32_t offset, std::span<uint8_t> bytes) const;
  void SetTime(uint32_t offset, uint32_t frames);
  // The first two characters lower-cased, or two zero bytes when the text is shorter than 2.
  void SetLanguage(uint32_t offset, const std::string& text);
  std::string Identifier() const;  // the 12 bytes at 0

protected:
  // Fails with an error naming the part when [offset, offset + length) is not reachable.
  void Need(uint64_t offset, uint64_t length, const char* what) const;
  void SetSizeField(uint32_t size) { m_size = size; }
  virtual const char* PartName() const { return "IFO part"; }
  // A parsed table's size: its end address + 1 rounded up to whole sectors, kept within what the part
  // can reach (the last table of a file need not be padded).
  static uint32_t ParsedSize(uint64_t endAddress, uint32_t capacity);
  static uint64_t RoundUpToSector(uint64_t n);
  // Applies the end-address rule to a parsed table: too large is trimmed to computed - 1; smaller must
  // be exactly computed - 1 (accepted unchanged when the owner is lenient, else fail(end) is called).
  // Returns the end address.
  template <typename Fail>
  uint64_t CheckEndAddress(uint32_t field, uint64_t computed, Fail fail) {
    const uint64_t end = DWord(field);
    if (end >= computed) {
      SetDWord(field, static_cast<uint32_t>(computed - 1));
      return computed - 1;
    }
    const bool lenient = m_owner && m_owner->AcceptShortEndAddresses();
    if (end != computed - 1 && !lenient) fail(end);
    return end;
  }

  TIfoPart* m_owner;
  bool m_ownsData = false;
  uint8_t m_fps = 30;

private:
  void Release();
  void Check(uint32_t offset, uint32_t length) const;

  std::vector<uint8_t> m_block;  // owned bytes
  TIfoPart* m_parent = nullptr;  // view: parent's bytes from m_offset
  uint32_t m_offset = 0;
  uint32_t m_size = 0;
};
