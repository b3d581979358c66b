#pragma once

#include <QString>

#include "Core/Foundation/error.h"

// The application's alerts. A component hands a failure meant for the user to a pane as
// an error whose domain is the text's localisation key.
class AlertManager {
public:
    // Domain the key, code 1, no user info.
    static Error errorWithName(const QString& key);
};
