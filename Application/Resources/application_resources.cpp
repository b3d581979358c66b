/*
 * Gives the fixed resource path of the built-in country-code list.
 */
#include "application_resources.h"

namespace tavlo::resources {

QString countryCodesPath()
{
    return QStringLiteral(":/Tavlo/Country Codes.json");
}

}  // namespace tavlo::resources
