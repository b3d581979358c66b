#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

// The application's typeface, Open Sans, in the ten styles the interface uses. The font files
// are resources of the program; they are registered once, before any window is made.

// The resource names in registration order ("OpenSans-Bold" ... "OpenSans-SemiboldItalic").
QStringList applicationFontNames();

// Registers every font file with the font database; a second call does nothing. On a
// failure writes the reason to `error` (when given) and returns false; fonts registered
// before the failure stay registered.
bool registerApplicationFonts(QString* error = nullptr);

// The program's start: registers the fonts or, on a failure, prints the reason to standard
// error and aborts before any window is shown.
void registerApplicationFontsOrAbort();

// The font for a name as the interface writes it: "OpenSans" (regular), "OpenSans-Semibold",
// "OpenSans-LightItalic" and so on, sized in pixels (one point is one pixel). The family is
// "Open Sans"; an unknown style suffix gives the regular weight.
QFont applicationFont(const QString& name, int pixelSize);
