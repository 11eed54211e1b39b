// The main window's place and its dock panels, remembered in the user scope of the store
// ("Software\ORV\Movrana"): the window's position and size, each panel's dock, order, size and
// floating place.

#include "app/window/F_MovranaMain.h"

#include "Common/U_Format.h"
#include "platform/TRegistryStore.h"

#include <QDockWidget>
#include <QScreen>

#include <algorithm>
#include <strings.h>

namespace {

// Ties a stored dock name to a Qt area. Each area occurs twice in the table, once as a multi-dock
// and once as a plain dock, so a name gives one area but an area does not give one name.
struct TDockSite {
  const char* Name;
  Qt::DockWidgetArea Area;
};

// The docks of the window by name; the multi-docks ("Md…") come first, so an area maps to its
// multi-dock when a panel is moved by hand.
constexpr TDockSite kDockSites[] = {
    {"MdBottom", Qt::BottomDockWidgetArea}, {"MdTop", Qt::TopDockWidgetArea},
    {"Mdright", Qt::RightDockWidgetArea},   {"MdLeft", Qt::LeftDockWidgetArea},
    {"DockTop", Qt::TopDockWidgetArea},     {"DockBottom", Qt::BottomDockWidgetArea},
    {"DockLeft", Qt::LeftDockWidgetArea},   {"DockRight", Qt::RightDockWidgetArea},
};

// Ignores case and returns a pointer into the static table, so the result stays valid. An unknown
// name gives null, which SetDock takes as "leave the panel where it is".
const TDockSite* FindDockSite(const std::string& name) {
  for (const auto& site : kDockSites)
    if (strcasecmp(site.Name, name.c_str()) == 0) return &site;
  return nullptr;
}

// The first match wins, so the right area gives "Mdright" and not "DockRight". An area outside the
// table gives null.
const TDockSite* SiteOfArea(Qt::DockWidgetArea area) {
  for (const auto& site : kDockSites)
    if (site.Area == area) return &site;
  return nullptr;
}

// Panels in these areas stand side by side, so x orders them and height is the dock's thickness;
// in the left and right areas it is y and width.
bool IsHorizontalArea(Qt::DockWidgetArea area) {
  return area == Qt::TopDockWidgetArea || area == Qt::BottomDockWidgetArea;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry values of the window

bool TFrm_MovranaMain::ReadRegBool(const std::string& name, bool defaultValue) const {
  TRegistryKey key(TRegistryScope::User);
  // A missing key and a missing value both end in the default, without a message.
  if (!key.OpenKeyReadOnly(kUserKey)) return defaultValue;
  return key.ReadBool(name).value_or(defaultValue);
}

int32_t TFrm_MovranaMain::ReadRegInt(const std::string& name, int32_t defaultValue) const {
  // Window places, sizes and panel positions: a value beyond any screen would overflow their arithmetic.
  constexpr int32_t kLimit = 1 << 20;
  TRegistryKey key(TRegistryScope::User);
  if (!key.OpenKeyReadOnly(kUserKey)) return defaultValue;
  const std::optional<int32_t> value = key.ReadInteger(name);
  if (!value) return defaultValue;
  // Both limits are still accepted: 1048576 passes, while 1048577 is logged and replaced by the
  // default. The default itself is not checked.
  if (*value < -kLimit || *value > kLimit) {
    m_log->AddWarning(Format("The stored value \"%s\" = %d is out of range (%d to %d); %d is used", name, *value,
                             -kLimit, kLimit, defaultValue));
    return defaultValue;
  }
  return *value;
}

std::string TFrm_MovranaMain::ReadRegString(const std::string& name, const std::string& defaultValue) const {
  TRegistryKey key(TRegistryScope::User);
  if (!key.OpenKeyReadOnly(kUserKey)) return defaultValue;
  return key.ReadString(name).value_or(defaultValue);
}

void TFrm_MovranaMain::WriteRegBool(const std::string& name, bool value) {
  TRegistryKey key(TRegistryScope::User);
  // If the key cannot be opened the value is dropped and the caller is not told; the next start
  // then reads the earlier value or the default.
  if (key.OpenKey(kUserKey, true)) key.WriteBool(name, value);
}

void TFrm_MovranaMain::WriteRegInt(const std::string& name, int32_t value) {
  TRegistryKey key(TRegistryScope::User);
  if (key.OpenKey(kUserKey, true)) key.WriteInteger(name, value);
}

void TFrm_MovranaMain::WriteRegString(const std::string& name, const std::string& value) {
  TRegistryKey key(TRegistryScope::User);
  if (key.OpenKey(kUserKey, true)) key.WriteString(name, value);
}

// ---------------------------------------------------------------------------------------------
// Window placement

void TFrm_MovranaMain::RestoreWindowPlacement() {
  // Must come before the panels: a panel without a stored floating place takes its default from
  // the window's x() and y().
  RestorePlacement();
  RestoreDockPanels();
  // Gives back the pixel RestorePlacement held back. With a stored height of 600 the window is
  // first set to 599 and here to 600, so a real size change follows the placing of the panels.
  resize(width(), height() + 1);
  // Last: a resize after it would bring the window back to its normal size.
  if (ReadRegBool("Main_Maximized", false)) setWindowState(windowState() | Qt::WindowMaximized);
}

void TFrm_MovranaMain::RestorePlacement() {
  int left = ReadRegInt("Main_Left", -1);
  int top = ReadRegInt("Main_Top", -1);
  // A missing value reads as -1; the window is moved only when neither coordinate is negative.
  if (left >= 0 && top >= 0) {
    move(left, top);
    // Needed when the window is about to be maximized: moveEvent records nothing in that state,
    // and SavePlacement would otherwise have no frame position to store.
    m_normalPosition = QPoint(left, top);
  }
  const int32_t width = ReadRegInt("Main_Width", -1);
  // The width alone decides whether a size was stored; 300 counts only when the width is there and
  // the height is not.
  const int32_t height = ReadRegInt("Main_Height", 300);
  if (width >= 0) {
    resize(width, height - 1);
    return;
  }
  // First start: room for the tree with its captions, its buttons and a docked preview, within the
  // screen.
  QSize first = kFirstStartSize;
  // Width and height are limited separately: with 1920 x 1040 available, the bound is 1728 x 936.
  if (const QScreen* shown = screen()) first = first.boundedTo(shown->availableGeometry().size() * 9 / 10);
  resize(first.width(), first.height() - 1);
}

void TFrm_MovranaMain::SavePlacement() {
  SaveDockPanel(Dkp_Preview);
  SaveDockPanel(Dkp_Info);
  SaveDockPanel(Dkp_Log);
  WriteRegBool("Main_Maximized", isMaximized());
  // While maximized, geometry() would give the maximized size, and the size to return to would be
  // lost. Both rectangles leave out the window frame, so they supply the size, and the position
  // only as a last resort.
  QRect placement = isMaximized() ? normalGeometry() : geometry();
  // The stored position is the frame's, as move() takes it.
  QPoint position = isMaximized() ? m_normalPosition.value_or(placement.topLeft()) : pos();
  WriteRegInt("Main_Left", position.x());
  WriteRegInt("Main_Top", position.y());
  WriteRegInt("Main_Height", placement.height());
  WriteRegInt("Main_Width", placement.width());
}

void TFrm_MovranaMain::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // The exact comparison shuts out maximized, minimized and full-screen states, so the last normal
  // place survives them. Moves before the window is shown are ignored too.
  if (isVisible() && windowState() == Qt::WindowNoState) m_normalPosition = pos();
}

// ---------------------------------------------------------------------------------------------
// Dock panels

void TFrm_MovranaMain::RestoreDockPanels() {
  // All three panels must be in their docks before the sorting below, which relies on their areas
  // and on the DockPos read here.
  RestoreDockPanel(Dkp_Log, "MdBottom");
  RestoreDockPanel(Dkp_Info, "Mdright");
  RestoreDockPanel(Dkp_Preview, "Mdright");
  // Panels sharing a dock stand in the order of their positions.
  for (const auto& site : kDockSites) {
    // Only the multi-dock entries are used; they cover each of the four areas once, so no area is
    // sorted twice.
    if (site.Name[0] != 'M') continue;
    std::vector<QDockWidget*> docked;
    for (QDockWidget* panel : {Dkp_Log, Dkp_Info, Dkp_Preview})
      if (!panel->isFloating() && dockWidgetArea(panel) == site.Area) docked.push_back(panel);
    if (docked.size() < 2) continue;
    // With Info at 1 and Preview at 0 the order becomes Preview, Info. Equal positions, such as
    // the default 0, keep the order Log, Info, Preview because the sort is stable.
    std::stable_sort(docked.begin(), docked.end(),
                     [this](QDockWidget* a, QDockWidget* b) { return m_panels[a].DockPos < m_panels[b].DockPos; });
    for (QDockWidget* panel : docked) {
      // removeDockWidget hides the panel, so its state is taken first and put back afterwards.
      // isHidden() is used because isVisible() is also false while the main window itself is not
      // shown.
      bool visible = !panel->isHidden();
      removeDockWidget(panel);
      addDockWidget(site.Area, panel);
      panel->setVisible(visible);
    }
  }
}

void TFrm_MovranaMain::RestoreDockPanel(QDockWidget* panel, const std::string& defaultDock) {
  // The object name is the prefix of the stored value names; renaming a panel's object loses its
  // remembered place.
  const std::string name = panel->objectName().toStdString();
  auto& state = m_panels[panel];
  bool visible = ReadRegBool(name + "_Visible", false);
  QRect floating = state.FloatingGeometry.isValid() ? state.FloatingGeometry : panel->geometry();
  int floatingX = ReadRegInt(name + "_FloatingX", x() + 5);
  int floatingY = ReadRegInt(name + "_FloatingY", y() + 5);
  int floatingHeight = ReadRegInt(name + "_FloatingHeight", floating.height());
  int floatingWidth = ReadRegInt(name + "_FloatingWidth", floating.width());
  // A size below 1 would make the rectangle invalid, and the isValid() test above would then pass
  // over it on a later restore.
  state.FloatingGeometry = QRect(floatingX, floatingY, std::max(floatingWidth, 1), std::max(floatingHeight, 1));
  bool isFloating = ReadRegBool(name + "_Floating", false);
  state.DockPos = ReadRegInt(name + "_DockPos", 0);
  std::string dock = ReadRegString(name + "_CurrentDock", "*");
  // "*" stands for "nothing stored" and selects the default dock. A name without a site leaves the
  // panel in its present dock.
  SetDock(panel, dock == "*" ? defaultDock : dock);
  // Read after SetDock, so that the defaults are the panel's size in its new dock.
  int height = ReadRegInt(name + "_Height", panel->height());
  int width = ReadRegInt(name + "_Width", panel->width());
  int splitHeight = ReadRegInt(name + "_SplitHeight", panel->height());
  int splitWidth = ReadRegInt(name + "_SplitWidth", panel->width());

  // Floating comes before the geometry, which then applies to a separate window in screen
  // coordinates; showing comes last, so the panel appears in place.
  panel->setFloating(isFloating);
  if (isFloating) panel->setGeometry(state.FloatingGeometry);
  panel->setVisible(visible);
  if (!isFloating && visible) {
    Qt::DockWidgetArea area = dockWidgetArea(panel);
    // The first call sets the dock's thickness, the second the panel's share along the dock. In
    // the bottom area these are _Height and _SplitWidth, in the right area _Width and
    // _SplitHeight.
    if (IsHorizontalArea(area)) {
      resizeDocks({panel}, {std::max(height, 1)}, Qt::Vertical);
      resizeDocks({panel}, {std::max(splitWidth, 1)}, Qt::Horizontal);
    } else {
      resizeDocks({panel}, {std::max(width, 1)}, Qt::Horizontal);
      resizeDocks({panel}, {std::max(splitHeight, 1)}, Qt::Vertical);
    }
  }
}

void TFrm_MovranaMain::SetDock(QDockWidget* panel, const std::string& dock) {
  const TDockSite* site = FindDockSite(dock);
  if (site == nullptr) return;
  bool visible = !panel->isHidden();
  // Docks of the same area differ only in name: going from "MdLeft" to "DockLeft" moves nothing
  // and only changes CurrentDock.
  if (dockWidgetArea(panel) != site->Area) {
    removeDockWidget(panel);
    addDockWidget(site->Area, panel);
    panel->setVisible(visible);
  }
  // Set after addDockWidget, whose location signal may have stored the area's multi-dock; the name
  // asked for must win.
  m_panels[panel].CurrentDock = site->Name;
}

std::string TFrm_MovranaMain::DockName(QDockWidget* panel) const {
  if (panel->isFloating()) return {};
  auto found = m_panels.find(panel);
  return found != m_panels.end() ? found->second.CurrentDock : std::string();
}

void TFrm_MovranaMain::SaveDockPanel(QDockWidget* panel) {
  const std::string name = panel->objectName().toStdString();
  auto& state = m_panels[panel];
  // A docked panel keeps the floating place remembered earlier, so its dock geometry never
  // overwrites it.
  if (panel->isFloating()) state.FloatingGeometry = panel->geometry();
  // Position inside the dock: the panel's rank among the panels of the same dock, by place.
  int position = 0;
  Qt::DockWidgetArea area = dockWidgetArea(panel);
  if (!panel->isFloating()) {
    for (QDockWidget* other : {Dkp_Log, Dkp_Info, Dkp_Preview}) {
      if (other == panel || other->isFloating() || dockWidgetArea(other) != area) continue;
      // Counts the panels that stand before this one: in the right dock, Info at y 0 gets position
      // 0 and Preview at y 300 gets 1.
      bool before = IsHorizontalArea(area) ? other->x() < panel->x() : other->y() < panel->y();
      if (before) ++position;
    }
  }
  WriteRegBool(name + "_Floating", panel->isFloating());
  WriteRegInt(name + "_DockPos", position);
  WriteRegInt(name + "_FloatingX", state.FloatingGeometry.x());
  WriteRegInt(name + "_FloatingY", state.FloatingGeometry.y());
  WriteRegInt(name + "_FloatingHeight", state.FloatingGeometry.height());
  WriteRegInt(name + "_FloatingWidth", state.FloatingGeometry.width());
  // Both pairs hold the same size; the area decides on restore which of them is used.
  WriteRegInt(name + "_Height", panel->height());
  WriteRegInt(name + "_Width", panel->width());
  WriteRegInt(name + "_SplitHeight", panel->height());
  WriteRegInt(name + "_SplitWidth", panel->width());
  WriteRegString(name + "_CurrentDock", DockName(panel));
}

// Gives a panel its first dock, whose name must be one of the table. Each call connects the
// handler below again, so one call per panel is enough.
void TFrm_MovranaMain::DockPanel(QDockWidget* panel, const std::string& dock) {
  const TDockSite* site = FindDockSite(dock);
  addDockWidget(site->Area, panel);
  m_panels[panel].CurrentDock = site->Name;
  connect(panel, &QDockWidget::dockLocationChanged, this, [this, panel](Qt::DockWidgetArea area) {
    auto& state = m_panels[panel];
    const TDockSite* current = FindDockSite(state.CurrentDock);
    // The name is kept while the area still fits; otherwise a panel in "DockRight" would turn into
    // "Mdright" on any signal from the same area.
    if (current == nullptr || current->Area != area) {
      const TDockSite* site = SiteOfArea(area);
      state.CurrentDock = site != nullptr ? site->Name : "";
    }
  });
}
