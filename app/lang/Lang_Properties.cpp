/*
 * Gives a QObject a set of accessors for its texts, hint, lines and item index, and lists the
 * named objects below a form. AdapterOf walks a table that is built once and takes the first entry
 * whose test accepts the object, so the order in BuildAdapters decides which accessors apply. The
 * accessors cast without checking and rely on that test having passed for the same object. Hint
 * visibility works apart from the table: it is a dynamic property on the object, read by an event
 * filter on the application.
 */
#include "app/lang/Lang_Properties.h"

#include "app/lang/C_TextStorage.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDockWidget>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTabWidget>

#include <set>

namespace {

// qobject_cast accepts subclasses too, so an entry for a base class has to stand after the entries
// for its special cases.
template <typename T>
std::function<bool(QObject*)> Is() {
  return [](QObject* o) { return qobject_cast<T*>(o) != nullptr; };
}

// Unchecked cast: valid only for an object that the matching adapter's test has accepted.
template <typename T>
T* As(QObject* o) {
  return static_cast<T*>(o);
}

QString WidgetHint(QObject* o) { return As<QWidget>(o)->toolTip(); }
void SetWidgetHint(QObject* o, const QString& hint) { As<QWidget>(o)->setToolTip(hint); }

// The tab widget a page sits in (pages live in the tab widget's stack).
QTabWidget* TabOf(QObject* o) {
  auto* widget = qobject_cast<QWidget*>(o);
  if (widget == nullptr || widget->parentWidget() == nullptr) return nullptr;
  if (qobject_cast<QStackedWidget*>(widget->parentWidget()) == nullptr) return nullptr;
  // Page, stack and tab widget are three levels. A page of a free-standing QStackedWidget gets
  // this far but fails the cast, and null comes back.
  auto* tabs = qobject_cast<QTabWidget*>(widget->parentWidget()->parentWidget());
  // The index test makes sure that TabIndex yields a usable position for whatever this function
  // accepts.
  return tabs != nullptr && tabs->indexOf(widget) >= 0 ? tabs : nullptr;
}

QStringList ComboItems(QObject* o) {
  QStringList items;
  auto* combo = As<QComboBox>(o);
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

QStringList ListItems(QObject* o) {
  QStringList items;
  auto* list = As<QListWidget>(o);
  for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
  return items;
}

// A switch replaces only the lines both lists have.
void ReplaceComboItems(QObject* o, const QStringList& lines) {
  auto* combo = As<QComboBox>(o);
  // With three items and two lines the third item keeps its text. The item count does not change,
  // so the current index stays valid.
  for (int i = 0; i < combo->count() && i < lines.size(); ++i) combo->setItemText(i, lines[i]);
}

void ReplaceListItems(QObject* o, const QStringList& lines) {
  auto* list = As<QListWidget>(o);
  for (int i = 0; i < list->count() && i < lines.size(); ++i) list->item(i)->setText(lines[i]);
}

QStringList StoreLines(QObject* o) {
  QStringList lines;
  for (const auto& line : As<TTextStorageComponent>(o)->Store.Items()) lines << QString::fromStdString(line);
  return lines;
}

void ReplaceStoreLines(QObject* o, const QStringList& lines) {
  auto& store = As<TTextStorageComponent>(o)->Store;
  // No bound against the store's size is applied here, unlike for combos and lists; each line goes
  // to SetItem with its own index.
  for (qsizetype i = 0; i < lines.size(); ++i) store.SetItem(static_cast<size_t>(i), lines[i].toStdString());
}

// Leaves the accessors empty for the caller to fill in. ClassName is kept as a bare pointer, so it
// must outlive the table, as a string literal does.
TPropertyAdapter Adapter(const char* className, std::function<bool(QObject*)> matches) {
  TPropertyAdapter adapter;
  adapter.ClassName = className;
  adapter.Matches = std::move(matches);
  return adapter;
}

// T must derive from QWidget, because the hint accessors cast to it. Without caption arguments the
// caption accessors stay empty, which marks the class as having no caption.
template <typename T>
TPropertyAdapter WidgetAdapter(const char* className, std::function<QString(QObject*)> getCaption = {},
                               std::function<void(QObject*, const QString&)> setCaption = {}) {
  TPropertyAdapter adapter = Adapter(className, Is<T>());
  adapter.GetCaption = std::move(getCaption);
  adapter.SetCaption = std::move(setCaption);
  adapter.GetHint = WidgetHint;
  adapter.SetHint = SetWidgetHint;
  adapter.HasShowHint = true;
  return adapter;
}

// Looks the position up on every call, so it stays right after tabs have been moved. The object
// must be one that TabOf accepts.
int TabIndex(QObject* o) { return TabOf(o)->indexOf(As<QWidget>(o)); }

std::vector<TPropertyAdapter> BuildAdapters() {
  std::vector<TPropertyAdapter> adapters;
  TPropertyAdapter store = Adapter("TTextStorageComponent", Is<TTextStorageComponent>());
  store.GetLines = StoreLines;
  store.SetLines = ReplaceStoreLines;
  adapters.push_back(store);

  TPropertyAdapter action = Adapter("QAction", Is<QAction>());
  action.GetCaption = [](QObject* o) { return As<QAction>(o)->text(); };
  action.SetCaption = [](QObject* o, const QString& t) { As<QAction>(o)->setText(t); };
  action.GetHint = [](QObject* o) { return As<QAction>(o)->toolTip(); };
  action.SetHint = [](QObject* o, const QString& t) { As<QAction>(o)->setToolTip(t); };
  adapters.push_back(action);

  // A menu is a window of its own, so this entry must precede "form", which would otherwise take
  // the menu and use its window title.
  adapters.push_back(WidgetAdapter<QMenu>(
      "QMenu", [](QObject* o) { return As<QMenu>(o)->title(); },
      [](QObject* o, const QString& t) { As<QMenu>(o)->setTitle(t); }));

  // Stands before the widget classes so that a page which is itself a group box, say, gets its
  // tab's text as caption and not its own title.
  TPropertyAdapter page = Adapter("tab page", [](QObject* o) { return TabOf(o) != nullptr; });
  page.GetCaption = [](QObject* o) { return TabOf(o)->tabText(TabIndex(o)); };
  page.SetCaption = [](QObject* o, const QString& t) { TabOf(o)->setTabText(TabIndex(o), t); };
  page.GetHint = [](QObject* o) { return TabOf(o)->tabToolTip(TabIndex(o)); };
  page.SetHint = [](QObject* o, const QString& t) { TabOf(o)->setTabToolTip(TabIndex(o), t); };
  adapters.push_back(page);

  // A docked dock widget is not a window and would end at the plain QWidget entry, without a
  // caption, if it had no entry here.
  adapters.push_back(WidgetAdapter<QDockWidget>(
      "QDockWidget", [](QObject* o) { return As<QDockWidget>(o)->windowTitle(); },
      [](QObject* o, const QString& t) { As<QDockWidget>(o)->setWindowTitle(t); }));
  TPropertyAdapter form = WidgetAdapter<QWidget>(
      "form", [](QObject* o) { return As<QWidget>(o)->windowTitle(); },
      [](QObject* o, const QString& t) { As<QWidget>(o)->setWindowTitle(t); });
  // Replaces the test that WidgetAdapter set, which would accept every widget and cut off the
  // entries below. Being a window is tested at lookup time, so a label without a parent is treated
  // as a form.
  form.Matches = [](QObject* o) { auto* w = qobject_cast<QWidget*>(o); return w != nullptr && w->isWindow(); };
  adapters.push_back(form);
  adapters.push_back(WidgetAdapter<QAbstractButton>(
      "QAbstractButton", [](QObject* o) { return As<QAbstractButton>(o)->text(); },
      [](QObject* o, const QString& t) { As<QAbstractButton>(o)->setText(t); }));
  TPropertyAdapter label = WidgetAdapter<QLabel>(
      "QLabel", [](QObject* o) { return As<QLabel>(o)->text(); },
      [](QObject* o, const QString& t) { As<QLabel>(o)->setText(t); });
  // Any code other than 1 gives the left, centred alignment.
  label.SetAlignment = [](QObject* o, int code) {
    As<QLabel>(o)->setAlignment(code == 1 ? (Qt::AlignRight | Qt::AlignTop) : (Qt::AlignLeft | Qt::AlignVCenter));
  };
  adapters.push_back(label);
  adapters.push_back(WidgetAdapter<QGroupBox>(
      "QGroupBox", [](QObject* o) { return As<QGroupBox>(o)->title(); },
      [](QObject* o, const QString& t) { As<QGroupBox>(o)->setTitle(t); }));
  adapters.push_back(WidgetAdapter<QLineEdit>(
      "QLineEdit", [](QObject* o) { return As<QLineEdit>(o)->text(); },
      [](QObject* o, const QString& t) { As<QLineEdit>(o)->setText(t); }));

  // No caption accessors are passed: a combo is handled through its lines and its index.
  TPropertyAdapter combo = WidgetAdapter<QComboBox>("QComboBox");
  combo.GetLines = ComboItems;
  combo.SetLines = ReplaceComboItems;
  combo.GetItemIndex = [](QObject* o) { return As<QComboBox>(o)->currentIndex(); };
  // Setting an unchanged index again would empty an editable combo's typed text.
  combo.SetItemIndex = [](QObject* o, int i) {
    if (As<QComboBox>(o)->currentIndex() != i) As<QComboBox>(o)->setCurrentIndex(i);
  };
  adapters.push_back(combo);
  TPropertyAdapter list = WidgetAdapter<QListWidget>("QListWidget");
  list.GetLines = ListItems;
  list.SetLines = ReplaceListItems;
  list.GetItemIndex = [](QObject* o) { return As<QListWidget>(o)->currentRow(); };
  list.SetItemIndex = [](QObject* o, int i) { As<QListWidget>(o)->setCurrentRow(i); };
  adapters.push_back(list);
  TPropertyAdapter memo = WidgetAdapter<QPlainTextEdit>("QPlainTextEdit");
  // An empty memo yields one empty line, not an empty list, so SetLines can still fill its first
  // line.
  memo.GetLines = [](QObject* o) { return As<QPlainTextEdit>(o)->toPlainText().split('\n'); };
  memo.SetLines = [](QObject* o, const QStringList& lines) {
    // Works on a copy and writes the whole text back: "a", "b", "c" with the new lines "x", "y"
    // becomes "x", "y", "c". Setting the text also resets the cursor and the undo history.
    QStringList current = As<QPlainTextEdit>(o)->toPlainText().split('\n');
    for (qsizetype i = 0; i < current.size() && i < lines.size(); ++i) current[i] = lines[i];
    As<QPlainTextEdit>(o)->setPlainText(current.join('\n'));
  };
  adapters.push_back(memo);
  // Catches the remaining widgets, which offer a hint but no caption or lines.
  adapters.push_back(WidgetAdapter<QWidget>("QWidget"));
  // Accepts everything and must stay last; thanks to it a lookup ends with an adapter, if one
  // without accessors.
  adapters.push_back(Adapter("QObject", [](QObject*) { return true; }));
  return adapters;
}

// Keeps the tool tips of widgets whose "ShowHint" is off from showing.
class THintFilter : public QObject {
public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Testing the event type first keeps the property lookup away from all other events, since the
    // filter sees those of the whole application. Returning true swallows the event, so no tool
    // tip appears.
    if (event->type() == QEvent::ToolTip && !ShowHint(watched)) return true;
    return false;
  }
};

}  // namespace

const TPropertyAdapter& AdapterOf(QObject* component) {
  // Built at the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::vector<TPropertyAdapter> adapters = BuildAdapters();
  for (const auto& adapter : adapters)
    if (adapter.Matches(component)) return adapter;
  return adapters.back();
}

bool ShowHint(QObject* component) {
  const QVariant value = component->property("ShowHint");
  // An object on which the property was not set counts as showing its hint.
  return !value.isValid() || value.toBool();
}

void SetShowHint(QObject* component, bool show) {
  static THintFilter* filter = nullptr;
  // The filter is installed once, at the first call made while an application object exists, and
  // belongs to that object. The property is written in either case, so a value set earlier takes
  // effect as soon as the filter is there.
  if (filter == nullptr && qApp != nullptr) {
    filter = new THintFilter;
    filter->setParent(qApp);
    qApp->installEventFilter(filter);
  }
  component->setProperty("ShowHint", show);
}

bool HasFont(QObject* component) { return qobject_cast<QWidget*>(component) != nullptr; }

namespace {

bool IsForm(QWidget* widget) {
  return widget->isWindow() && !widget->objectName().isEmpty() && qobject_cast<QMenu*>(widget) == nullptr;
}

// Goes depth first and hands the same prefix down unchanged, so a button on a page of "Main" is
// "Main.Button" at whatever depth it lies. The shared set of seen paths applies across the whole
// form.
void ListBelow(QObject* parent, const std::string& prefix, std::set<std::string>& seen, TComponentList& list) {
  for (QObject* child : parent->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    // Skips the nested form together with all that lies below it.
    if (widget != nullptr && IsForm(widget)) continue;
    const QString name = child->objectName();
    // Objects without a name, and Qt's internal ones with the "qt_" prefix, are left out of the
    // list, but the walk still goes on into their children.
    if (!name.isEmpty() && !name.startsWith("qt_")) {
      std::string path = prefix + name.toStdString();
      if (seen.insert(path).second) list.emplace_back(std::move(path), child);
    }
    ListBelow(child, prefix, seen, list);
  }
}

}  // namespace

std::vector<QWidget*> ApplicationForms() {
  std::vector<QWidget*> forms;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (IsForm(widget)) forms.push_back(widget);
  // Qt promises no order for its top-level widgets; sorting by name gives a repeatable one.
  std::sort(forms.begin(), forms.end(), [](QWidget* a, QWidget* b) { return a->objectName() < b->objectName(); });
  return forms;
}

void ListFormComponents(QWidget* form, TComponentList& list) {
  const std::string name = form->objectName().toStdString();
  // Appends without clearing, so one list can collect several forms. The set of seen names starts
  // afresh for each call.
  list.emplace_back(name, form);
  std::set<std::string> seen{name};
  ListBelow(form, name + ".", seen, list);
}
