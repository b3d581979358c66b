#include "AppDelegate/application_windows.h"

#include "UserInterface/Base/window_controller.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

// A window that only names itself, for the windows whose panes are not part of the program
// yet; each is replaced by its real controller as it lands.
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
    windows.applicationWindowController = [] {
        return std::make_shared<PlaceholderWindowController>(QString::fromLatin1(ApplicationWindowObjectName),
                                                             QStringLiteral("Tavlo"), QSize(1000, 640));
    };
    windows.splashWindowController = [] {
        return std::make_shared<PlaceholderWindowController>(QString::fromLatin1(SplashWindowObjectName),
                                                             QStringLiteral("Welcome to Tavlo"), QSize(640, 480));
    };
    windows.voiceCallOverlayWindowController = [](const ContactModelPtr& contact) {
        const QString caller = contact ? contact->displayName().value_or(QString()) : QString();
        return std::make_shared<PlaceholderWindowController>(QString::fromLatin1(VoiceCallOverlayWindowObjectName),
                                                             caller, QSize(320, 120));
    };
    return windows;
}
