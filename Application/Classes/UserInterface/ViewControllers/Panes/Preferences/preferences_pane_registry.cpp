/*
 * Maps pane names to factories that build a fresh pane on each call. The constructor registers the
 * built-in panes. makePane calls the registered factory and falls back to a placeholder when the
 * name is unknown or the factory gives null. The shared registry is made once, on first use.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_pane_registry.h"

#include "UserInterface/Base/view.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_about_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_be_added_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_contact_information_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_delete_history_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_move_account_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_nickname_view_controller.h"
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_notifications_view_controller.h"

namespace {

// Its view has no layout or children, only the name and the same light grey as the real panes
// (0xEF in each channel).
class PlaceholderPane : public ViewController {
public:
    explicit PlaceholderPane(QString name) : name_(std::move(name)) {}

protected:
    void loadView() override
    {
        auto* view = new View();
        view->setObjectName(name_);
        view->setBackgroundColor(QColor(0xEF, 0xEF, 0xEF));
        setView(view);
    }

private:
    QString name_;
};

template <typename Pane>
PreferencesPaneFactory factoryOf()
{
    return [] { return std::static_pointer_cast<ViewController>(std::make_shared<Pane>()); };
}

}  // namespace

PreferencesPaneRegistry& PreferencesPaneRegistry::sharedRegistry()
{
    // Built on the first call; the language makes that build happen only once, even across
    // threads.
    static PreferencesPaneRegistry registry;
    return registry;
}

// The keys are the names makePane is asked for later, so each must match exactly the name the list
// gives for that pane.
PreferencesPaneRegistry::PreferencesPaneRegistry()
{
    // The import pane lives with the friends panes, which register it themselves.
    registerPane(QStringLiteral("PreferencesNicknameViewController"), factoryOf<PreferencesNicknameViewController>());
    registerPane(QStringLiteral("PreferencesNotificationsViewController"),
                 factoryOf<PreferencesNotificationsViewController>());
    registerPane(QStringLiteral("PreferencesMoveAccountViewController"),
                 factoryOf<PreferencesMoveAccountViewController>());
    registerPane(QStringLiteral("PreferencesBeAddedViewController"), factoryOf<PreferencesBeAddedViewController>());
    registerPane(QStringLiteral("PreferencesDeleteHistoryViewController"),
                 factoryOf<PreferencesDeleteHistoryViewController>());
    registerPane(QStringLiteral("PreferencesAboutViewController"), factoryOf<PreferencesAboutViewController>());
    registerPane(QStringLiteral("PreferencesContactInformationViewController"),
                 factoryOf<PreferencesContactInformationViewController>());
}

void PreferencesPaneRegistry::registerPane(const QString& name, PreferencesPaneFactory factory)
{
    // An empty std::function tests false, so it erases the name. Erasing a name never registered
    // does nothing, and assigning over an existing name replaces its factory.
    if (factory)
        factories_[name] = std::move(factory);
    else
        factories_.erase(name);
}

bool PreferencesPaneRegistry::hasFactoryForName(const QString& name) const
{
    return factories_.count(name) != 0;
}

std::shared_ptr<ViewController> PreferencesPaneRegistry::makePane(const QString& name) const
{
    auto found = factories_.find(name);
    // Both misses end at the placeholder: no entry for the name, or an entry whose factory returns
    // null. Asking for "X" with nothing registered gives an empty pane whose view is named "X".
    if (found != factories_.end())
        if (auto pane = found->second()) return pane;
    return makePlaceholderPane(name);
}

std::shared_ptr<ViewController> PreferencesPaneRegistry::makePlaceholderPane(const QString& name)
{
    return std::make_shared<PlaceholderPane>(name);
}
