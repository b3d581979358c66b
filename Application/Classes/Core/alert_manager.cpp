#include "Core/alert_manager.h"

Error AlertManager::errorWithName(const QString& key)
{
    return Error{key, 1, {}};
}
