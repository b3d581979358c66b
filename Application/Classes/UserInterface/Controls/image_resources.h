#pragma once

#include <QPixmap>
#include <QString>

// The images of the interface by the names the panes use ("blank-avatar",
// "popup-arrow-light", ...): rendered from our own drawings at build time; and the flag of
// a country by its region code ("US").
namespace ImageResources {

// A null pixmap when there is no image of that name.
QPixmap imageNamed(const QString& name);
QPixmap flagForRegion(const QString& regionCode);

// Another folder searched before the built-in images (tests and the gallery use it for
// images that only interface files name).
void addSearchFolder(const QString& folder);

}  // namespace ImageResources
