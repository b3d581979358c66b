#pragma once

#include "Models/model.h"

#include <QHash>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

// The reasons of the programming errors of the memoized classes.
inline constexpr const char kMemoizedModelsNotInvokable[] = "MemoizedModel +memoizedModels: should not be invoked.";
inline constexpr const char kMemoizedForgetNotInvokable[] = "MemoizedModel -forget: should not be invoked.";

// A model with at most one live object per identifier text in its class: every lookup of a
// key returns the same shared object until it is forgotten, so a change made through one
// holder is seen by all. The base itself has no table.
class MemoizedModel : public Model {
public:
    // Every concrete class answers with its own table; the base has none (std::logic_error).
    static void memoizedModels() { throw std::logic_error(kMemoizedModelsNotInvokable); }

    // Takes the receiver out of its class's table. Concrete classes know their key.
    virtual void forget() { throw std::logic_error(kMemoizedForgetNotInvokable); }

protected:
    MemoizedModel() = default;
};

// The table of one memoized class: identifier text to the shared object, held strongly, so a
// model stays alive while it is in the table. The presence handler and the receipt of
// messages reach the tables off the main thread, so every access takes the table's lock.
template <typename T>
class MemoizedTable {
public:
    std::shared_ptr<T> objectForID(const QString& id) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return objects_.value(id);
    }

    // Replaces whatever was stored under the text.
    void memoizeObject(std::shared_ptr<T> object, const QString& id)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        objects_.insert(id, std::move(object));
    }

    void unmemoizeObjectWithID(const QString& id)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        objects_.remove(id);
    }

    // The object of the key, made by make() and stored when there is none; look-up and
    // store are one step, so two threads asking for a new key get one object.
    std::shared_ptr<T> objectForID(const QString& id, const std::function<std::shared_ptr<T>()>& make)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = objects_.constFind(id);
        if (found != objects_.constEnd()) return *found;
        auto made = make();
        objects_.insert(id, made);
        return made;
    }

    // Stores make()'s object only when the key is free; false (nothing made) when taken.
    bool memoizeObjectIfAbsent(const QString& id, const std::function<std::shared_ptr<T>()>& make)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (objects_.contains(id)) return false;
        objects_.insert(id, make());
        return true;
    }

    std::size_t count() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<std::size_t>(objects_.size());
    }

private:
    mutable std::mutex mutex_;
    QHash<QString, std::shared_ptr<T>> objects_;
};

// The class operations of a concrete memoized class T, which provides
// static MemoizedTable<T>& memoizedModels().
template <typename T>
class Memoized : public MemoizedModel {
public:
    static std::shared_ptr<T> objectForID(const QString& id) { return T::memoizedModels().objectForID(id); }
    static void memoizeObject(std::shared_ptr<T> object, const QString& id)
    {
        T::memoizedModels().memoizeObject(std::move(object), id);
    }
    static void unmemoizeObjectWithID(const QString& id) { T::memoizedModels().unmemoizeObjectWithID(id); }

    // The names the model classes and their users call.
    static std::shared_ptr<T> modelForID(const QString& id) { return objectForID(id); }
    static void memoizeModel(std::shared_ptr<T> model, const QString& id) { memoizeObject(std::move(model), id); }
    static void unmemoizeModelWithID(const QString& id) { unmemoizeObjectWithID(id); }

protected:
    Memoized() = default;
};
