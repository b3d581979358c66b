#include "AppDelegate/application_windows.h"

#include "UserInterface/Base/window_controller.h"
#include "UserInterface/MainWindow/application_window_controller.h"
#include "UserInterface/ViewControllers/Panes/Friends/friends_panes.h"
#include "UserInterface/ViewControllers/Panes/VoiceCall/voice_call_overlay_window_controller.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

// A window that only names itself, standing for the first-run window until its panes exist.
class PlaceholderWindowController final : public WindowController {
public:
    PlaceholderWindowController(QString objectName, QString title, QSize size)
        : objectName_(std::move(objectName)), title_(std::move(title)), size_(size)
    {
    }

protected:
    void loadWindow() override
    {
        auto* window = new Window();
        window->setObjectName(objectName_);
        window->setWindowTitle(title_);
        window->resize(size_);
        auto* layout = new QVBoxLayout(window);
        auto* label = new QLabel(title_, window);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        setWindow(window);
    }

private:
    QString objectName_;
    QString title_;
    QSize size_;
};

}  // namespace

ApplicationWindows ApplicationWindows::standard()
{
    ApplicationWindows windows;
    registerFriendsPreferencesPanes();
    windows.applicationWindowController = [] { return std::make_shared<ApplicationWindowController>(); };
    windows.splashWindowController = [] {
        return std::make_shared<PlaceholderWindowController>(QString::fromLatin1(SplashWindowObjectName),
                                                             QStringLiteral("Welcome to Tavlo"), QSize(640, 480));
    };
    windows.voiceCallOverlayWindowController = [](const ContactModelPtr& contact) {
        return VoiceCallOverlayWindowController::controllerWithContact(contact);
    };
    return windows;
}
