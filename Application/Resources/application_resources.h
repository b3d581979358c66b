#pragma once

#include <QString>

// Where the resources built into the application are found.
namespace tavlo::resources {

// "Country Codes": the JSON array of {"name", "code", "flag"} the country manager loads.
QString countryCodesPath();

}  // namespace tavlo::resources
