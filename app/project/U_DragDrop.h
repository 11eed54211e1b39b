#pragma once
// File names of a drop from another program: the local files of its URL list (text/uri-list).

#include <string>
#include <vector>

class QMimeData;

// Appends the dropped local file names; 0 on success, -1 when the data carries no file URL (nothing
// is appended then).
int ReadShellDropNames(const QMimeData* data, std::vector<std::string>& names);
