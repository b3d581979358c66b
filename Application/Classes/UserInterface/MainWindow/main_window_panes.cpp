#include "UserInterface/MainWindow/main_window_panes.h"

#include "UserInterface/Base/view.h"

namespace {

// An empty pane standing for a pane built elsewhere; its view bears that pane's class name.
class PlaceholderPane : public ViewController {
public:
    explicit PlaceholderPane(QString name) : name_(std::move(name)) {}

protected:
    void loadView() override
    {
        auto* view = new View();
        view->setObjectName(name_);
        view->resize(600, 700);
        setView(view);
    }

private:
    QString name_;
};

MainWindowPanes::PaneFactory placeholder(const char* name)
{
    const QString className = QString::fromLatin1(name);
    return [className] { return std::make_shared<PlaceholderPane>(className); };
}

}  // namespace

MainWindowPanes MainWindowPanes::placeholderPanes()
{
    MainWindowPanes panes;
    panes.makeConversationPane = placeholder("ConversationSplitViewPaneViewController");
    panes.conversationDisplayState = [](ViewController&) { return 0; };
    panes.makePreferencesPane = placeholder("PreferencesSplitViewPaneViewController");
    panes.makeContactList = placeholder("ContactListViewController");
    panes.makePreferencesList = placeholder("PreferencesListViewController");
    panes.makeVoiceCallBubbleView = [](QWidget* parent) -> QWidget* {
        auto* bubble = new View(parent);
        bubble->setObjectName(QStringLiteral("voiceCallBubbleView"));
        bubble->setBackgroundColor(QColor(QStringLiteral("#4A4A4A")));
        return bubble;
    };
    panes.prepareForReceivingCallFromContact = [](QWidget&, const ContactModelPtr&) {};
    panes.prepareForSendingCallToContact = [](QWidget&, const ContactModelPtr&) {};
    panes.prepareForStartingCall = [](QWidget&) {};
    panes.prepareForEndingCall = [](QWidget&) {};
    return panes;
}

MainWindowPanes MainWindowPanes::standardPanes()
{
    // The real panes take the placeholders' places as they are plugged in here.
    return placeholderPanes();
}
