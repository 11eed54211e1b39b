/*
 * Holds one DVD navigation file as a byte image, places its tables over that image and brings its
 * sector pointers in line with the files in a folder. The load methods all end in LoadFromImage,
 * which empties the tables, copies the bytes and places tables only when the header is valid.
 * CheckAndFix takes its numbers from a TTitleSetReAllocator, which scans the folder once in its
 * constructor and then only answers queries. It changes the image in memory, so SaveToFile or
 * SaveToStream must follow for the result to reach a file.
 */
#include "IFO/files/U_IFO.h"

#include "Common/U_Exceptions.h"
#include "IFO/files/IfoLayout_Vmgi.h"
#include "IFO/files/IfoLayout_Vtsi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>

#include <algorithm>

namespace {
constexpr uint32_t kSector = IfoHeader::SECTOR_SIZE;
}  // namespace

// ---- TIfo ----

TIfo::TIfo() : TIfoPart(this) {
  // The tables of both file kinds are created whatever is loaded later, so the accessors can
  // return references; those of the other kind simply stay empty.
  m_firstPlay = std::make_unique<TPGC_Table>(this);
  m_ttSrpt = std::make_unique<TVMG_PTT_SRPT_Table>(this);
  m_vmgmPgciUt = std::make_unique<TMenu_Program_Chain_Table>(this);
  m_ptlMait = std::make_unique<TVMG_PTL_MAIT_Table>(this);
  m_vtsAtrt = std::make_unique<TVMG_VTS_ATRT_Table>(this);
  m_txtdtMg = std::make_unique<TVMG_TXTDT_MG_Table>(this);
  m_vmgmCadt = std::make_unique<TCell_Address_Table>(this);
  m_vmgmVobuAdmap = std::make_unique<TVOBU_Address_Map>(this);
  m_menuAttributes = std::make_unique<TIFOVideoAttributes>(this);
  m_vtsPttSrpt = std::make_unique<TVTS_PTT_SRPT_Table>(this);
  m_vtsPgcit = std::make_unique<TTitle_Program_Chain_Table>(this);
  m_vtsmPgciUt = std::make_unique<TMenu_Program_Chain_Table>(this);
  m_vtsTmapti = std::make_unique<TTime_Map>(this);
  m_vtsmCadt = std::make_unique<TCell_Address_Table>(this);
  m_vtsmVobuAdmap = std::make_unique<TVOBU_Address_Map>(this);
  m_vtsCadt = std::make_unique<TCell_Address_Table>(this);
  m_vtsVobuAdmap = std::make_unique<TVOBU_Address_Map>(this);
  m_titleAttributes = std::make_unique<TIFOVideoAttributes>(this);
}

TIfo::~TIfo() = default;

void TIfo::ResetTables() {
  // A table added to the class must be listed here and in SetFps, or it would keep its place from
  // the previous image.
  for (TIfoPart* t : std::initializer_list<TIfoPart*>{
           m_firstPlay.get(), m_ttSrpt.get(), m_vmgmPgciUt.get(), m_ptlMait.get(), m_vtsAtrt.get(), m_txtdtMg.get(),
           m_vmgmCadt.get(), m_vmgmVobuAdmap.get(), m_menuAttributes.get(), m_vtsPttSrpt.get(), m_vtsPgcit.get(),
           m_vtsmPgciUt.get(), m_vtsTmapti.get(), m_vtsmCadt.get(), m_vtsmVobuAdmap.get(), m_vtsCadt.get(),
           m_vtsVobuAdmap.get(), m_titleAttributes.get()})
    t->SetData(nullptr, 0);
}

void TIfo::SetFps(int rate) {
  TIfoPart::SetFps(rate);
  for (TIfoPart* t : std::initializer_list<TIfoPart*>{
           m_firstPlay.get(), m_ttSrpt.get(), m_vmgmPgciUt.get(), m_ptlMait.get(), m_vtsAtrt.get(), m_txtdtMg.get(),
           m_vmgmCadt.get(), m_vmgmVobuAdmap.get(), m_menuAttributes.get(), m_vtsPttSrpt.get(), m_vtsPgcit.get(),
           m_vtsmPgciUt.get(), m_vtsTmapti.get(), m_vtsmCadt.get(), m_vtsmVobuAdmap.get(), m_vtsCadt.get(),
           m_vtsVobuAdmap.get(), m_titleAttributes.get()})
    t->SetFps(rate);
}

bool TIfo::IsValid() const {
  // The size test comes first because the version and the identifier are read from the image.
  if (Capacity() < kSector || Byte(IfoHeader::VERSION) != 0) return false;
  const std::string id = Identifier();
  return id == kVtsId || id == kVmgId;
}

// Tests the identifier alone. PlaceTables and CheckAndFix treat whatever is not a VTS as a VMG, so
// validity has to be established beforehand.
bool TIfo::IsVts() const { return Identifier() == kVtsId; }

void TIfo::PlaceAtSector(TIfoPart& table, uint32_t field, const char* name) {
  // 64 bits keep the product from wrapping: sector 0x200000 times 2048 is 2^32, which would become
  // 0 in 32 bits and pass the range check. Sector 0 means the table is absent. Only the table's
  // start is checked here, not its length.
  const uint64_t sector = DWord(field);
  if (sector == 0) {
    table.SetData(nullptr, 0);
    return;
  }
  const uint64_t at = sector * kSector;
  if (at >= Capacity())
    throw EOrvError(Format("Invalid IFO file: table %s at sector %u lies beyond the end of the file (%u bytes)", name,
                           sector, Capacity()));
  table.PlaceAt(static_cast<uint32_t>(at));
}

void TIfo::PlaceTables() {
  m_menuAttributes->PlaceAt(IfoHeader::ATTRIBUTES_FIRST);
  // The two headers use the same offsets for different tables: byte 200 is VTS_PTT_SRPT in a VTS
  // but VMGM_PGCI_UT in a VMG. The VTS branch must therefore return before the VMG fields are
  // read.
  if (IsVts()) {
    m_titleAttributes->PlaceAt(Vtsi::VTS_ATTRIBUTES);
    PlaceAtSector(*m_vtsPttSrpt, Vtsi::VTS_PTT_SRPT, "VTS_PTT_SRPT");
    PlaceAtSector(*m_vtsPgcit, Vtsi::VTS_PGCIT, "VTS_PGCIT");
    PlaceAtSector(*m_vtsmPgciUt, Vtsi::VTSM_PGCI_UT, "VTSM_PGCI_UT");
    PlaceAtSector(*m_vtsTmapti, Vtsi::VTS_TMAPTI, "VTS_TMAPTI");
    PlaceAtSector(*m_vtsmCadt, Vtsi::VTSM_C_ADT, "VTSM_C_ADT");
    PlaceAtSector(*m_vtsmVobuAdmap, Vtsi::VTSM_VOBU_ADMAP, "VTSM_VOBU_ADMAP");
    PlaceAtSector(*m_vtsCadt, Vtsi::VTS_C_ADT, "VTS_C_ADT");
    PlaceAtSector(*m_vtsVobuAdmap, Vtsi::VTS_VOBU_ADMAP, "VTS_VOBU_ADMAP");
    return;
  }
  // This field is a byte address, unlike the sector numbers of the other tables, so it bypasses
  // PlaceAtSector.
  if (const uint32_t fp = DWord(Vmgi::FIRST_PLAY_PGC)) {
    if (fp >= Capacity())
      throw EOrvError(Format("Invalid IFO file: first-play PGC at byte %u lies beyond the end of the file (%u bytes)",
                             fp, Capacity()));
    m_firstPlay->PlaceAt(fp);
  }
  PlaceAtSector(*m_ttSrpt, Vmgi::TT_SRPT, "TT_SRPT");
  PlaceAtSector(*m_vmgmPgciUt, Vmgi::VMGM_PGCI_UT, "VMGM_PGCI_UT");
  PlaceAtSector(*m_ptlMait, Vmgi::PTL_MAIT, "VMG_PTL_MAIT");
  PlaceAtSector(*m_vtsAtrt, Vmgi::VTS_ATRT, "VMG_VTS_ATRT");
  PlaceAtSector(*m_txtdtMg, Vmgi::TXTDT_MG, "VMG_TXTDT_MG");
  PlaceAtSector(*m_vmgmCadt, Vmgi::VMGM_C_ADT, "VMGM_C_ADT");
  PlaceAtSector(*m_vmgmVobuAdmap, Vmgi::VMGM_VOBU_ADMAP, "VMGM_VOBU_ADMAP");
}

uint32_t TIfo::LoadFromImage(std::vector<uint8_t> image) {
  ResetTables();
  if (image.size() > 0xFFFFFFFFu) throw EOrvError("Invalid IFO file: larger than 4 GB");
  const uint32_t n = static_cast<uint32_t>(image.size());
  if (!SetSize(n)) throw EOrvError(Format("Cannot hold an IFO image of %u bytes", n));
  SetBytes(0, image);
  // An image with an invalid header is kept without an error and with empty tables, so callers
  // have to ask IsValid. If placing fails, the tables are emptied again so that none stays half
  // set up, while the image bytes remain.
  if (IsValid()) {
    try {
      PlaceTables();
    } catch (...) {
      ResetTables();
      throw;
    }
  }
  return n;
}

uint32_t TIfo::LoadFromStream(QIODevice& stream) {
  const qint64 size = stream.size() - stream.pos();
  if (size < 0 || size > 0xFFFFFFFFLL) throw EOrvError("Invalid IFO file: larger than 4 GB");
  std::vector<uint8_t> image(static_cast<size_t>(size));
  qint64 done = 0;
  while (done < size) {
    const qint64 n = stream.read(reinterpret_cast<char*>(image.data()) + done, size - done);
    // A read may deliver less than asked, hence the loop; zero bytes before the end counts as a
    // failure too.
    if (n <= 0) throw EOrvFileError(Format("Cannot read IFO file: %s", stream.errorString().toStdString()));
    done += n;
  }
  return LoadFromImage(std::move(image));
}

void TIfo::SaveToStream(QIODevice& stream) const { TIfoPart::SaveToStream(stream); }

void TIfo::SaveToFile(const QString& name) {
  QSaveFile file(name);
  if (!file.open(QIODevice::WriteOnly))
    throw EOrvFileError(Format("Cannot create file %s: %s", name.toStdString(), file.errorString().toStdString()));
  SaveToStream(file);
  if (!file.commit())
    throw EOrvFileError(Format("Cannot write file %s: %s", name.toStdString(), file.errorString().toStdString()));
  // Reached only after a successful commit, so a failed save keeps the old name.
  m_fileName = name;
}

void TIfo::LoadFromFile(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly))
    throw EOrvFileError(Format("Cannot open file %s: %s", name.toStdString(), file.errorString().toStdString()));
  if (file.size() > kMaxIfoFileBytes)
    throw EOrvError(Format("Invalid IFO file %s: %d bytes is more than a navigation file holds", name.toStdString(),
                           static_cast<int64_t>(file.size())));
  m_fileName = name;
  bool number = false;
  // The last eight characters of "VTS_05_0.IFO" are "05_0.IFO", giving 5; for "VIDEO_TS.IFO" the
  // two characters are "O_", giving 0. The range test also rejects text such as "-1", which does
  // parse as a number.
  const int n = name.size() >= 8 ? name.mid(name.size() - 8, 2).toInt(&number) : 0;
  m_titleSetNumber = number && n >= 0 && n <= 99 ? static_cast<uint8_t>(n) : 0;
  // Set before the read so that it already applies while the tables are placed; it stays set
  // afterwards.
  m_acceptShortEndAddresses = true;
  LoadFromStream(file);
}

bool TIfo::CheckAndFix() { return CheckAndFix(TTitleSetReAllocator(m_fileName)); }

bool TIfo::CheckAndFix(const TTitleSetReAllocator& layout) {
  bool changed = false;
  auto update = [&](uint32_t field, uint32_t value) {
    if (DWord(field) == value) return false;
    SetDWord(field, value);
    changed = true;
    return true;
  };
  if (IsVts()) {
    const int n = m_titleSetNumber;
    // The title-set number selects the layout entry. If it is outside the layout, this call throws
    // before any field has been changed.
    const uint32_t a = layout.IfoLastSector(n);
    const bool ifoResized = update(IfoHeader::IFO_LAST_SECTOR, a);
    const uint32_t menu = DWord(IfoHeader::MENU_VOBS);
    bool menuRewritten = false;
    if (ifoResized || (menu != 0 && menu != a + 1)) {
      menuRewritten = true;
      update(IfoHeader::MENU_VOBS, a + 1);
    }
    // Starts count from the set's own first sector. With a 10-sector IFO and a 5-sector menu, a is
    // 9, the menu starts at 10 and the title VOBs at 15.
    const uint32_t title = a + 1 + layout.MenuVobSectors(n);
    const uint32_t old = DWord(Vtsi::VTSTT_VOBS);
    if (menuRewritten || (old != 0 && old != title)) update(Vtsi::VTSTT_VOBS, title);
    // The layout counts from the start of the disc, the header from the start of the set, hence
    // the subtraction.
    update(IfoHeader::LAST_SECTOR, layout.LastSector(n) - layout.StartSector(n));
    return changed;
  }
  const uint32_t a = layout.IfoLastSector(0);
  const bool ifoResized = update(IfoHeader::IFO_LAST_SECTOR, a);
  const uint32_t menu = DWord(IfoHeader::MENU_VOBS);
  if (ifoResized || (menu != 0 && menu != a + 1)) update(IfoHeader::MENU_VOBS, a + 1);
  update(IfoHeader::LAST_SECTOR, layout.LastSector(0));
  TVMG_PTT_SRPT_Table& titles = *m_ttSrpt;
  if (titles.Size() > 0) {
    for (uint32_t t = 0; t < titles.TitleCount(); ++t) {
      const int set = titles.TitleSetNumber(t);
      // A title whose set lies beyond the layout gets start sector 0.
      const uint32_t start = set <= layout.Count() ? layout.StartSector(set) : 0;
      if (titles.StartSector(t) != start) {
        titles.SetStartSector(t, start);
        changed = true;
      }
    }
  }
  return changed;
}

TTitleSetReAllocator::TTitleSetReAllocator(const QString& path) {
  const QFileInfo info(path);
  const QDir dir = info.isDir() ? QDir(path) : info.absoluteDir();
  m_folder = dir.absolutePath();
  if (!m_folder.endsWith('/')) m_folder += '/';
  auto sectors = [&](const std::string& name) -> int64_t {
    const QFileInfo f(m_folder + QString::fromStdString(name));
    // Rounds up, so 2049 bytes take 2 sectors; a missing file takes none.
    return f.isFile() ? (f.size() + kSector - 1) / kSector : 0;
  };
  auto exists = [&](const std::string& name) { return QFileInfo(m_folder + QString::fromStdString(name)).isFile(); };
  // Signed: an empty set ends one sector before it starts.
  auto clamp = [](int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 0xFFFFFFFFLL)); };
  const int64_t i0 = sectors("VIDEO_TS.IFO"), m0 = sectors("VIDEO_TS.VOB");
  m_sets[0] = {clamp(m0), 0, clamp(2 * i0 + m0 - 1), clamp(i0 - 1)};
  int64_t total = 2 * i0 + m0;
  // Kept unclamped: without VMG files it is -1, and the first title set then correctly starts at
  // sector 0. It remains one less than total throughout the loop.
  int64_t previousLast = total - 1;
  for (int n = 1; n < kMaxSets; ++n) {
    // Raised before the files are examined, so Count() includes the empty set that ends the scan.
    m_count = n;
    const int64_t i = sectors(Format("VTS_%.2d_0.IFO", n));
    const int64_t menu = sectors(Format("VTS_%.2d_0.VOB", n));
    int64_t c = menu;
    // Parts count only up to the first gap in their numbering.
    for (int part = 1; part <= 9 && exists(Format("VTS_%.2d_%d.VOB", n, part)); ++part)
      c += sectors(Format("VTS_%.2d_%d.VOB", n, part));
    const int64_t first = previousLast + 1;
    TSet& set = m_sets[n];
    set.menuVobSectors = clamp(menu);
    set.firstSector = clamp(first);
    set.lastIfoSector = clamp(i - 1);
    // The IFO counts twice because of its BUP. A set starting at 50 with a 10-sector IFO and 105
    // VOB sectors ends at 174, and the next starts at 175.
    set.lastSector = clamp(first + c + 2 * i - 1);
    total += c + 2 * i;
    previousLast = first + c + 2 * i - 1;
    if (i == 0 && c == 0) break;
  }
  m_total = clamp(total);
}

const TTitleSetReAllocator::TSet& TTitleSetReAllocator::Set(int n) const {
  if (n < 0 || n > m_count) throw EOrvError("Index of of bounds");
  return m_sets[n];
}

uint32_t TTitleSetReAllocator::StartSector(int n) const { return Set(n).firstSector; }
uint32_t TTitleSetReAllocator::LastSector(int n) const { return Set(n).lastSector; }
uint32_t TTitleSetReAllocator::IfoLastSector(int n) const { return Set(n).lastIfoSector; }
uint32_t TTitleSetReAllocator::MenuVobSectors(int n) const { return Set(n).menuVobSectors; }

uint32_t TitlesetSectorCount(const TIfo& ifo, const QString& folder) {
  const QDir dir(folder);
  uint64_t total = 0;
  auto sizeOf = [&](const std::string& name) -> int64_t {
    const QFileInfo info(dir.filePath(QString::fromStdString(name)));
    return info.exists() && info.isFile() ? info.size() : -1;
  };
  const int n = ifo.TitleSetNumber();
  if (n > 0) {
    if (const int64_t s = sizeOf(Format("VTS_%.2d_0.VOB", n)); s > 0) total += s;
    for (int part = 1; part <= 9; ++part) {
      const int64_t s = sizeOf(Format("VTS_%.2d_%d.VOB", n, part));
      // Missing is -1 and ends the loop, whereas an empty part is 0 and does not.
      if (s < 0) break;
      total += s;
    }
  } else if (const int64_t s = sizeOf("VIDEO_TS.VOB"); s > 0) {
    total += s;
  }
  // Dividing by 1024 rather than 2048 counts the IFO twice: 20480 bytes give 20 sectors, 10 each
  // for IFO and BUP.
  return static_cast<uint32_t>(total / kSector + ifo.Size() / 1024);
}
