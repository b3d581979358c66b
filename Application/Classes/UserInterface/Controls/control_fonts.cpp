/*
 * Builds an Open Sans font of the given weight, with its size set in pixels rather than points.
 */
#include "UserInterface/Controls/control_fonts.h"

namespace ControlFonts {

QFont openSans(QFont::Weight weight, int pixelSize)
{
    QFont font(QStringLiteral("Open Sans"));
    font.setWeight(weight);
    font.setPixelSize(pixelSize);
    return font;
}

}  // namespace ControlFonts
