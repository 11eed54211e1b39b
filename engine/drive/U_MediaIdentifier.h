#pragma once
// Which maker and dye or media type the inserted blank medium carries, a fingerprint of the data that
// says so, the write speeds the drive offers for it, and which media families a writer can write.

#include "engine/drive/U_Devices.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct TAtipKey {
  uint8_t minute, second, frame;
  bool operator==(const TAtipKey&) const = default;
  bool Unused() const { return minute == 0 && second == 0 && frame == 0; }
};

struct TAtipManufacturer {
  TAtipKey first;
  TAtipKey second;  // 0:0:0 when unused
  const char* fullName;
  const char* shortName;
};

std::span<const TAtipManufacturer> AtipManufacturers();
// Dye text by the last digit of the lead-in frame, "" for other digits.
std::string AtipDyeType(int digit);
// The row whose used key equals the lead-in start with its frame's last digit dropped; null when none.
const TAtipManufacturer* FindAtipManufacturer(uint8_t minute, uint8_t second, uint8_t frame);

// Speed factor rules, KB/s to factor.
double CdSpeedRatio(uint32_t speed);
double DvdSpeedRatio(uint32_t speed);
double BdSpeedRatio(uint32_t speed);

class TMediaIdentifier {
public:
  explicit TMediaIdentifier(TAbstractDevice* device) : m_device(device) {}

  void Identify(uint16_t profile);
  // The factors of the listed speeds (1..65534 KB/s), at most `count`; returns how many were written.
  int GetSpeeds(float* factors, int count) const;
  // "4x, 8x" / "2.4x, 4x"; every ".0" removed.
  std::string SpeedText() const;

  bool Identified() const { return m_identified; }
  const std::string& Identifier() const { return m_identifier; }
  const std::string& Description() const { return m_description; }
  const std::vector<uint32_t>& Speeds() const { return m_speeds; }
  bool SpeedsListed() const { return m_speedsListed; }
  int Family() const { return m_family; }
  const std::array<uint8_t, 20>& Fingerprint() const { return m_fingerprint; }
  uint16_t Profile() const { return m_profile; }

private:
  void IdentifyCd();
  void IdentifyDvdMinus();
  void IdentifyDvdPlus(bool bd);
  void ReadSpeeds(bool fromPerformance);
  void ReloadWhenNotReady();
  double Ratio(uint32_t speed) const;

  TAbstractDevice* m_device;
  bool m_identified = false;
  std::string m_identifier;
  std::string m_description;
  std::vector<uint32_t> m_speeds;
  bool m_speedsListed = false;
  int m_family = 0;
  std::array<uint8_t, 20> m_fingerprint{};
  uint16_t m_profile = 0;
};

class TDeviceSupportIdentifier {
public:
  enum TMedia {
    CD_ROM, CD_R, CD_RW, DVD_ROM, DVD_R, DVD_RW_RO, DVD_RW_SEQ, DVD_RAM, DVD_PLUS_R, DVD_PLUS_RW, DL_DVD_R,
    DL_DVD_PLUS_R, DL_DVD_PLUS_RW, DDCD_ROM, DDCD_R, DDCD_RW, BD, BD_R, BD_RE, HDB_CD_ROM, HDB_CD_R, HDB_CD_RW, MEDIA_COUNT
  };

  explicit TDeviceSupportIdentifier(TAbstractDevice* device);
  bool CanRead(TMedia media) const { return m_read[media]; }
  bool CanWrite(TMedia media) const { return m_write[media]; }
  bool IsDvdWriter() const;
  std::string MediaListText() const;

private:
  std::array<bool, MEDIA_COUNT> m_read{};
  std::array<bool, MEDIA_COUNT> m_write{};
};
