#pragma once

#include <QString>

// The application's log lines go to the platform log (standard error here). Failures not
// shown to the user begin with "ERROR: " or "WARNING: "; callers write those words.
void appLog(const QString& line);
