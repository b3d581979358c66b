/*
 * Builds a sound's resource path from its name: "Tink" gives /Tavlo/Sounds/Tink.wav.
 */
#include "sounds.h"

namespace tavlo::resources {

QString soundResourcePath(const QString& name)
{
    return QStringLiteral("/Tavlo/Sounds/%1.wav").arg(name);
}

}  // namespace tavlo::resources
