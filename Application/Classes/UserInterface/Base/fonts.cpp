/*
 * Registers the ten bundled Open Sans files from the program's resources with Qt's font database,
 * and builds QFont values from the interface's style names. The registration runs at most once per
 * process: a mutex and a static flag guard it, and it stops at the first file that fails.
 * applicationFont does not check that registration has happened. It only asks for the "Open Sans"
 * family with a weight and italic flag taken from the name.
 */
#include "UserInterface/Base/fonts.h"

#include <QFontDatabase>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kFontNames[] = {
    "OpenSans-Bold",      "OpenSans-BoldItalic", "OpenSans-ExtraBold", "OpenSans-ExtraBoldItalic",
    "OpenSans-Italic",    "OpenSans-Light",      "OpenSans-LightItalic", "OpenSans-Regular",
    "OpenSans-Semibold",  "OpenSans-SemiboldItalic",
};

struct Style {
    QFont::Weight weight = QFont::Normal;
    bool italic = false;
};

// The "Italic" ending is taken off first and the rest is matched. "LightItalic" gives italic, and
// chopping 6 characters leaves "Light", so the weight is Light. "Italic" alone leaves an empty
// string and so the Normal weight. "Regular" matches nothing and also stays Normal.
Style styleForSuffix(QString suffix)
{
    Style style;
    if (suffix.endsWith(QLatin1String("Italic"))) {
        style.italic = true;
        suffix.chop(6);
    }
    if (suffix == QLatin1String("Light")) style.weight = QFont::Light;
    else if (suffix == QLatin1String("Semibold")) style.weight = QFont::DemiBold;
    else if (suffix == QLatin1String("Bold")) style.weight = QFont::Bold;
    else if (suffix == QLatin1String("ExtraBold")) style.weight = QFont::ExtraBold;
    return style;
}

}  // namespace

QStringList applicationFontNames()
{
    QStringList names;
    for (const char* name : kFontNames) names << QString::fromLatin1(name);
    return names;
}

bool registerApplicationFonts(QString* error)
{
    static QMutex mutex;
    // Set only after every file has been added, so a failed call leaves it false and the next call
    // tries again from the first file.
    static bool registered = false;
    QMutexLocker lock(&mutex);
    if (registered) return true;
    for (const QString& name : applicationFontNames()) {
        const QString path = QStringLiteral(":/Tavlo/Fonts/%1.ttf").arg(name);
        if (QFontDatabase::addApplicationFont(path) < 0) {
            if (error) *error = QStringLiteral("Could not register the font %1 (%2)").arg(name, path);
            return false;
        }
    }
    registered = true;
    return true;
}

void registerApplicationFontsOrAbort()
{
    QString error;
    if (registerApplicationFonts(&error)) return;
    std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
    std::abort();
}

QFont applicationFont(const QString& name, int pixelSize)
{
    const int dash = name.indexOf(QLatin1Char('-'));
    // "OpenSans" has no dash, so the suffix is empty and the style is regular. In
    // "OpenSans-Semibold" the suffix is everything after the first dash.
    const Style style = styleForSuffix(dash < 0 ? QString() : name.mid(dash + 1));
    QFont font(QStringLiteral("Open Sans"));
    font.setWeight(style.weight);
    font.setItalic(style.italic);
    // A size of zero or below becomes 1, so the font always gets a positive pixel size.
    font.setPixelSize(pixelSize > 0 ? pixelSize : 1);
    return font;
}
