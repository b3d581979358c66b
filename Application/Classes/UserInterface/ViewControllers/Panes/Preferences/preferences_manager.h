#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>

// The keys of one entry of the preferences list.
inline constexpr const char PreferencesListTitleKey[] = "listTitle";
inline constexpr const char PreferencesToolbarTitleKey[] = "toolbarTitle";
inline constexpr const char PreferencesSubtitleKey[] = "subtitle";
inline constexpr const char PreferencesControllerKey[] = "controller";

// The eight preference panes, in the order the sidebar lists them. Stateless: every call
// builds the list anew, with the texts looked up at that moment and the first row titled
// with the user's current nickname.
class PreferencesManager {
public:
    static std::shared_ptr<PreferencesManager> sharedManager();

    // Eight entries, each with "listTitle", "toolbarTitle", "subtitle" (texts) and
    // "controller" (the name the pane registry makes the pane from).
    QList<QVariantMap> preferencesList() const;
};
