#include "IFO/subtitles/U_Subtitles.h"

#include "Common/U_Exceptions.h"
#include "Common/U_UnicodeUtils.h"
#include "IFO/files/U_DvdLanguages.h"

#include <QDateTime>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace {

// Subtitle files are small; anything larger is not one.
constexpr qint64 MaxSubtitleFileSize = 64 * 1024 * 1024;

constexpr int VobSubPackSize = 2048;

// The picture a SubRip event is drawn into; the background is black and fully transparent.
constexpr int TextPictureWidth = 720;
constexpr int PalTextPictureHeight = 572;
constexpr int NtscTextPictureHeight = 476;
constexpr uint32_t TextPictureBackground = 0xFF000000;
constexpr int MinShortenedDurationMs = 40;  // one PAL frame, longer than an NTSC frame
constexpr int WesternCodePage = 1252;
// A piece of a text line (between "/n" separators) is cut to this many characters; no code page
// takes more than four bytes for one.
constexpr qsizetype MaxPieceChars = 1024;
constexpr qsizetype MaxPieceBytes = 4 * MaxPieceChars;

bool IsValidUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(bytes);
  return !decoder.hasError();
}

bool ReadWholeFile(const QString& name, QByteArray& bytes, QString& error) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) {
    error = name + QStringLiteral(": ") + file.errorString();
    return false;
  }
  if (file.size() > MaxSubtitleFileSize) {
    error = QStringLiteral("%1 is too large for a subtitle file").arg(name);
    return false;
  }
  bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    error = name + QStringLiteral(": ") + file.errorString();
    return false;
  }
  return true;
}

// Splits at CR, LF and CR LF.
std::vector<QByteArray> SplitLines(const QByteArray& bytes) {
  std::vector<QByteArray> lines;
  qsizetype begin = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\r' && c != '\n') continue;
    lines.push_back(bytes.mid(begin, i - begin));
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    begin = i + 1;
  }
  if (begin < bytes.size()) lines.push_back(bytes.mid(begin));
  return lines;
}

// "hh:mm:ss,zzz" with tolerance for blanks, "." or ":" before the fraction and fewer digits.
// A time that is not valid (including hours of 24 or more) gives 0.
int64_t ReadSrtTime(const char*& p, const char* end, bool& valid) {
  valid = false;
  auto skipBlanks = [&] {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
  };
  auto number = [&](int64_t& value, int maxDigits) {
    skipBlanks();
    int digits = 0;
    value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (digits < maxDigits) value = value * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    return digits > 0;
  };
  auto separator = [&](const char* allowed) {
    skipBlanks();
    if (p < end && std::strchr(allowed, *p)) {
      ++p;
      return true;
    }
    return false;
  };
  int64_t h = 0, m = 0, s = 0, ms = 0;
  if (!number(h, 9) || !separator(":") || !number(m, 9) || !separator(":") || !number(s, 9)) return 0;
  const char* beforeFraction = p;
  if (separator(",.:")) {
    skipBlanks();
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (digits < 3) ms = ms * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0) p = beforeFraction;
    for (int d = digits; d < 3 && digits > 0; ++d) ms *= 10;
  }
  if (h >= 24 || m >= 60 || s >= 60) return 0;
  valid = true;
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// "start --> end": true when both times are valid; else both are 0.
bool ParseSrtTimeLine(const QByteArray& line, int64_t& start, int64_t& end) {
  const char* p = line.constData();
  const char* last = p + line.size();
  start = end = 0;
  bool valid = false;
  const int64_t from = ReadSrtTime(p, last, valid);
  if (!valid) return false;
  while (p < last && (*p == ' ' || *p == '\t')) ++p;
  int dashes = 0;
  while (p < last && *p == '-') {
    ++dashes;
    ++p;
  }
  if (dashes == 0 || p >= last || *p != '>') return false;
  ++p;
  const int64_t to = ReadSrtTime(p, last, valid);
  if (!valid) return false;
  start = from;
  end = to;
  return true;
}

bool IsDigitsOnly(const QByteArray& text) {
  if (text.isEmpty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

QString DefaultLanguage() { return QString::fromLatin1(GetUserDvdLanguage().code); }

uint16_t ReadBigEndian16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Program-stream layout of a VobSub pack.
constexpr uint8_t PackStartCode[4] = {0x00, 0x00, 0x01, 0xBA};
constexpr uint8_t PrivateStream1StartCode[4] = {0x00, 0x00, 0x01, 0xBD};
constexpr int PackHeaderSize = 14;      // MPEG-2 pack header before its stuffing
constexpr int PackStuffingByte = 13;    // low 3 bits: stuffing length
constexpr int PesLengthOffset = 4;
constexpr int PesHeaderDataLengthOffset = 8;
constexpr int PesFixedHeaderSize = 9;   // start code, length, two flag bytes, header data length

enum class TPackParse { Ok, NotSubPicture, Damaged };

struct TPackPayload {
  uint8_t subStreamId = 0;
  const uint8_t* data = nullptr;
  int size = 0;
};

// Finds the sub-picture payload of one 2048-byte pack, checking every offset against the pack.
TPackParse ParseVobSubPack(const uint8_t* pack, TPackPayload& payload, QString& problem) {
  if (!std::equal(PackStartCode, PackStartCode + 4, pack) || (pack[4] & 0xC0) != 0x40) {
    problem = QStringLiteral("no MPEG-2 pack header");
    return TPackParse::Damaged;
  }
  const int pes = PackHeaderSize + (pack[PackStuffingByte] & 7);
  if (pes + PesFixedHeaderSize + 1 > VobSubPackSize) {
    problem = QStringLiteral("pack header overruns the pack");
    return TPackParse::Damaged;
  }
  if (!std::equal(PrivateStream1StartCode, PrivateStream1StartCode + 4, pack + pes)) {
    problem = QStringLiteral("no private stream 1 packet");
    return TPackParse::NotSubPicture;
  }
  const int pesLength = ReadBigEndian16(pack + pes + PesLengthOffset);
  const int headerDataLength = pack[pes + PesHeaderDataLengthOffset];
  const int packetEnd = pes + 6 + pesLength;
  const int subStreamIdAt = pes + PesFixedHeaderSize + headerDataLength;
  if (packetEnd > VobSubPackSize) {
    problem = QStringLiteral("packet length overruns the pack");
    return TPackParse::Damaged;
  }
  if (subStreamIdAt + 1 > packetEnd) {
    problem = QStringLiteral("packet header longer than the packet");
    return TPackParse::Damaged;
  }
  payload.subStreamId = pack[subStreamIdAt];
  payload.data = pack + subStreamIdAt + 1;
  payload.size = packetEnd - (subStreamIdAt + 1);
  return TPackParse::Ok;
}

bool StartsEarlier(const std::unique_ptr<TSttFrame>& a, const std::unique_ptr<TSttFrame>& b) {
  return a->Start < b->Start;
}

// Entries that start together are shown together: one event with their lines in file order, from
// their start to the later of their ends. The frames come in file order and leave in start order.
std::vector<std::unique_ptr<TSttFrame>> JoinEqualStarts(std::vector<std::unique_ptr<TSttFrame>> frames) {
  std::stable_sort(frames.begin(), frames.end(), StartsEarlier);
  std::vector<std::unique_ptr<TSttFrame>> joined;
  joined.reserve(frames.size());
  for (auto& frame : frames) {
    if (joined.empty() || joined.back()->Start != frame->Start) {
      joined.push_back(std::move(frame));
      continue;
    }
    TSttFrame& into = *joined.back();
    into.Lines += frame->Lines;
    into.Duration = std::max(into.Duration, frame->Duration);
    into.Entries += frame->Entries;
  }
  return joined;
}

// Whether this run of the program has read the file, as it stands and in this code page, before:
// its reading warnings were logged then.
bool ReadBeforeInThisRun(const QString& name, int codePage) {
  static std::mutex mutex;
  static std::set<QString> read;
  const QFileInfo info(name);
  const QString key = QStringLiteral("%1|%2|%3|%4")
                          .arg(info.absoluteFilePath())
                          .arg(info.size())
                          .arg(info.lastModified().toMSecsSinceEpoch())
                          .arg(codePage);
  const std::lock_guard lock(mutex);
  return !read.insert(key).second;
}

QString MsAsText(int64_t ms) {
  const int64_t total = std::max<int64_t>(ms, 0);
  return QStringLiteral("%1:%2:%3.%4")
      .arg(total / 3600000, 2, 10, QLatin1Char('0'))
      .arg(total / 60000 % 60, 2, 10, QLatin1Char('0'))
      .arg(total / 1000 % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 1000, 3, 10, QLatin1Char('0'));
}

// Draws the most lines from the top whose sub-picture unit fits a player's buffer and builds that
// unit; returns their count (size 0 when not even an empty picture fits). The unit grows with its
// lines, so halving the count between one that fits and one that does not finds it in a few
// drawings, where dropping one line at a time would draw a tall subtitle once per line.
qsizetype KeepLinesThatFit(TSubtitleMap8& map, TSPUH& unit, const TSubPictureDescription& description,
                           TSubPictureArea& area, size_t& size) {
  qsizetype drawn = -1;
  auto fits = [&](qsizetype lines) {
    map.ShowFirstLines(lines);
    drawn = lines;
    area = map.GetArea();
    size_t needed = 0;
    size = unit.TryBuildSubPictureUnit(description, MaxPlayableSubPictureUnit, needed);
    return size != 0;
  };
  qsizetype fitting = 0, tooMany = map.LayoutLineCount();
  if (!fits(fitting)) return 0;
  while (tooMany - fitting > 1) {
    const qsizetype middle = fitting + (tooMany - fitting) / 2;
    (fits(middle) ? fitting : tooMany) = middle;
  }
  if (drawn != fitting) fits(fitting);
  return fitting;
}

}  // namespace

bool IsRightToLeftCodePage(uint32_t codePage) {
  switch (codePage) {
    case 708: case 709: case 710: case 720: case 862: case 864: case 1255: case 1256:
    case 10004: case 10005: case 20420: case 20424: case 28596: case 28598: case 38598:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// TSttFrame

int64_t TSttFrame::Pts() const {
  int64_t pts = Start * 90;
  if (ISttOutputStream* stream = File ? File->StreamAvStream(StreamId & 31) : nullptr) {
    if (stream->StartTime() > 0) pts += stream->StartTime();
  }
  return pts;
}

int32_t TSttFrame::OutputStreamIndex() const {
  ISttOutputStream* stream = File ? File->StreamAvStream(StreamId & 31) : nullptr;
  return stream ? stream->Index() : 0;
}

int TSttFrame::RenderTextPacket(TSttPacket& packet, bool pal, TDVDPalette& palette) {
  const TSttFile& file = *File;
  TSubtitleMap8 map(TextPictureWidth, palette, pal ? PalTextPictureHeight : NtscTextPictureHeight);
  map.SetBackground(TextPictureBackground);
  map.SetTextColor(ColorToRgb(file.Font.color));
  map.SetOutlineColor(ColorToRgb(file.OutlineColor));
  map.LineBreak = file.LineBreak;
  map.SetLines(Lines);
  map.SetFont(file.Font);
  map.RightToLeft = IsRightToLeftCodePage(file.CodePage);
  map.DirectionFromText = file.IsUnicodeText();
  map.RelativePosition = file.RelativePosition;
  map.Update();
  TSubPictureArea area = map.GetArea();

  const int64_t maxMs = std::numeric_limits<uint32_t>::max();
  TSubPictureDescription description;
  description.start = uint32_t(std::clamp<int64_t>(Start, 0, maxMs));
  description.end = uint32_t(std::clamp<int64_t>(Start + Duration, 0, maxMs));
  description.areaCount = 1;
  description.areas = &area;
  description.forced = 0;
  description.pal = pal ? 1 : 0;

  TSPUH unit;
  unit.Palette = &palette;
  unit.TimeStamp = Start * 90;
  size_t needed = 0;
  size_t size = unit.TryBuildSubPictureUnit(description, MaxPlayableSubPictureUnit, needed);
  // A unit larger than a player's buffer loses lines from its end until it fits.
  qsizetype droppedLines = 0;
  if (size == 0) {
    const qsizetype all = map.LayoutLineCount();
    droppedLines = all - KeepLinesThatFit(map, unit, description, area, size);
  }
  const std::string entry = MsAsText(Start).toStdString();
  const std::string fileName = QFileInfo(file.FileName()).fileName().toStdString();
  if (size == 0) {
    File->LogF(TSeverity::EVT_WARNING,
               "Subtitle at %s skipped: its sub-picture unit of %d bytes is larger than the %d bytes a player accepts",
               entry, needed, MaxPlayableSubPictureUnit);
    return 0;
  }
  if (droppedLines > 0) {
    File->LogF(TSeverity::EVT_WARNING,
               "Subtitle at %s of %s: its last %d lines are left out, the sub-picture unit would be larger than the "
               "%d bytes a player accepts",
               entry, fileName, droppedLines, MaxPlayableSubPictureUnit);
  }
  if (map.IsCut()) {
    File->LogF(TSeverity::EVT_WARNING,
               "Subtitle at %s of %s does not fit in the sub-picture even wrapped shorter: part of its text is cut",
               entry, fileName);
  }
  packet.pts = packet.dts = Pts();
  packet.duration = Duration * 90;
  packet.streamIndex = OutputStreamIndex();
  packet.data = unit.Bytes();
  File->PacketsProvided += Entries;
  return int(size);
}

int TSttFrame::ReadVobSubPacket(TSttPacket& packet) {
  TSttFile& file = *File;
  if (file.IsStreamDiscarded(StreamId & 31)) return 0;
  const std::string subName = file.FileName().toStdString();
  auto skip = [&](const QString& problem, int64_t at) {
    file.LogF(TSeverity::EVT_WARNING, "Subtitle at %s skipped: the unit at offset %d of %s is damaged (%s)",
              MsAsText(Start).toStdString(), at, subName, problem.toStdString());
    return 0;
  };
  QFile* sub = file.SubFile();
  if (!sub || !sub->isOpen()) return skip(QStringLiteral("the file is not open"), SubPosition);

  uint8_t pack[VobSubPackSize];
  auto readPack = [&](int64_t at) {
    return at >= 0 && sub->seek(at) && sub->read(reinterpret_cast<char*>(pack), VobSubPackSize) == VobSubPackSize;
  };
  if (!readPack(SubPosition)) return skip(QStringLiteral("beyond the end of the file"), SubPosition);
  TPackPayload payload;
  QString problem;
  if (ParseVobSubPack(pack, payload, problem) != TPackParse::Ok) return skip(problem, SubPosition);
  // The index points at a unit of another stream: the file pair does not belong together, which
  // stops the conversion.
  if (payload.subStreamId != StreamId)
    throw EOrvError::Fmt("The subtitle file %s does not match its index: the unit at offset %d (0x%x) has stream id "
                         "0x%x where the index names 0x%x",
                         subName, SubPosition, SubPosition, payload.subStreamId, StreamId);
  if (payload.size < 2) return skip(QStringLiteral("no unit size"), SubPosition);
  const int unitSize = ReadBigEndian16(payload.data);
  if (unitSize < 4) return skip(QStringLiteral("unit size below 4 bytes"), SubPosition);
  if (size_t(unitSize) > MaxPlayableSubPictureUnit) {
    file.LogF(TSeverity::EVT_WARNING,
              "Subtitle at %s skipped: its sub-picture unit of %d bytes is larger than the %d bytes a player accepts",
              MsAsText(Start).toStdString(), unitSize, MaxPlayableSubPictureUnit);
    return 0;
  }

  std::vector<uint8_t> unit;
  unit.reserve(size_t(unitSize));
  unit.insert(unit.end(), payload.data, payload.data + std::min(payload.size, unitSize));
  // The rest follows in later packs of the same stream; packs of other streams are passed over.
  int64_t position = SubPosition + VobSubPackSize;
  while (int(unit.size()) < unitSize) {
    if (!readPack(position)) return skip(QStringLiteral("the unit is cut by the end of the file"), SubPosition);
    const TPackParse parsed = ParseVobSubPack(pack, payload, problem);
    if (parsed == TPackParse::Damaged) return skip(problem, position);
    position += VobSubPackSize;
    if (parsed != TPackParse::Ok || payload.subStreamId != StreamId) continue;
    const int wanted = unitSize - int(unit.size());
    unit.insert(unit.end(), payload.data, payload.data + std::min(payload.size, wanted));
  }

  packet.pts = packet.dts = Pts();
  // The end lies inside the unit: the multiplexer needs it to point later VOBUs at a unit still shown.
  packet.duration = SpuDisplayDuration(unit.data(), unit.size());
  packet.streamIndex = OutputStreamIndex();
  packet.data = std::move(unit);
  ++file.PacketsProvided;
  return unitSize;
}

// ---------------------------------------------------------------------------------------------
// TSttFrameList

TSttFrame* TSttFrameList::Add(std::unique_ptr<TSttFrame> frame) {
  const auto at = std::lower_bound(m_frames.begin(), m_frames.end(), frame->Start,
                                   [](const std::unique_ptr<TSttFrame>& f, int64_t start) { return f->Start < start; });
  return m_frames.insert(at, std::move(frame))->get();
}

void TSttFrameList::AddAll(std::vector<std::unique_ptr<TSttFrame>> frames) {
  std::stable_sort(frames.begin(), frames.end(), StartsEarlier);
  // Added one by one, each goes before those that start with it: equal starts end up reversed.
  for (auto run = frames.begin(); run != frames.end();) {
    const auto next = std::upper_bound(run, frames.end(), *run, StartsEarlier);
    std::reverse(run, next);
    run = next;
  }
  std::vector<std::unique_ptr<TSttFrame>> merged;
  merged.reserve(frames.size() + m_frames.size());
  // At equal starts the new frames come first, as one by one.
  std::merge(std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()),
             std::make_move_iterator(m_frames.begin()), std::make_move_iterator(m_frames.end()),
             std::back_inserter(merged), StartsEarlier);
  m_frames = std::move(merged);
}

void TSttFrameList::Reset() { m_index = 0; }

void TSttFrameList::Next() {
  if (m_index < Count()) ++m_index;
}

TSttFrame* TSttFrameList::Current() const { return m_index < Count() ? m_frames[size_t(m_index)].get() : nullptr; }

void TSttFrameList::Clear() {
  m_frames.clear();
  m_index = 0;
}

// ---------------------------------------------------------------------------------------------
// TSttFile

struct TSttFile::TIdxState {
  std::vector<std::unique_ptr<TSttFrame>> frames;
};

TSttFile::TSttFile(TSttFrameList* frameList) : m_frameList(frameList) {
  const QString language = DefaultLanguage();
  for (auto& code : m_languages) {
    code[0] = language.isEmpty() ? 0 : char(language[0].unicode());
    code[1] = language.isEmpty() ? 0 : char(language[1].unicode());
  }
}

TSttFile::~TSttFile() = default;

void TSttFile::Assign(const TSttFile& source) {
  SetFileName(source.m_fileName);
  m_languages = source.m_languages;
  Font = source.Font;
  OutlineColor = source.OutlineColor;
  LineBreak = source.LineBreak;
  CodePage = source.CodePage;
  m_vobSubPalette = source.m_vobSubPalette;
  m_paletteGiven = source.m_paletteGiven;
  RelativePosition = source.RelativePosition;
  m_discard = source.m_discard;
}

void TSttFile::ClearParsedState() {
  m_srtParsed = false;
  m_unicodeText = false;
  m_entryCount = 0;
  m_present.fill(false);
  m_vobSubWidth = m_vobSubHeight = 0;
  m_currentStreamId = 0x20;
}

void TSttFile::SetFileName(const QString& name) {
  CloseSubFile();
  ClearParsedState();
  const QString extension = QFileInfo(name).suffix().toLower();
  // The other half of a VobSub pair; names are case-sensitive here, so "MOVIE.IDX" pairs with
  // "MOVIE.SUB" when only that one exists.
  auto withExtension = [&](const char* ext) {
    const QString stem = name.left(name.size() - QFileInfo(name).suffix().size());
    const QString lower = stem + QLatin1String(ext);
    const QString upper = stem + QString::fromLatin1(ext).toUpper();
    return !QFileInfo::exists(lower) && QFileInfo::exists(upper) ? upper : lower;
  };
  m_indexFileName.clear();
  m_fileName = name;
  if (extension == QLatin1String("sub")) {
    m_kind = TSttKind::VobSub;
    m_indexFileName = withExtension("idx");
  } else if (extension == QLatin1String("idx")) {
    m_kind = TSttKind::VobSub;
    m_indexFileName = name;
    m_fileName = withExtension("sub");
  } else if (extension == QLatin1String("srt")) {
    m_kind = TSttKind::SubRip;
  } else {
    m_kind = TSttKind::None;
    return;
  }
  if (!m_frameList && Load() == 0) m_kind = TSttKind::None;
}

int TSttFile::Load() {
  if (m_entryCount != 0) return m_entryCount;
  m_paletteGiven = false;
  switch (m_kind) {
    case TSttKind::SubRip:
      m_entryCount = LoadSrt();
      break;
    case TSttKind::VobSub:
      m_entryCount = LoadIdx();
      break;
    case TSttKind::None:
      m_entryCount = 0;
      break;
  }
  return m_entryCount;
}

void TSttFile::AddFrames(std::vector<std::unique_ptr<TSttFrame>> frames) {
  if (m_frameList) m_frameList->AddAll(std::move(frames));
}

int TSttFile::LoadSrt() {
  if (m_srtParsed) return 0;
  m_currentStreamId = 0x20;
  m_present.fill(false);
  m_present[0] = true;

  QByteArray bytes;
  QString error;
  if (!ReadWholeFile(m_fileName, bytes, error)) {
    LogF(TSeverity::EVT_WARNING, "subtitle file loading error: [%s]", error.toStdString());
    return 0;
  }
  const std::string name = m_fileName.toStdString();
  m_readingWarningsLogged = ReadBeforeInThisRun(m_fileName, CodePage);
  int codePage = CodePage;
  if (bytes.startsWith("\xEF\xBB\xBF")) {
    bytes.remove(0, 3);
    codePage = kSystemAnsiCodePage;
  } else if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
    codePage = bytes.startsWith("\xFF\xFE") ? 1200 : 1201;
    bytes.remove(0, 2);
  }
  // Lines of UTF-16 text cannot be cut at single line-end bytes: the whole text becomes UTF-8 first.
  if (codePage == 1200 || codePage == 1201) {
    const auto utf8 = DecodeCodePage(codePage, std::string_view(bytes.constData(), size_t(bytes.size())));
    if (utf8) {
      bytes = QByteArray::fromStdString(*utf8);
      codePage = kSystemAnsiCodePage;
    }
  }
  // Byte-order marks inside the text come from files joined into one: they are no characters.
  bytes.replace("\xEF\xBB\xBF", "");
  if (bytes.contains('\0')) {
    LogReadingWarning("Subtitle file %s is not a SubRip text file: it is left out", name);
    return 0;
  }
  // The system's code page is UTF-8 here, while most SubRip files without a byte-order mark are
  // written in a Western single-byte code page: a file that is not UTF-8 is read as one, as a whole.
  if (codePage == 0) {
    codePage = IsValidUtf8(bytes) ? kSystemAnsiCodePage : WesternCodePage;
    if (codePage == WesternCodePage)
      LogReadingWarning(
          "Subtitle file %s is not UTF-8 text: it is read in code page %d (Western European); choose its code "
          "page if its letters look wrong",
          name, WesternCodePage);
  }
  // Unicode text carries its own direction; a single-byte code page gives it.
  m_unicodeText = codePage == kSystemAnsiCodePage;
  bool unknownCodePageLogged = false;
  int count = 0;
  int skipped = 0;
  // The entry being read: its number as written, whether its time line was read, its times.
  QByteArray entryNumber;
  bool timed = false;
  int64_t start = 0, end = 0;
  QStringList pending;
  std::vector<std::unique_ptr<TSttFrame>> frames;
  bool entryBegun = false;
  bool previousBlank = false;
  auto skip = [&](const char* why) {
    ++skipped;
    LogReadingWarning("SubRip entry %s of %s %s: the entry is left out", entryNumber.toStdString(), name, why);
  };
  auto flush = [&] {
    if (!entryBegun) return;
    if (!timed) {
      skip("has no time line that can be read");
      return;
    }
    if (pending.isEmpty()) return;
    if (end <= start) {
      skip(Format("ends at %s, not after its start at %s", MsAsText(end).toStdString(), MsAsText(start).toStdString())
               .c_str());
      return;
    }
    if (pending.last().trimmed().isEmpty()) pending.removeLast();
    auto frame = std::make_unique<TSttFrame>();
    frame->File = this;
    frame->Start = start;
    frame->Duration = end - start;
    frame->StreamId = 0x20;
    frame->Lines = pending;
    frames.push_back(std::move(frame));
    ++count;
  };

  const std::vector<QByteArray> lines = SplitLines(bytes);
  auto isTimeLine = [&](size_t i) {
    int64_t from = 0, to = 0;
    return i < lines.size() && ParseSrtTimeLine(lines[i].trimmed(), from, to);
  };
  // An entry written without its number is named by its place in the file.
  auto beginEntry = [&](const QByteArray& number) {
    flush();
    entryBegun = true;
    entryNumber = number.isEmpty() ? QByteArray::number(count + skipped + 1) : number;
    timed = false;
    start = end = 0;
    pending.clear();
  };
  for (size_t index = 0; index < lines.size(); ++index) {
    const QByteArray& line = lines[index];
    const QByteArray trimmed = line.trimmed();
    // Where an entry can begin (the file's start, after a blank line) a number alone begins one;
    // elsewhere only when a time line follows it, so a text line "1984" stays text. A time line
    // always begins an entry, even one written straight after the text of the last.
    if (IsDigitsOnly(trimmed) && (!entryBegun || previousBlank || isTimeLine(index + 1))) {
      beginEntry(trimmed);
    } else if ((!entryBegun || timed) && isTimeLine(index)) {
      beginEntry(QByteArray());
      timed = ParseSrtTimeLine(trimmed, start, end);
    } else if (!entryBegun) {
      // Lines before the first entry are ignored.
    } else if (!timed) {
      // A line that is no readable time line leaves the next line to be read as the time line.
      timed = ParseSrtTimeLine(trimmed, start, end);
    } else {
      // "/n" inside a line separates two lines; an empty piece ends the line. Each piece is cut
      // short, before it is decoded.
      QList<QByteArray> parts;
      for (qsizetype from = 0;;) {
        const qsizetype at = line.indexOf("/n", from);
        const qsizetype length = at < 0 ? line.size() - from : at - from;
        parts.push_back(line.mid(from, std::min(length, MaxPieceBytes)));
        if (at < 0 || parts.back().isEmpty()) break;
        from = at + 2;
      }
      for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i].isEmpty()) break;
        const std::optional<std::string> decoded =
            DecodeCodePage(codePage, std::string_view(parts[i].constData(), size_t(parts[i].size())));
        if (!decoded && !unknownCodePageLogged) {
          LogReadingWarning("Code page %d of %s cannot be decoded: its text is read as UTF-8", int(CodePage), name);
          unknownCodePageLogged = true;
        }
        QString text = decoded ? QString::fromStdString(*decoded) : QString::fromUtf8(parts[i]);
        text.truncate(MaxPieceChars);
        pending.push_back(text);
      }
    }
    previousBlank = trimmed.isEmpty();
  }
  flush();
  AddFrames(JoinEqualStarts(std::move(frames)));
  if (count == 0 && skipped == 0)
    LogReadingWarning("Subtitle file %s holds no subtitle that can be shown", name);
  m_srtParsed = true;
  return count;
}

int TSttFile::HandleIdxLine(const QString& rawLine, TIdxState& state) {
  static const char* const keys[] = {"#",          "size",        "org",         "scale",   "alpha",
                                     "smooth",     "fadein/out",  "align",       "time offset",
                                     "forced subs", "palette",    "custom colors", "langidx", "id",
                                     "timestamp"};
  const QString line = rawLine.trimmed();
  int entry = 0;
  for (int i = 0; i < int(std::size(keys)); ++i) {
    if (line.startsWith(QLatin1String(keys[i]))) {
      entry = i;
      break;
    }
  }
  const qsizetype colon = line.indexOf(QLatin1Char(':'));
  const QString value = colon < 0 ? QString() : line.mid(colon + 1).left(255).trimmed();
  auto number = [](const QString& text, int base = 10) {
    bool ok = false;
    const qlonglong n = text.trimmed().toLongLong(&ok, base);
    return ok ? n : 0;
  };

  switch (entry) {
    case 1: {  // size
      const qsizetype x = value.indexOf(QLatin1Char('x'));
      if (x <= 0) {
        m_vobSubWidth = m_vobSubHeight = 0;
      } else {
        m_vobSubWidth = int32_t(number(value.left(x)));
        m_vobSubHeight = int32_t(number(value.mid(x + 1, 3)));
      }
      return 0;
    }
    case 10: {  // palette: "rrggbb, rrggbb, ..."
      std::array<uint32_t, TDVDPalette::MaxEntries> colours{};
      for (int i = 0; i < TDVDPalette::MaxEntries; ++i) {
        const QString hex = value.mid(8 * i, 6);
        bool ok = hex.size() == 6;
        const uint32_t rgb = ok ? hex.toUInt(&ok, 16) : 0;
        if (!ok) throw EOrvError(Format("Malformed palette colour #%d in %s", i + 1, m_indexFileName.toStdString()));
        colours[size_t(i)] = (rgb >> 16 & 0xFF) | (rgb & 0xFF00) | (rgb & 0xFF) << 16;
      }
      m_vobSubPalette = colours;
      m_paletteGiven = true;
      return 0;
    }
    case 13: {  // id: "en, index: 0"
      const int index = int(((number(value.mid(11, 2)) % MaxStreams) + MaxStreams) % MaxStreams);
      m_languages[size_t(index)] = {0, 0};
      if (value.size() >= 2) {
        m_languages[size_t(index)] = {char(value[0].toLower().toLatin1()), char(value[1].toLower().toLatin1())};
      }
      m_present[size_t(index)] = true;
      m_currentStreamId = uint8_t(0x20 + index);
      return 0;
    }
    case 14: {  // timestamp: "00:00:01:000, filepos: 000000000"
      const int64_t ms = number(value.mid(0, 2)) * 3600000 + number(value.mid(3, 2)) * 60000 +
                         number(value.mid(6, 2)) * 1000 + number(value.mid(9, 3));
      bool ok = false;
      const QString positionText = value.mid(23).trimmed();
      const qlonglong position = positionText.toLongLong(&ok, 16);
      if (!ok || position < 0 || positionText.startsWith(QLatin1Char('+'))) return 0;
      // Events before any "id" line belong to stream 0.
      m_present[m_currentStreamId & 31] = true;
      auto frame = std::make_unique<TSttFrame>();
      frame->File = this;
      frame->Start = ms;
      frame->Duration = 0;
      frame->StreamId = m_currentStreamId;
      frame->SubPosition = position;
      state.frames.push_back(std::move(frame));
      return 1;
    }
    default:
      return 0;
  }
}

int TSttFile::LoadIdx() {
  PacketsProvided = 0;
  m_entryCount = 0;
  m_present.fill(false);
  m_currentStreamId = 0x20;
  if (!QFileInfo::exists(m_indexFileName) || !QFileInfo::exists(m_fileName)) {
    LogF(TSeverity::EVT_ERROR, "subtitle file (%s.sub or .idx) is missing",
         QFileInfo(m_indexFileName).completeBaseName().toStdString());
    return 0;
  }
  QByteArray bytes;
  QString error;
  if (!ReadWholeFile(m_indexFileName, bytes, error)) {
    LogF(TSeverity::EVT_WARNING, "subtitle file loading error: [%s]", error.toStdString());
    return 0;
  }
  TIdxState state;
  int count = 0;
  try {
    for (const QByteArray& line : SplitLines(bytes)) count += HandleIdxLine(QString::fromLatin1(line), state);
  } catch (const EOrvError& e) {
    // A damaged index loses this subtitle file only.
    LogF(TSeverity::EVT_WARNING, "subtitle file loading error: [%s]", e.what());
    m_present.fill(false);
    m_paletteGiven = false;
    return 0;
  }
  AddFrames(std::move(state.frames));
  return count;
}

int TSttFile::StreamCount() const { return int(std::count(m_present.begin(), m_present.end(), true)); }

int TSttFile::StreamIndexOfPlace(int n) const {
  if (n < 0) return -1;
  for (int i = 0; i < MaxStreams; ++i) {
    if (m_present[size_t(i)] && n-- == 0) return i;
  }
  return -1;
}

bool TSttFile::IsStreamPresent(int streamIndex) const {
  return streamIndex >= 0 && streamIndex < MaxStreams && m_present[size_t(streamIndex)];
}

QString TSttFile::GetStreamLanguage(int n) const {
  const int index = StreamIndexOfPlace(n);
  if (index < 0) return QString();
  const auto& code = m_languages[size_t(index)];
  if (code[0] == 0) return QString();
  return QString::fromLatin1(code.data(), code[1] ? 2 : 1);
}

void TSttFile::SetStreamLanguage(int n, const QString& language) {
  const int index = StreamIndexOfPlace(n);
  if (index < 0) return;
  auto& code = m_languages[size_t(index)];
  if (language.size() < 2) {
    code = {0, 0};
    return;
  }
  code = {char(language[0].toLatin1()), char(language[1].toLatin1())};
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
}

bool TSttFile::GetDiscardStream(int n) const { return n >= 0 && n < MaxStreams && m_discard[size_t(n)]; }

void TSttFile::SetDiscardStream(int n, bool discard) {
  if (n >= 0 && n < MaxStreams) m_discard[size_t(n)] = discard;
}

QString TSttFile::DiscardStreamsText() const {
  QString text;
  for (int n = StreamCount() - 1; n >= 0; --n) text += m_discard[size_t(n)] ? QLatin1Char('1') : QLatin1Char('0');
  return text;
}

void TSttFile::SetDiscardStreamsText(const QString& text) {
  m_discard.fill(false);
  const int count = int(std::min<qsizetype>(text.size(), MaxStreams));
  for (int n = 0; n < count; ++n) m_discard[size_t(n)] = text[text.size() - 1 - n] == QLatin1Char('1');
}

bool TSttFile::IsStreamDiscarded(int streamIndex) const {
  if (!IsStreamPresent(streamIndex)) return false;
  int place = 0;
  for (int i = 0; i < streamIndex; ++i) place += m_present[size_t(i)] ? 1 : 0;
  return m_discard[size_t(place)];
}

bool TSttFile::SetStreamAvStream(int n, ISttOutputStream* stream) {
  int index = StreamIndexOfPlace(n);
  if (index < 0) index = 0;
  const bool wasEmpty = m_outputStreams[size_t(index)] == nullptr;
  m_outputStreams[size_t(index)] = stream;
  return wasEmpty;
}

ISttOutputStream* TSttFile::StreamAvStream(int streamIndex) const {
  return streamIndex >= 0 && streamIndex < MaxStreams ? m_outputStreams[size_t(streamIndex)] : nullptr;
}

void TSttFile::LoadPaletteInto(TDVDPalette& palette) const {
  if (m_paletteGiven) palette.LoadEntries(m_vobSubPalette);
}

bool TSttFile::OpenSubFile() {
  if (m_kind != TSttKind::VobSub) return true;
  CloseSubFile();
  auto file = std::make_unique<QFile>(m_fileName);
  if (!file->open(QIODevice::ReadOnly)) return false;
  m_subFile = std::move(file);
  return true;
}

void TSttFile::CloseSubFile() { m_subFile.reset(); }

// ---------------------------------------------------------------------------------------------
// TSttList

TSttList::TSttList(TDVDPalette* palette) : m_palette(palette) {}

TSttList::~TSttList() = default;

TSttFile* TSttList::AddFile(TAv_input_file* inputFile) {
  auto file = std::make_unique<TSttFile>(&m_frames);
  file->InputFile = inputFile;
  file->OnLog = OnLog;
  m_files.push_back(std::move(file));
  return m_files.back().get();
}

int TSttList::FixSubtitleTimings(TSttFile& file) {
  // VobSub events carry their end inside their units: only SubRip timing is cleaned up.
  if (file.Kind() != TSttKind::SubRip) return 0;
  std::vector<TSttFrame*> frames;
  for (int i = 0; i < m_frames.Count(); ++i) {
    if (m_frames.At(i)->File == &file) frames.push_back(m_frames.At(i));
  }
  if (frames.size() < 3) return 0;
  int shortened = 0;
  TSttFrame* previous = frames[0];
  size_t previousPlace = 0;
  // Frames too short are taken out of the collection: the places of those after them move down.
  size_t removed = 0;
  for (size_t i = 1; i + 1 < frames.size(); ++i) {
    TSttFrame* p = frames[i];
    const size_t place = i - removed;
    if (p->Duration <= 30) {
      file.LogF(TSeverity::EVT_WARNING, "Subtitle frame #%d (stream %d) deleted as its duration is inferior to 30 ms",
                place, p->StreamId);
      ++removed;
      continue;
    }
    if (p->Start < previous->Start + previous->Duration + 50) {
      previous->Duration = std::max<int64_t>(p->Start - previous->Start - 50, MinShortenedDurationMs);
      file.LogF(TSeverity::EVT_WARNING,
                "Subtitle frame #%d (stream %d) duration adjusted to %d ms to avoir overlap with next subtitle",
                previousPlace, previous->StreamId, previous->Duration);
      ++shortened;
    }
    previous = p;
    previousPlace = place;
  }
  return shortened;
}

bool TSttList::PrepareAll() {
  bool ok = true;
  int32_t height = 0;
  const TSttFile* firstWithPalette = nullptr;
  for (auto& file : m_files) {
    file->Load();
    FixSubtitleTimings(*file);
    if (file->Kind() != TSttKind::VobSub) continue;
    if (height == 0) {
      height = file->VobSubHeight();
    } else if (file->VobSubHeight() != height) {
      ok = false;
    }
    if (!file->OpenSubFile()) ok = false;
    // Each VobSub palette replaces the title's: units of the other files show the wrong colours.
    if (file->HasVobSubPalette()) {
      if (!firstWithPalette) {
        firstWithPalette = file.get();
      } else if (file->VobSubPalette() != firstWithPalette->VobSubPalette()) {
        file->LogF(TSeverity::EVT_WARNING,
                   "The palette of %s differs from that of %s: the subtitles of this title share one palette",
                   file->IndexFileName().toStdString(), firstWithPalette->IndexFileName().toStdString());
      }
    }
  }
  m_frames.Reset();
  return ok;
}

bool TSttList::FirstVobSubIsPal(bool& pal) {
  for (auto& file : m_files) {
    if (file->Kind() != TSttKind::VobSub) continue;
    file->Load();
    pal = file->VobSubHeight() > 480;
    return true;
  }
  return false;
}

int64_t TSttList::NextFramePts() const {
  const TSttFrame* frame = m_frames.Current();
  return frame ? frame->Pts() : std::numeric_limits<int64_t>::max();
}

int TSttList::ReadFramePacket(TSttPacket& packet, bool pal) {
  TSttFrame* frame = m_frames.Current();
  if (!frame) return -1;
  m_frames.Next();
  packet = TSttPacket();
  if (frame->File->Kind() == TSttKind::VobSub) return frame->ReadVobSubPacket(packet);
  // Discarded text streams are not rendered at all.
  if (frame->File->IsStreamDiscarded(frame->StreamId & 31)) return 0;
  return frame->RenderTextPacket(packet, pal, *m_palette);
}

void TSttList::CloseSubFiles() {
  for (auto& file : m_files) file->CloseSubFile();
}
