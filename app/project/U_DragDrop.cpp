/*
 * Gathers the local file names of a drop in a list of its own first, so the caller's `names` stays
 * untouched when there are none.
 */
#include "app/project/U_DragDrop.h"

#include <QMimeData>
#include <QUrl>

int ReadShellDropNames(const QMimeData* data, std::vector<std::string>& names) {
  if (!data || !data->hasUrls()) return -1;
  std::vector<std::string> found;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const QString name = url.toLocalFile();
    if (!name.isEmpty()) found.push_back(name.toStdString());
  }
  if (found.empty()) return -1;
  names.insert(names.end(), found.begin(), found.end());
  return 0;
}
