/*
 * Works out what disc is in the drive and which write speeds apply, and separately which media a
 * drive can read and write. Identify takes the disc's profile, clears the last result, then sends
 * the profile to a CD, DVD-minus or DVD-plus/BD reader, which fills the identifier, description
 * and fingerprint from raw drive replies. ReadSpeeds then collects speeds as the drive gave them;
 * GetSpeeds and SpeedText turn them into factors later, using the family Identify stored, so
 * Identify must run first. TDeviceSupportIdentifier does its work in the constructor, and its
 * other methods only read the flags set there.
 */
#include "engine/drive/U_MediaIdentifier.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "engine/drive/U_MmcPages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Each row holds one or two start-time codes for a maker; 0:0:0 in the second place means there is
// none. Frames are multiples of ten because the lookup rounds the disc's frame down before
// comparing. The search stops at the first match, so row order matters where a code is listed
// twice.
constexpr TAtipManufacturer kAtipManufacturers[] = {
    {{97, 28, 30}, {97, 46, 50}, "Auvistar Industry Co.,Ltd.", "Auvistar"},
    {{97, 26, 60}, {97, 46, 60}, "CMC Magnetics Corporation", "CMC"},
    {{97, 23, 10}, {0, 0, 0}, "Doremi Media Co., Ltd.", "Doremi Media"},
    {{97, 26, 0}, {97, 45, 0}, "FORNET INTERNATIONAL PTE LTD.", "Fornet Intl."},
    {{97, 46, 40}, {97, 46, 40}, "FUJI Photo Film Co., Ltd.", "Fuji Photo"},
    {{97, 26, 40}, {0, 0, 0}, "FUJI Photo Film Co., Ltd.", "Fuji Photo"},
    {{97, 28, 10}, {97, 49, 10}, "GIGASTORAGE CORPORATION", "Gigastorage"},
    {{97, 25, 20}, {97, 47, 10}, "Hitachi Maxell, Ltd.", "Hitachi Maxell"},
    {{97, 27, 40}, {97, 48, 10}, "Kodak Japan Limited", "Kodak Japan"},
    {{97, 26, 50}, {97, 48, 60}, "Lead Data Inc.", "Lead Data"},
    {{97, 27, 50}, {97, 48, 50}, "Mitsui Chemicals, Inc.", "Mitsui Chem."},
    {{97, 34, 20}, {97, 50, 20}, "Mitsubishi Chemical Corporation", "Mitsubishi"},
    {{97, 28, 20}, {97, 46, 20}, "Multi Media Masters & Machinary SA", "MMM & M"},
    {{97, 21, 40}, {0, 0, 0}, "Optical Disc Manufacturing Equipment", "Optical Disc"},
    {{97, 27, 30}, {97, 48, 30}, "Pioneer Video Corporation", "Pioneer"},
    {{97, 27, 10}, {97, 48, 20}, "Plasmon Data systems Ltd.", "Plasmon"},
    {{97, 26, 10}, {97, 47, 40}, "POSTECH Corporation", "Postech"},
    {{97, 27, 20}, {97, 47, 20}, "Princo Corporation", "Princo"},
    {{97, 32, 10}, {0, 0, 0}, "Prodisc Technology Inc.", "Prodisc"},
    {{97, 27, 60}, {97, 48, 0}, "Ricoh Company Limited", "Ricoh"},
    {{97, 31, 0}, {97, 47, 50}, "Ritek Co.", "Ritek"},
    {{97, 26, 20}, {0, 0, 0}, "SKC Co., Ltd.", "Skc"},
    {{97, 24, 10}, {0, 0, 0}, "SONY Corporation", "Sony"},
    {{97, 24, 0}, {97, 46, 0}, "Taiyo Yuden Company Limited", "Tayo Yunden"},
    {{97, 32, 0}, {97, 49, 0}, "TDK Corporation", "TDK"},
    {{97, 25, 60}, {97, 45, 60}, "Xcitek Inc.", "Xcitek"},
    {{97, 22, 60}, {97, 45, 20}, "Acer Media Technology, Inc", "Acer"},
    {{97, 25, 50}, {0, 0, 0}, "AMS Technology Inc.", "AMS"},
    {{97, 23, 30}, {0, 0, 0}, "AUDIO DISTRIBUTORS CO., LTD.", "Audio Dist."},
    {{97, 21, 30}, {0, 0, 0}, "Bestdisc Technology Corporation", "Bestdisc"},
    {{97, 30, 10}, {97, 50, 30}, "CDA Datentraeger Albrechts GmbH", "CDA"},
    {{97, 22, 40}, {97, 45, 40}, "CIS Technology Inc.", "CIS"},
    {{97, 24, 20}, {97, 46, 30}, "Computer Support Italy s.r.l.", "CSI"},
    {{97, 23, 60}, {0, 0, 0}, "Customer Pressing Oosterhout", "CPO"},
    {{97, 27, 0}, {97, 48, 40}, "DIGITAL STORAGE TECHNOLOGY CO.,LTD", "DST"},
    {{97, 22, 30}, {0, 0, 0}, "EXIMPO", "Eximpo"},
    {{97, 28, 60}, {0, 0, 0}, "Friendly CD-Tek Co.", "Friendly"},
    {{97, 31, 30}, {97, 51, 10}, "Grand Advance Technology Ltd.", "GAT"},
    {{97, 29, 50}, {0, 0, 0}, "General Magnetics Ld", "GM"},
    {{97, 24, 50}, {97, 45, 50}, "Guann Yinn Co.,Ltd.", "Guann Yinn"},
    {{97, 29, 0}, {0, 0, 0}, "Harmonic Hall Optical Disc Ltd.", "HHOD"},
    {{97, 29, 30}, {97, 51, 50}, "Hile Optical Disc Technology Corp.", "Hile"},
    {{97, 46, 10}, {97, 22, 50}, "Hong Kong Digital Technology Co., Ltd.", "HKDT"},
    {{97, 25, 30}, {97, 51, 20}, "INFODISC Technology Co., Ltd.", "Infodisc"},
    {{97, 24, 40}, {0, 0, 0}, "kdg mediatech AG", "KDG"},
    {{97, 28, 40}, {97, 49, 20}, "King Pro Mediatek Inc.", "King pro"},
    {{97, 23, 0}, {97, 49, 60}, "Matsushita Electric Industrial Co., Ltd.", "Matsushita"},
    {{97, 15, 20}, {0, 0, 0}, "Mitsubishi Chemical Corporation", "Mitsubishi"},
    {{97, 25, 0}, {0, 0, 0}, "MPO", "MPO"},
    {{97, 23, 20}, {0, 0, 0}, "Nacar Media sr", "Nacar"},
    {{97, 26, 30}, {0, 0, 0}, "OPTICAL DISC CORPRATION", "Optical"},
    {{97, 28, 0}, {97, 49, 30}, "Opti.Me.S. S.p.A.", "Opti.Me.S"},
    {{97, 23, 50}, {0, 0, 0}, "OPTROM.INC.", "Optrom"},
    {{97, 47, 60}, {0, 0, 0}, "Prodisc Technology Inc.", "Prodisc"},
    {{97, 15, 10}, {0, 0, 0}, "Ritek Co.", "Ritek"},
    {{97, 22, 10}, {0, 0, 0}, "Seantram Technology Inc.", "Seantram"},
    {{97, 21, 50}, {0, 0, 0}, "Sound Sound Multi-Media Development Ltd.", "Sound Sound"},
    {{97, 29, 0}, {0, 0, 0}, "Taeil Media Co.,Ltd.", "Taeil"},
    {{97, 18, 60}, {0, 0, 0}, "TAROKO INTERNATIONAL CO.,LTD.", "Taroko"},
    {{97, 15, 0}, {0, 0, 0}, "TDK Corporation.", "TDK"},
    {{97, 29, 20}, {0, 0, 0}, "UNIDISC TECHNOLOGY CO.,LTD", "Unidisc"},
    {{97, 24, 30}, {97, 45, 10}, "UNITECH JAPAN INC.", "Unitech"},
    {{97, 29, 10}, {97, 50, 10}, "Vanguard Disc Inc.", "Vanguard"},
    {{97, 49, 40}, {97, 23, 40}, "VICTOR COMPANY OF JAPAN, LIMITED", "JVC"},
    {{97, 29, 40}, {0, 0, 0}, "VIVA MAGNETICS LIMITED", "VIVA"},
    {{97, 25, 40}, {0, 0, 0}, "VIVASTAR AG", "Vivastar"},
    {{97, 18, 10}, {0, 0, 0}, "WEALTH FAIR INVESTMENT LIMITED", "Wealth Fair"},
    {{97, 22, 0}, {0, 0, 0}, "Woongjin Media corp.", "Woongjin"},
    {{97, 28, 50}, {0, 0, 0}, "Unnamed manufacturer 97:28:50", "Unnamed"},
};
// Adding or removing a row breaks the build until this count is changed with it, which catches a
// row lost by accident.
static_assert(std::size(kAtipManufacturers) == 69);

// Indexed by the last digit of the ATIP frame, so there must be ten entries, in digit order;
// AtipDyeType checks the range 0 to 9.
const char* const kDyeTypes[] = {
    "0-Azo/Cyanine (Blue/Green)",
    "1-Cyanine (Blue/Green)",
    "2-Cyanine (Blue/Green)",
    "3-Cyanine (Green)",
    "4-Cyanine (Green)",
    "5-Phthalocyanine (Gold)",
    "6-Phthalocyanine (Gold)",
    "7-Phthalocyanine (Gold)",
    "8-Phthalocyanine/cyanine (Gold/Green/Blue)",
    "9-Phthalocyanine/cyanine (Gold/Green/Blue)",
};

std::string Trim(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Trailing spaces are already gone, so a text of spaces only is empty by now and the result is
  // an empty string.
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

// Printable characters only.
std::string Printable(std::span<const uint8_t> bytes) {
  std::string text;
  // Other bytes are dropped, not replaced, so zero padding vanishes and the text can be shorter
  // than its field. Spaces stay; callers trim them.
  for (uint8_t c : bytes)
    if (c >= 32 && c < 127) text.push_back(char(c));
  return text;
}

// Identify asks this and the next test only for profiles without a case of their own. Those discs
// get a speed list but no identifier.
bool IsCdProfile(uint16_t p) { return p == 0x09 || p == 0x0A || p == 0x21 || p == 0x22 || p == 0x81 || p == 0x82; }
bool IsDvdSpeedProfile(uint16_t p) {
  return (p >= 0x11 && p <= 0x16) || p == 0x1A || p == 0x1B || p == 0x2A || p == 0x2B || (p >= 0x40 && p <= 0x43) ||
         (p >= 0x50 && p <= 0x52);
}

}  // namespace

// The span points at a static table, so it stays valid for the life of the program.
std::span<const TAtipManufacturer> AtipManufacturers() { return kAtipManufacturers; }

std::string AtipDyeType(int digit) { return digit >= 0 && digit <= 9 ? kDyeTypes[digit] : ""; }

const TAtipManufacturer* FindAtipManufacturer(uint8_t minute, uint8_t second, uint8_t frame) {
  // The last frame digit is the dye type and not part of the maker code. For 97:26:65 the key
  // becomes 97:26:60, which finds the CMC row.
  const TAtipKey key{minute, second, uint8_t(frame - frame % 10)};
  // An unused key (0:0:0) never matches: a disc reporting 00:00:0x is not identified.
  if (key.Unused()) return nullptr;
  for (const auto& row : kAtipManufacturers)
    if (row.first == key || (!row.second.Unused() && row.second == key)) return &row;
  return nullptr;
}

// Adding half of 176.4 before the floor rounds to the nearest whole factor: 4234 gives 4322.2 /
// 176.4 = 24.5, so 24. Speeds up to 88 give 0.
double CdSpeedRatio(uint32_t speed) { return std::floor((speed + 88.2) / 176.4); }

double DvdSpeedRatio(uint32_t speed) {
  // Each pair is an exclusive upper bound and the factor for speeds below it. The bounds must
  // ascend, since the first one above the speed wins: 5540 passes 4367 and stops at 6151, giving
  // 4, while exactly 6151 gives 5.
  static const std::pair<uint32_t, double> kSteps[] = {
      {1023, 0.5}, {1707, 1},   {2391, 1.5},  {3008, 2},   {4367, 2.4},  {6151, 4},   {7519, 5},
      {9564, 6},   {12301, 8},  {15038, 10},  {19127, 12}, {24060, 16},  {30074, 20}, {35152, 24},
      {40560, 28}, {48672, 32}, {59488, 40},
  };
  for (auto [below, ratio] : kSteps)
    if (speed < below) return ratio;
  return 48;
}

double BdSpeedRatio(uint32_t speed) {
  // The bounds are the midpoints between neighbouring factors at 4496 per 1x: 1.5x is 6744, 3x is
  // 13488, 6x is 26976 and 10x is 44960. A speed on a bound takes the higher factor.
  if (speed < 6744) return 1;
  if (speed < 13488) return 2;
  if (speed < 26976) return 4;
  if (speed < 44960) return 8;
  return 12;
}

// ---------------------------------------------------------------------------------------------

void TMediaIdentifier::Identify(uint16_t profile) {
  // Everything is reset before the drive is asked, because the readers return early on failure and
  // would otherwise leave the previous disc's data. The speed list is only ever appended to, so
  // without the clear it would grow with each call.
  m_profile = profile;
  m_family = MediaFamily(profile);
  m_identified = false;
  m_identifier.clear();
  m_description.clear();
  m_fingerprint.fill(0);
  m_speeds.clear();
  m_speedsListed = false;
  switch (profile) {
    case 0x09:
    case 0x0A:
      IdentifyCd();
      ReadSpeeds(false);
      break;
    case 0x10: case 0x11: case 0x13: case 0x14: case 0x15: case 0x16:
      IdentifyDvdMinus();
      ReadSpeeds(true);
      // Comes last because it may cycle the tray; by then the identifier and speeds have been
      // read.
      ReloadWhenNotReady();
      break;
    case 0x12:
      // This profile gets speeds only, so m_identified stays false and the identifier empty.
      ReadSpeeds(true);
      break;
    case 0x1A: case 0x1B: case 0x2A: case 0x2B:
      IdentifyDvdPlus(false);
      ReadSpeeds(true);
      ReloadWhenNotReady();
      break;
    case 0x40: case 0x41: case 0x42: case 0x43:
      IdentifyDvdPlus(true);
      ReadSpeeds(true);
      ReloadWhenNotReady();
      break;
    default:
      if (IsCdProfile(profile)) ReadSpeeds(false);
      else if (IsDvdSpeedProfile(profile)) ReadSpeeds(true);
      break;
  }
}

void TMediaIdentifier::IdentifyCd() {
  TDiscInformation info(m_device);
  // Only a blank disc is identified; for a written one the identifier stays empty and the
  // fingerprint all zero.
  if (!info.Read() || !info.Blank()) return;
  const TReplyReader reply = info.Reply();
  // Bytes 17 to 19 hold minute, second and frame, so a shorter reply must be turned away before
  // they are read.
  if (!reply.Has(17, 3)) return;
  const uint8_t frame = reply.Byte(19);
  const int digit = frame % 10;
  if (const TAtipManufacturer* row = FindAtipManufacturer(reply.Byte(17), reply.Byte(18), frame)) {
    // Cutting the name to 14 characters keeps the identifier within 16, with the dash and one
    // digit. A disc at 97:26:65 becomes "CMC-5", described as "CMC Magnetics Corporation,
    // 5-Phthalocyanine (Gold)".
    m_identifier = std::string(row->shortName).substr(0, 14) + "-" + std::to_string(digit);
    m_description = std::string(row->fullName) + ", " + AtipDyeType(digit);
    m_identified = true;
  }
  // Taken even when no maker matched, so an unknown blank disc has a fingerprint while
  // m_identified is false.
  info.Digest(m_fingerprint.data());
}

void TMediaIdentifier::IdentifyDvdMinus() {
  TDvdStructure0Eh structure(m_device);
  if (!structure.Read()) return;
  // A successful read is enough here: the disc counts as identified even if the maker text below
  // turns out empty.
  m_identified = true;
  structure.Digest(m_fingerprint.data());
  const TReplyReader reply = structure.Reply();
  // The maker text is spread over six-byte fields with gaps between them; the third, at 37, is
  // used only when byte 10 is zero. Trimming happens after joining, so spaces inside the text
  // survive.
  std::string maker = Printable(reply.Bytes(21, 6)) + Printable(reply.Bytes(29, 6));
  if (reply.Has(10, 1) && reply.Byte(10) == 0) maker += Printable(reply.Bytes(37, 6));
  m_identifier = m_description = Trim(maker);
}

void TMediaIdentifier::IdentifyDvdPlus(bool bd) {
  // The three fields lie back to back: on DVD 23 + 8 = 31 and 31 + 3 = 34, on BD 104 + 6 = 110 and
  // 110 + 3 = 113. Changing one offset or length means checking the others.
  const size_t idAt = bd ? 104 : 23, typeAt = bd ? 110 : 31, revisionAt = bd ? 113 : 34, idLength = bd ? 6 : 8;
  // Builds "maker-type-revision" with the revision as two hex digits: "ABC     ", "004" and a byte
  // of 1 give "ABC-004-01".
  auto idFrom = [&](const TAbstractModePage& page) {
    const TReplyReader reply = page.Reply();
    return Trim(Printable(reply.Bytes(idAt, idLength))) + "-" + Trim(Printable(reply.Bytes(typeAt, 3))) + "-" +
           (reply.Has(revisionAt, 1) ? Format("%.2X", reply.Byte(revisionAt)) : std::string());
  };
  // With maker and type both blank the text starts with "--", as in "--00", so a revision alone
  // does not identify a disc. One of the two texts is enough.
  auto unidentified = [](const std::string& id) { return id == "--" || id.rfind("--", 0) == 0; };
  TDvdStructure00h physical(m_device);
  physical.bd = bd;
  if (physical.Read()) {
    m_identifier = idFrom(physical);
    physical.Digest(m_fingerprint.data());
  }
  // The identifier is empty here when the first read failed, since Identify cleared it. A
  // successful second read replaces both identifier and fingerprint, so the two always come from
  // the same structure.
  if (m_identifier.empty() || unidentified(m_identifier)) {
    TDvdStructure11h adip(m_device);
    adip.bd = bd;
    if (adip.Read()) {
      m_identifier = idFrom(adip);
      adip.Digest(m_fingerprint.data());
    }
  }
  m_identified = !m_identifier.empty() && !unidentified(m_identifier);
  // Unlike the CD path, an unidentified disc keeps no fingerprint.
  if (!m_identified) {
    m_identifier.clear();
    m_fingerprint.fill(0);
  }
  m_description = m_identifier;
}

void TMediaIdentifier::ReadSpeeds(bool fromPerformance) {
  if (fromPerformance) {
    TWriteSpeedPerformance performance(m_device, 50);
    if (performance.Read()) {
      for (size_t i = 0; i < performance.Count(); ++i) m_speeds.push_back(performance.WriteSpeed(i));
      m_speedsListed = !m_speeds.empty();
      // A successful read ends the search even with no entries, leaving m_speedsListed false. The
      // mode page below serves CDs and drives where this read failed.
      return;
    }
  }
  TModePage2A capabilities(m_device);
  if (!capabilities.Read() || capabilities.MaximumWriteSpeed() == 0) return;
  const size_t count = capabilities.WriteSpeedDescriptorCount();
  // Descriptors with speed zero are skipped. If none remain, the maximum speed becomes the only
  // entry, so the list is never empty once m_speedsListed is set.
  for (size_t i = 0; i < count; ++i)
    if (uint16_t speed = capabilities.WriteSpeed(i)) m_speeds.push_back(speed);
  if (m_speeds.empty()) m_speeds.push_back(capabilities.MaximumWriteSpeed());
  m_speedsListed = true;
}

void TMediaIdentifier::ReloadWhenNotReady() {
  try {
    // A ready drive is left alone. Otherwise the tray is unlocked first, as a locked one would
    // refuse to open, then cycled to make the drive load the disc again. The results are ignored,
    // so the caller isn't told whether it helped.
    if (m_device->WaitReady(0)) return;
    m_device->UnlockTray();
    m_device->OpenTray(true, 5);
    m_device->CloseTray(true, 5);
    m_device->WaitReady(30);
  } catch (const EOrvError&) {
    // A drive that does not answer is found out by the next command.
  }
}

// Family 2 uses the CD scale and 4 the BD scale; any other value falls to the DVD scale.
double TMediaIdentifier::Ratio(uint32_t speed) const {
  if (m_family == 2) return CdSpeedRatio(speed);
  if (m_family == 4) return BdSpeedRatio(speed);
  return DvdSpeedRatio(speed);
}

int TMediaIdentifier::GetSpeeds(float* factors, int count) const {
  // `factors` must have room for `count` values. Skipped speeds take no slot, so the return value,
  // not `count`, tells how many entries were written.
  int written = 0;
  for (uint32_t speed : m_speeds) {
    if (written >= count) break;
    if (speed < 1 || speed > 65534) continue;
    factors[written++] = float(Ratio(speed));
  }
  return written;
}

std::string TMediaIdentifier::SpeedText() const {
  std::string text;
  for (uint32_t speed : m_speeds) {
    // The same range test as in GetSpeeds, so text and factors list the same speeds in the same
    // order.
    if (speed < 1 || speed > 65534) continue;
    std::string factor = (m_family == 2 || m_family == 4) ? Format("%dx", int(Ratio(speed))) : Format("%.1fx", Ratio(speed));
    // Drops a zero decimal: "4.0x" becomes "4x", while "2.4x" stays. Whole CD and BD factors have
    // no decimal to drop.
    if (const auto at = factor.find(".0x"); at != std::string::npos) factor.erase(at, 2);
    if (!text.empty()) text += ", ";
    text += factor;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

TDeviceSupportIdentifier::TDeviceSupportIdentifier(TAbstractDevice* device) {
  // Support is gathered from two sources, the profile list and then mode page 2A. Both only switch
  // flags on, so the second can add to the first but never take away, and either may fail without
  // losing the other.
  TProfileList profiles(device);
  profiles.rt = 2;
  profiles.retryCount = 3;
  if (profiles.Read()) {
    auto both = [&](TMedia m) { m_read[m] = m_write[m] = true; };
    for (size_t k = 0; k < profiles.ProfileCount(); ++k) {
      switch (profiles.Profile(k)) {
        case 0x08: m_read[CD_ROM] = m_read[CD_R] = m_read[CD_RW] = true; break;
        case 0x09: both(CD_R); break;
        case 0x0A: both(CD_RW); break;
        case 0x10: m_read[DVD_ROM] = m_read[DVD_R] = m_read[DVD_RW_RO] = m_read[DVD_RW_SEQ] = m_read[DVD_PLUS_R] = m_read[DVD_PLUS_RW] = true; break;
        case 0x11: both(DVD_R); break;
        case 0x12: both(DVD_RAM); break;
        // Both DVD-RW profiles imply reading either recording mode, but each grants writing only
        // in its own.
        case 0x13: m_read[DVD_RW_RO] = m_read[DVD_RW_SEQ] = true; m_write[DVD_RW_RO] = true; break;
        case 0x14: m_read[DVD_RW_RO] = m_read[DVD_RW_SEQ] = true; m_write[DVD_RW_SEQ] = true; break;
        case 0x15: case 0x16: m_write[DL_DVD_R] = true; break;
        case 0x1A: both(DVD_PLUS_RW); break;
        case 0x1B: both(DVD_PLUS_R); break;
        case 0x20: m_read[DDCD_ROM] = m_read[DDCD_R] = m_read[DDCD_RW] = true; break;
        case 0x21: both(DDCD_R); break;
        case 0x22: both(DDCD_RW); break;
        case 0x2A: m_write[DL_DVD_PLUS_RW] = true; break;
        case 0x2B: both(DL_DVD_PLUS_R); break;
        case 0x40: m_read[BD] = true; break;
        // Reading BD is a single flag, while writing is split between BD_R and BD_RE.
        case 0x41: case 0x42: m_read[BD] = true; m_write[BD_R] = true; break;
        case 0x43: m_read[BD] = true; m_write[BD_RE] = true; break;
        case 0x80: m_read[HDB_CD_ROM] = m_read[HDB_CD_R] = m_read[HDB_CD_RW] = true; break;
        case 0x81: both(HDB_CD_R); break;
        case 0x82: both(HDB_CD_RW); break;
        default: break;
      }
    }
  }
  TModePage2A capabilities(device);
  if (capabilities.Read()) {
    if (capabilities.CdRwWrite()) m_write[CD_RW] = true;
    if (capabilities.CdRWrite()) m_write[CD_R] = true;
    if (capabilities.DvdRWrite()) m_write[DVD_R] = true;
    if (capabilities.DvdRamRead()) m_read[DVD_RAM] = true;
    if (capabilities.DvdRamWrite()) m_write[DVD_RAM] = true;
  }
}

bool TDeviceSupportIdentifier::IsDvdWriter() const {
  // One write flag is enough. BD writers count as well; drives that write only the CD kinds do
  // not.
  for (TMedia m : {DVD_R, DVD_RW_RO, DVD_RW_SEQ, DVD_RAM, DVD_PLUS_R, DVD_PLUS_RW, DL_DVD_PLUS_R, DL_DVD_PLUS_RW, DL_DVD_R, BD_R, BD_RE})
    if (m_write[m]) return true;
  return false;
}

std::string TDeviceSupportIdentifier::MediaListText() const {
  // The order here is the order of the names in the text, independent of the enum.
  static const std::pair<TMedia, const char*> kOrder[] = {
      {DVD_R, "DVD-R"},     {DVD_RW_SEQ, "DVD-RW Seq."}, {DVD_RW_RO, "DVD-RW RO"},   {DVD_RAM, "DVDRAM"},
      {DVD_PLUS_R, "DVD+R"}, {DVD_PLUS_RW, "DVD+RW"},     {CD_R, "CD-R"},           {CD_RW, "CD-RW"},
      {DDCD_R, "DDCD-R"},   {DDCD_RW, "DDCD-RW"},        {HDB_CD_R, "HDB CD-R"},   {HDB_CD_RW, "HDB CD-RW"},
      {DL_DVD_PLUS_R, "DL DVD+R"}, {DL_DVD_R, "DL DVD-R"}, {BD_R, "Blu Ray-R"},     {BD_RE, "Blu Ray-RE"},
  };
  std::string text;
  for (auto [media, name] : kOrder)
    if (m_write[media]) text += std::string(name) + ", ";
  // Removes the last ", ". The size test matters for a drive that writes nothing, where
  // subtracting 2 from an unsigned zero would wrap to a huge length.
  if (text.size() >= 2) text.resize(text.size() - 2);
  return text;
}
