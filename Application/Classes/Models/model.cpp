/*
 * Gives every model class the same two empty read-only maps, each built once on first use.
 */
#include "Models/model.h"

const QVariantMap& Model::propertyMap()
{
    static const QVariantMap map;
    return map;
}

const QVariantMap& Model::arrayMap()
{
    static const QVariantMap map;
    return map;
}
