#pragma once
// The engine contract: the operations that the engine object inside liborv_kro.so and the main
// program's client of the library both implement, in the same order. Nothing here depends on either
// side's insides.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TAbstractKroEngine;

// Event seen by an in-process user: (engine, code, parameter); for the log event the parameter is the
// text's address (valid during the call only), for a device change it is 0.
using TKroEngineEvent = std::function<void(TAbstractKroEngine* engine, uint8_t code, uintptr_t param)>;

// One entry of a list the engine fills: a display text with a number attached (a drive letter, a
// drive speed).
struct TKroListItem {
  std::string Text;
  int32_t Object = 0;
  bool operator==(const TKroListItem&) const = default;
};
using TKroList = std::vector<TKroListItem>;

class TAbstractKroEngine {
public:
  virtual ~TAbstractKroEngine() = default;
  virtual int GetMediaStatus() = 0;
  virtual int GetDvdWritersCount() = 0;
  virtual int GetDvdReadersCount() = 0;
  virtual int GetWriteStatus() = 0;
  virtual int GetLayerStatus() = 0;
  virtual int GetMediaType() = 0;
  virtual bool GetDvdWriterName(int index, std::string& name) = 0;
  virtual TKroEngineEvent GetOnEvent() = 0;
  virtual void SetOnEvent(TKroEngineEvent event) = 0;
  virtual bool GetEnablePolling() = 0;
  virtual void SetEnablePolling(bool on) = 0;
  virtual bool GetSendWebStats() = 0;
  virtual void SetSendWebStats(bool on) = 0;
  virtual bool GetDontAutoEject() = 0;
  virtual void SetDontAutoEject(bool on) = 0;
  virtual bool GetPreferDVDRSao() = 0;
  virtual void SetPreferDVDRSao(bool on) = 0;
  // Writer names, each with its drive letter.
  virtual void ListWriters(TKroList& list) = 0;
  // Device names of the letters D to Z that have a device, each with its letter.
  virtual void ListWriterLetters(TKroList& list) = 0;
  virtual void StartWriting(const std::string& source, const std::string& label) = 0;
  virtual void StartDataWriting(const std::string& source, const std::string& label) = 0;
  virtual void StartIsoWriting(const std::string& path) = 0;
  virtual void Blank(bool ejectAfterErase, bool ejectWhenNothing) = 0;
  virtual void SetWriter(int index) = 0;
  virtual void AbortWrite() = 0;
  virtual bool OpenTray() = 0;
  virtual bool CloseTray() = 0;
  virtual bool LockTray() = 0;
  virtual bool UnlockTray() = 0;
  virtual std::string GetMediaVolumeName() = 0;
  virtual uint32_t EmptyMediaSize() = 0;
  virtual std::string GetSuitableMediaList(int64_t sectors) = 0;
  virtual uint8_t GetWriterMode(bool flag) = 0;
  virtual bool SetWriterMode(bool forPlusR, bool setRom) = 0;
  virtual bool SetMediaToRom(bool flag) = 0;
  virtual uint8_t GetDriveStatus(char letter) = 0;
  virtual bool GetDeviceName(char letter, std::string& name) = 0;
  virtual bool SetWriterBydosDevice(char letter) = 0;
  virtual char GetWriterDosDevice(int index) = 0;
  virtual uint8_t DmaEnabled(char letter) = 0;
  virtual std::string GetWriterSupportedMediaList() = 0;
  virtual bool IsDvdWriter() = 0;
};
