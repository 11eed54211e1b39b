#pragma once
// What a language pack reads and writes on a component, per Qt class: its caption (or, for a
// component without one, its text), its hint and whether the hint shows, its lines, its item index,
// its font and its alignment. A component a pack addresses by "Form.Component" is any named object
// below a form: pages and group boxes add no level to the path.

#include <QFont>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct TPropertyAdapter {
  const char* ClassName;
  std::function<bool(QObject*)> Matches;
  // Each accessor is empty when the class has no such property.
  std::function<QString(QObject*)> GetCaption;
  std::function<void(QObject*, const QString&)> SetCaption;
  std::function<QString(QObject*)> GetHint;
  std::function<void(QObject*, const QString&)> SetHint;
  bool HasShowHint = false;
  std::function<QStringList(QObject*)> GetLines;
  std::function<void(QObject*, const QStringList&)> SetLines;
  std::function<int(QObject*)> GetItemIndex;
  std::function<void(QObject*, int)> SetItemIndex;
  // Alignment code 1 (right, top) or 2 (left, centred).
  std::function<void(QObject*, int)> SetAlignment;
};

// The adapter of the most specific class the object belongs to.
const TPropertyAdapter& AdapterOf(QObject* component);

// "ShowHint": a widget whose hint does not show keeps the hint but shows no tool tip.
bool ShowHint(QObject* component);
void SetShowHint(QObject* component, bool show);

// The fonts a pack changes: every widget's.
bool HasFont(QObject* component);

// The forms of the application (windows with a name, menus left out) by name.
std::vector<QWidget*> ApplicationForms();
// The form itself ("Form") and every named object below it ("Form.Component"), in tree order; the
// first of two equal names counts. Nested forms are forms of their own.
using TComponentList = std::vector<std::pair<std::string, QObject*>>;
void ListFormComponents(QWidget* form, TComponentList& list);
