#pragma once

#include <QString>

namespace tavlo::resources {

// The resource path of a sound's WAV file, for a name of the application's sound lists.
QString soundResourcePath(const QString& name);

}  // namespace tavlo::resources
