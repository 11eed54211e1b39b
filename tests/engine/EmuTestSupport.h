/*
 * Connects the engine's drive layer to emulated writers that a test can inspect. A back end keeps
 * pairs of node and writer: a scan hands out the nodes, and opening one finds its path in the same
 * list and wraps the paired writer in a transport that passes requests straight on. Writers are
 * shared, so a test holding one sees the commands sent through a transport.
 */
#pragma once
// Drives for the access-layer tests: emulated writers handed out by a driver back end, and the path
// of the emulated writer built as the fallback library.

#include "engine/drive/U_DriveTransport.h"
#include "tests/support/TestSupport.h"
#include "tools/emuwriter/TEmulatedWriter.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace enginetest {

// Forwards to a writer the test keeps.
class TWriterTransport : public IDriveTransport {
public:
  explicit TWriterTransport(std::shared_ptr<emuwriter::TEmulatedWriter> writer) : m_writer(std::move(writer)) {}
  TScsiResult Execute(const TScsiRequest& request) override { return m_writer->Execute(request); }

private:
  std::shared_ptr<emuwriter::TEmulatedWriter> m_writer;
};

struct TEmuDrive {
  TDriveNode node;
  std::shared_ptr<emuwriter::TEmulatedWriter> writer;
};

class TEmuBackEnd : public IDriverBackEnd {
public:
  explicit TEmuBackEnd(std::vector<TEmuDrive> drives, int revision = 40) : m_drives(std::move(drives)), m_revision(revision) {}
  int Revision() const override { return m_revision; }
  std::vector<TDriveNode> Scan() override {
    std::vector<TDriveNode> nodes;
    for (const auto& d : m_drives) nodes.push_back(d.node);
    return nodes;
  }
  std::unique_ptr<IDriveTransport> Open(const TDriveNode& node) override {
    // The first entry with a matching path wins, so paths in one list must differ; an unknown path
    // gives null.
    for (const auto& d : m_drives)
      if (d.node.path == node.path) return std::make_unique<TWriterTransport>(d.writer);
    return nullptr;
  }
  std::string Name() const override { return "emulated"; }
  // Transports already open keep their own share of the old writer; only later scans and opens see
  // the new list.
  void SetDrives(std::vector<TEmuDrive> drives) { m_drives = std::move(drives); }

private:
  std::vector<TEmuDrive> m_drives;
  int m_revision;
};

inline TEmuDrive MakeDrive(const std::string& path, uint8_t host, uint8_t target, uint8_t busType,
                           emuwriter::TConfig config = {}) {
  TEmuDrive drive;
  drive.node.path = path;
  drive.node.host = host;
  drive.node.target = target;
  drive.node.busType = busType;
  // Derived from the path, so drives made with the same path also share a claim key.
  drive.node.claimKey = "test" + path;
  drive.writer = std::make_shared<emuwriter::TEmulatedWriter>(std::move(config));
  return drive;
}

inline emuwriter::TConfig ParseConfig(const std::string& text) {
  std::string error;
  auto config = emuwriter::TConfig::Parse(text, error);
  if (!config) throw std::runtime_error(error);
  return *config;
}

inline std::filesystem::path EmuLibraryFolder() { return testsupport::BinaryDir() / "emuwriter"; }

}  // namespace enginetest
