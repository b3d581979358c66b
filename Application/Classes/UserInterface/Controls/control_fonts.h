#pragma once

#include <QFont>

// Open Sans by weight at a size in points (= pixels).
namespace ControlFonts {

QFont openSans(QFont::Weight weight, int pixelSize);

}  // namespace ControlFonts
