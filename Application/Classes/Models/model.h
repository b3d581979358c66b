#pragma once

#include <QVariantMap>

// The root of the application's model classes. Models are copied to and from stored rows
// field by field; the two maps exist because the system declares them, and nothing reads
// them.
class Model {
public:
    virtual ~Model() = default;

    // One empty map, the same object for every call on every model class.
    static const QVariantMap& propertyMap();
    // A second empty map of its own, likewise shared.
    static const QVariantMap& arrayMap();

protected:
    Model() = default;
    Model(const Model&) = default;
    Model& operator=(const Model&) = default;
};
