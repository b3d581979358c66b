/*
 * Looks images up by bare name. imageNamed tries each search folder in order, the most recently
 * added first, for the name plus ".png". flagForRegion loads the upper-cased region code from the
 * flag resources. Names that are empty or contain "/" or ".." are refused, so a lookup cannot
 * leave its folder.
 */
#include "UserInterface/Controls/image_resources.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace ImageResources {

namespace {

QStringList& searchFolders()
{
    // Function-local static, built on first use. Added folders are prepended, so this built-in
    // resource folder is always searched last.
    static QStringList folders{QStringLiteral(":/Tavlo/Images")};
    return folders;
}

bool isPlainName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1String(".."));
}

}  // namespace

QPixmap imageNamed(const QString& name)
{
    if (!isPlainName(name)) return {};
    for (const QString& folder : searchFolders()) {
        const QString path = folder + QLatin1Char('/') + name + QLatin1String(".png");
        if (QFileInfo::exists(path)) return QPixmap(path);
    }
    return {};
}

QPixmap flagForRegion(const QString& regionCode)
{
    if (!isPlainName(regionCode)) return {};
    return QPixmap(QStringLiteral(":/Tavlo/Flags/") + regionCode.toUpper() + QLatin1String(".png"));
}

void addSearchFolder(const QString& folder)
{
    searchFolders().prepend(QDir(folder).absolutePath());
}

}  // namespace ImageResources
