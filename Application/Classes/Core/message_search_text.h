#pragma once

#include <QString>

// The form in which stored texts are searched: case-folded, compatibility-decomposed and
// without combining marks, so "É", "é" and "e" all match "e". The store keeps it beside
// each message's text and folds the search text the same way.
QString foldedSearchText(const QString& text);
