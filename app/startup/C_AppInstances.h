#pragma once
// Numbers the running instances of the program: each holds one of a few slot lock files, so that
// its number (0 to max - 1) stays unique while it runs and is free again when it ends, however it
// ends. Also holds the "MOVRANA_RUNNING" marker that tells other programs that the program runs.

#include <filesystem>
#include <string>

class TAppInstances {
public:
  explicit TAppInstances(int maxInstances = 4);
  ~TAppInstances();
  TAppInstances(const TAppInstances&) = delete;
  TAppInstances& operator=(const TAppInstances&) = delete;

  // Takes the lowest free slot; its number, or -1 when all are taken or, with SlotError set, when
  // a slot file cannot be made.
  int Acquire();
  // Why no slot could be had other than all being taken: the folder named; empty otherwise.
  const std::string& SlotError() const { return m_slotError; }
  int InstanceIndex() const { return m_index; }
  int MaxInstances() const { return m_max; }

  // $XDG_RUNTIME_DIR/movrana, else the registry store's folder.
  static std::filesystem::path Folder();

private:
  int m_max;
  int m_index = -1;
  int m_slotFd = -1;
  int m_runningFd = -1;
  std::string m_slotError;
};
