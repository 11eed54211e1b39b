#pragma once
// The conversion driver the shell uses by default: the project's titles handed to an AvConverter
// that runs the job on its own worker thread.

#include "app/services/D_ShellServices.h"

#include <memory>

class AvConverter;
class TDVD_Menu_collection;
class TMenuStorage;

// The project menu's look (title, background, entries per page, fonts) on a page collection.
void ApplyMenuLook(TDVD_Menu_collection& pages, const TMenuStorage& menu);

class TAvConversionDriver : public IConversionDriver {
public:
  TAvConversionDriver();
  ~TAvConversionDriver() override;

  bool StartJob(const TVideo_segments_collection& titles, const TConversionJobSettings& settings,
                std::string& error) override;
  void Abort() override;
  void SetPaused(bool paused) override;
  bool Paused() const override;
  bool Success() const override;
  int64_t SourceSize() const override;
  int64_t Capacity() const override;
  void Reset() override;
  void SetPriority(int priority) override;
  void SetPreview(bool on) override;
  int Priority() const override;

  AvConverter& Converter() { return *m_converter; }

private:
  std::unique_ptr<AvConverter> m_converter;
};
