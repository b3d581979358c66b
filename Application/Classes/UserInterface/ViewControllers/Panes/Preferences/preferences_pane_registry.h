#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>

class ViewController;

using PreferencesPaneFactory = std::function<std::shared_ptr<ViewController>()>;

// Makes a preference pane from the name the preferences list gives for it. Every call makes
// a new pane. The built-in panes are registered from the start; a pane that is not built yet
// is a placeholder (an empty pane whose view is named after the pane), and so is any name
// nothing is registered for.
class PreferencesPaneRegistry {
public:
    static PreferencesPaneRegistry& sharedRegistry();

    PreferencesPaneRegistry();

    // Puts the factory in place of whatever made panes of that name; an empty factory
    // makes the name a placeholder again.
    void registerPane(const QString& name, PreferencesPaneFactory factory);
    // Never null.
    std::shared_ptr<ViewController> makePane(const QString& name) const;
    bool hasFactoryForName(const QString& name) const;

    // An empty pane that only carries the name (object name of its view).
    static std::shared_ptr<ViewController> makePlaceholderPane(const QString& name);

private:
    std::map<QString, PreferencesPaneFactory> factories_;
};
