/*
 * Builds the eight entries the sidebar shows, anew at every call, from a fixed table of text keys
 * and pane controller names. Titles and subtitles are looked up through LanguageManager at call
 * time, and the first entry's list title is the current user's nickname, so callers re-read the
 * list after a nickname change. The shared manager holds no state of its own.
 */
#include "UserInterface/ViewControllers/Panes/Preferences/preferences_manager.h"

#include "Core/user_manager.h"
#include "Models/user_model.h"
#include "Foundation/language_manager.h"

std::shared_ptr<PreferencesManager> PreferencesManager::sharedManager()
{
    // The manager is created on the first call. The function-local static makes that creation
    // happen once, even with calls from several threads, and every later call returns the same
    // object.
    static const auto manager = std::make_shared<PreferencesManager>();
    return manager;
}

QList<QVariantMap> PreferencesManager::preferencesList() const
{
    struct Row {
        const char* title;
        const char* subtitle;
        const char* controller;
    };
    static constexpr Row rows[] = {
        {"PREFERENCES_NICKNAME_TITLE", "PREFERENCES_NICKNAME_SUBTITLE", "PreferencesNicknameViewController"},
        {"PREFERENCES_CONTACT_INFORMATION_TITLE", "PREFERENCES_CONTACT_INFORMATION_SUBTITLE",
         "PreferencesContactInformationViewController"},
        {"PREFERENCES_IMPORT_CONTACTS_TITLE", "PREFERENCES_IMPORT_CONTACTS_SUBTITLE",
         "PreferencesImportContactsViewController"},
        {"PREFERENCES_NOTIFICATIONS_TITLE", "PREFERENCES_NOTIFICATIONS_SUBTITLE",
         "PreferencesNotificationsViewController"},
        {"PREFERENCES_MOVE_ACCOUNT_TITLE", "PREFERENCES_MOVE_ACCOUNT_SUBTITLE", "PreferencesMoveAccountViewController"},
        {"PREFERENCES_BE_ADDED_TITLE", "PREFERENCES_BE_ADDED_SUBTITLE", "PreferencesBeAddedViewController"},
        {"PREFERENCES_DELETE_HISTORY_TITLE", "PREFERENCES_DELETE_HISTORY_SUBTITLE",
         "PreferencesDeleteHistoryViewController"},
        {"PREFERENCES_ABOUT_TITLE", "PREFERENCES_ABOUT_SUBTITLE", "PreferencesAboutViewController"},
    };

    QString nickname;
    // The nickname stays null when there is no user manager or no current user.
    if (auto users = UserManager::sharedManager())
        if (auto user = users->user()) nickname = user->nickname();

    QList<QVariantMap> list;
    bool first = true;
    for (const Row& row : rows) {
        const QString title = LanguageManager::stringForKey(QString::fromLatin1(row.title));
        QVariantMap entry;
        // Only the first entry takes the nickname, and a null nickname becomes an empty string.
        // Its toolbar title keeps the localized text.
        entry.insert(QString::fromLatin1(PreferencesListTitleKey), first ? (nickname.isNull() ? QStringLiteral("") : nickname) : title);
        entry.insert(QString::fromLatin1(PreferencesToolbarTitleKey), title);
        entry.insert(QString::fromLatin1(PreferencesSubtitleKey), LanguageManager::stringForKey(QString::fromLatin1(row.subtitle)));
        entry.insert(QString::fromLatin1(PreferencesControllerKey), QString::fromLatin1(row.controller));
        list.append(entry);
        first = false;
    }
    return list;
}
