/*
 * Spreads extra fields evenly over MPEG-2 pictures by rewriting header bits, without touching the
 * coded picture data. The constructor reduces both rates to integers over one denominator and
 * finds the pattern's period; BuildFieldPattern then sets the first field's parity and clears the
 * counters. PatchPicture is called for the pictures in coding order and carries GOP and field
 * counts from call to call, while PatternEntry works out the repeat and parity of a picture from
 * its display index alone.
 */
#include "conversion/U_Pulldown.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"

extern "C" {
#include <libavutil/rational.h>
}

#include <cmath>
#include <numeric>

namespace {

struct TTargetRate {
  double rate;
  double tolerance;
  uint8_t code;
  uint8_t rounded;
  uint8_t dropFrame;
  int64_t num, den;
};

constexpr TTargetRate kTargets[] = {
    {23.976, 0.01, 1, 24, 0x80, 24000, 1001}, {24.0, 0.001, 2, 24, 0, 24, 1},
    {25.0, 0.001, 3, 25, 0, 25, 1},           {29.97, 0.001, 4, 30, 0x80, 30000, 1001},
    {30.0, 0.001, 5, 30, 0, 30, 1},           {50.0, 0.001, 6, 50, 0, 50, 1},
    {59.94, 0.001, 7, 60, 0, 60000, 1001},    {60.0, 0.001, 8, 60, 0, 60, 1},
};

constexpr uint8_t kPictureStart = 0x00;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kExtension = 0xB5;
constexpr uint8_t kGopHeader = 0xB8;
constexpr uint8_t kSequenceExtensionId = 1;
constexpr uint8_t kPictureCodingExtensionId = 8;

}  // namespace

TPulldown::TPulldown(double targetRate, double sourceRate) : m_targetRate(targetRate), m_sourceRate(sourceRate) {
  const TTargetRate* target = nullptr;
  for (const auto& t : kTargets) {
    if (std::fabs(targetRate - t.rate) < t.tolerance) {
      target = &t;
      break;
    }
  }
  if (!target) throw EOrvError(Format("Target rate (%.3f fps) is not a legal MPEG2 rate.", targetRate));
  m_frameRateCode = target->code;
  m_roundedRate = target->rounded;
  m_dropFrame = target->dropFrame;

  const AVRational source = av_d2q(sourceRate, 60001);
  // Brings both rates to one denominator, so that only the numerators need comparing: 24 to
  // 30000/1001 becomes 24024 and 30000 over 1001.
  int64_t tn = target->num, td = target->den, sn = source.num, sd = source.den > 0 ? source.den : 1;
  if (td != sd) {
    if (sd == 1) {
      sn *= td;
      sd = td;
    } else if (td == 1) {
      tn *= sd;
      td = sd;
    } else {
      tn *= sd;
      sn *= td;
      td = sd = td * sd;
    }
  }
  // Doubling everything keeps the ratio and makes the source numerator even, so that
  // PatternEntry's S/2 is exact.
  if ((tn & 1) || (sn & 1)) {
    tn *= 2;
    sn *= 2;
    td *= 2;
    sd *= 2;
  }
  m_targetNum = tn;
  m_targetDen = td;
  m_sourceNum = sn;
  m_sourceDen = sd;

  // A picture lasts two or three fields, so the ratio can't pass 1.5. The limit also keeps 2(T -
  // S) within S, so a picture never needs more than one repeat.
  if (sn <= 0 || 2 * tn > 3 * sn)
    throw EOrvError(Format("Target/Source rate (%.3f / %.3f ) must not be > 1.5.", targetRate, sourceRate));
  if (tn < sn) throw EOrvError(Format("Target/Source rate (%.3f / %.3f ) must not be < 1.0.", targetRate, sourceRate));
  // In 90 kHz ticks, rounded down: 30000/1001 gives 3003.
  m_frameDuration = static_cast<int>(90000 * td / tn);

  // For 24000 to 30000, delta and g are both 12000, which gives a period of 2 with one repeat; as
  // that is odd, the period becomes 4.
  const int64_t delta = 2 * (tn - sn);
  const int64_t g = std::gcd(sn, delta);
  m_period = sn / g;
  if ((delta / g) & 1) m_period *= 2;  // an odd number of repeats per period flips the field order
}

bool TPulldown::BuildFieldPattern(bool topFieldFirst) {
  m_topFieldFirst = topFieldFirst;
  m_temporalReference = 0;
  m_gopBase = 0;
  m_gopPictures = 0;
  m_fieldsWritten = 0;
  m_gopStartFields = 0;
  m_displayOffset = 0;
  m_gopFields = 0;
  m_patternBuilt = true;
  return true;
}

uint8_t TPulldown::PatternEntry(int64_t displayIndex) const {
  // The accumulator walk: it starts at S/2, grows by 2(T - S) per picture and a picture repeats a
  // field whenever it reaches S. Repeats before picture k = floor((S/2 + k * 2(T - S)) / S).
  const int64_t s = m_sourceNum;
  const int64_t delta = 2 * (m_targetNum - m_sourceNum);
  int64_t k = displayIndex % m_period;
  if (k < 0) k += m_period;
  // With S 24000, delta 12000 and the top field first, pictures 0 to 3 get the entries 3, 0, 1 and
  // 2: 3, 2, 3 and 2 fields, so four pictures fill five frames.
  const int64_t before = (s / 2 + k * delta) / s;
  const int64_t after = (s / 2 + (k + 1) * delta) / s;
  const bool repeat = after > before;
  // A three-field picture ends on the parity it began with, so each repeat so far has swapped the
  // field the next picture must start on.
  const bool parity = before & 1;
  const bool top = m_topFieldFirst ? !parity : parity;
  return static_cast<uint8_t>((repeat ? 1 : 0) | (top ? 2 : 0));
}

void TPulldown::EncodeTimeCode(int64_t f, int roundedRate, bool dropFrame, uint8_t lastByte, uint8_t out[4]) {
  // Drop-frame counting skips labels 0 and 1 at each minute but every tenth. At a rounded rate of
  // 30, frame 1800 gains 2 and becomes 1802, which reads 0:01:00 and picture 2. For the first two
  // frames of a ten-minute block the negative remainder divides to 0, so nothing is added.
  if (dropFrame) f = f / 17982 * 18 + (f % 17982 - 2) / 1798 * 2 + f;
  const int pictures = static_cast<int>(f % roundedRate);
  const int seconds = static_cast<int>(f / roundedRate % 60);
  const int minutes = static_cast<int>(f / roundedRate / 60 % 60);
  const int hours = static_cast<int>(f / roundedRate / 3600 % 24);
  out[0] = static_cast<uint8_t>((hours << 2) | (dropFrame ? 0x80 : 0) | ((minutes >> 4) & 3));
  out[1] = static_cast<uint8_t>(((minutes << 4) & 0xF0) | 0x08 | ((seconds >> 3) & 7));
  out[2] = static_cast<uint8_t>(((seconds << 5) & 0xE0) | ((pictures >> 1) & 0x1F));
  out[3] = static_cast<uint8_t>(((pictures & 1) << 7) | (lastByte & 0x7F));
}

// Stops at the first picture coding extension, so the data should hold one picture, its headers in
// stream order: the extension relies on the temporal reference and GOP base read before it.
bool TPulldown::PatchPicture(uint8_t* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t code = data[i + 3];
    uint8_t* p = data + i + 4;
    const size_t left = size - (i + 4);
    if (code == kPictureStart && left >= 2) {
      m_temporalReference = (p[0] << 2) | (p[1] >> 6);
      ++m_gopPictures;
    } else if (code == kSequenceHeader && left >= 4) {
      p[3] = static_cast<uint8_t>((p[3] & 0xF0) | m_frameRateCode);
    } else if (code == kExtension && left >= 2 && (p[0] >> 4) == kSequenceExtensionId) {
      // Clears progressive_sequence: in a progressive sequence repeat_first_field would repeat
      // whole frames, not a field.
      p[1] &= static_cast<uint8_t>(~0x08);
    } else if (code == kGopHeader && left >= 4) {
      // Temporal references restart at each GOP, so the pictures of the GOP before are added to
      // the base.
      m_gopBase += m_gopPictures;
      m_gopPictures = 0;
      m_gopFields = 0;
      m_gopStartFields = m_fieldsWritten;
      EncodeTimeCode(m_fieldsWritten / 2, m_roundedRate, m_dropFrame != 0, p[3], p);
    } else if (code == kExtension && left >= 5 && (p[0] >> 4) == kPictureCodingExtensionId) {
      const int64_t display = m_gopBase + m_temporalReference;
      const uint8_t entry = PatternEntry(display);
      // Bit 7 is top_field_first and bit 1 repeat_first_field.
      p[3] = static_cast<uint8_t>((p[3] & ~0x82) | ((entry & 2) << 6) | ((entry & 1) << 1));
      // MPEG-2 allows repeat_first_field only with progressive_frame set.
      p[4] |= 0x80;
      m_currentFields = FieldsOf(entry);
      m_gopFields += m_currentFields;
      m_fieldsWritten += m_currentFields;
      int offset = 0;
      // Sums the fields of the pictures shown earlier in this GOP, whatever the coding order: with
      // entries 3, 0, 1 from the GOP's start, temporal reference 2 gives 3 + 2 = 5.
      for (int r = 0; r < m_temporalReference; ++r) offset += FieldsOf(PatternEntry(m_gopBase + r));
      m_displayOffset = offset;
      return true;
    }
  }
  return false;
}
