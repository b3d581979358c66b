/*
 * Reads the arguments in one pass into the two flags and at most one link, recording why anything
 * else is refused.
 */
#include "Shell/shell_arguments.h"

ShellArguments ShellArguments::parse(const QStringList& arguments)
{
    ShellArguments parsed;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--no-autostart")) {
            parsed.noAutostart = true;
        } else if (argument == QLatin1String("--reset")) {
            parsed.reset = true;
        } else if (argument.startsWith(QLatin1Char('-'))) {
            // Any other word starting with "-", "-" alone included, is refused. Parsing goes on,
            // and a later error replaces this one.
            parsed.error = QStringLiteral("unknown option %1").arg(argument);
        } else if (parsed.link.isNull()) {
            parsed.link = argument;
        } else {
            parsed.error = QStringLiteral("only one link at a time");
        }
    }
    return parsed;
}
