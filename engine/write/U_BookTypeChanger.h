#pragma once
// Reads and sets the book type that DVD+R/+RW writers record, through the drives' vendor commands
// F9h (set) and FAh (get). Every command goes to the access layer's current device.

#include <cstdint>

class TAbstractAspi;
class TAbstractDevice;

class TBookTypeChanger {
public:
  static constexpr uint8_t kBookRom = 0x01;
  static constexpr uint8_t kBookNativeSent = 0x92;
  static constexpr uint8_t kBookPlusRwDriveNative = 0xA1;
  static constexpr uint8_t kUnsupported = 255;

  explicit TBookTypeChanger(TAbstractAspi& aspi) : m_aspi(aspi) {}

  bool DriveSupported() const;
  bool HasBookTypePage();
  // The medium's book type; 0 when it cannot be read.
  uint8_t ReadBookType();
  // The drive's book type setting; 255 when the drive is not supported, 0 when it cannot be read.
  uint8_t GetWriterMode(bool flag);
  bool SetWriterMode(bool forPlusR, bool setRom);
  // Book type of the inserted DVD+RW: DVD-ROM, or back to its own.
  bool SetMediaRom();
  bool SetMediaNative();

private:
  TAbstractDevice* Device() const;
  // Drive supported, book type page offered and a DVD+RW inserted.
  bool MediaOperationAllowed();
  bool SendMediaBookType(uint8_t bookType);
  bool SendVendorSet(uint8_t target, uint8_t bookType);

  TAbstractAspi& m_aspi;
};
