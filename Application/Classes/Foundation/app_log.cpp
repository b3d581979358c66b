/*
 * Writes each line at Qt's info level, without quotes added.
 */
#include "Foundation/app_log.h"

#include <QDebug>

void appLog(const QString& line)
{
    qInfo().noquote() << line;
}
