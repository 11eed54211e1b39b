#pragma once
// Soft pulldown: rewrites the headers of MPEG-2 pictures encoded at the source rate (e.g. 23.976)
// so that players show them at the DVD rate (25 or 29.97) by repeating fields, and tells the
// converter how many fields each picture lasts and where it is displayed.

#include <cstddef>
#include <cstdint>

class TPulldown {
public:
  // Raises EOrvError when the target is not an MPEG-2 rate or the ratio is outside [1, 1.5].
  TPulldown(double targetRate, double sourceRate);

  // Starts the field pattern with the first picture's field order; resets the time code state.
  bool BuildFieldPattern(bool topFieldFirst);
  // Scans one coded picture and patches it in place; true when a picture coding extension was met.
  bool PatchPicture(uint8_t* data, size_t size);

  // Pattern entry of the picture with this display index: bit 0 repeat first field, bit 1 top
  // field first. The pattern repeats with a period of the two rates, so any index is valid.
  uint8_t PatternEntry(int64_t displayIndex) const;
  static int FieldsOf(uint8_t entry) { return 2 + (entry & 1); }

  bool PatternBuilt() const { return m_patternBuilt; }
  int64_t FieldsWritten() const { return m_fieldsWritten; }
  // Fields written when the current picture's GOP began.
  int64_t GopStartFields() const { return m_gopStartFields; }
  int CurrentFields() const { return m_currentFields; }
  int DisplayOffset() const { return m_displayOffset; }
  int FrameDuration() const { return m_frameDuration; }
  int GopFields() const { return m_gopFields; }
  int TemporalReference() const { return m_temporalReference; }
  uint8_t FrameRateCode() const { return m_frameRateCode; }
  int64_t TargetNum() const { return m_targetNum; }
  int64_t TargetDen() const { return m_targetDen; }
  int64_t SourceNum() const { return m_sourceNum; }
  int64_t SourceDen() const { return m_sourceDen; }

  // The four GOP header time-code bytes for a frame number, the low 7 bits of the last taken from
  // `lastByte`.
  static void EncodeTimeCode(int64_t frame, int roundedRate, bool dropFrame, uint8_t lastByte, uint8_t out[4]);

private:
  int64_t m_targetNum = 0, m_targetDen = 1, m_sourceNum = 0, m_sourceDen = 1;
  double m_targetRate = 0, m_sourceRate = 0;
  uint8_t m_frameRateCode = 0;
  uint8_t m_roundedRate = 0;
  uint8_t m_dropFrame = 0;
  int m_temporalReference = 0;
  int64_t m_gopBase = 0;
  int m_gopPictures = 0;
  int64_t m_fieldsWritten = 0;
  int64_t m_gopStartFields = 0;
  bool m_topFieldFirst = false;
  bool m_patternBuilt = false;
  int m_displayOffset = 0;
  int m_currentFields = 2;
  int m_frameDuration = 0;
  int m_gopFields = 0;
  int64_t m_period = 1;  // pictures after which the pattern (with its field parity) repeats
};
