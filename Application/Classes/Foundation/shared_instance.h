#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// The slot behind a class method such as sharedService(): the one instance of an interface,
// made by the factory on first use under a lock, and replaceable by tests. Kept as a
// function-local static by its owner, so it is made on first use from any thread.
template <typename Interface>
class SharedInstance {
public:
    using Factory = std::function<std::shared_ptr<Interface>()>;

    explicit SharedInstance(Factory factory) : factory_(std::move(factory)) {}

    // Callers keep the pointer for as long as they use the instance, so a replacement
    // never pulls it from under them.
    std::shared_ptr<Interface> get()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!instance_) instance_ = factory_();
        return instance_;
    }

    // Puts a test's instance in place; null makes the next get() use the factory again.
    void replace(std::shared_ptr<Interface> instance)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        instance_ = std::move(instance);
    }

private:
    std::mutex mutex_;
    Factory factory_;
    std::shared_ptr<Interface> instance_;
};
