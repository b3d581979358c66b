// Gallery pages for the toolkit's base views, drawn with the controls they are used with.
#include "gallery_pages.h"

#include "Core/Buttons/button.h"
#include "Core/alert_manager.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/loading_indicator.h"
#include "UserInterface/Base/navigation_controller.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/text_field.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace {

// A pane of the kind the first-run window pushes: a heading, a field and a button.
class SamplePane : public ViewController {
public:
    SamplePane(QString heading, QString buttonTitle) : heading_(std::move(heading)), buttonTitle_(std::move(buttonTitle)) {}

protected:
    void loadView() override
    {
        auto* view = new QWidget;
        view->setAutoFillBackground(true);
        QPalette colours = view->palette();
        colours.setColor(QPalette::Window, Qt::white);
        view->setPalette(colours);
        auto* column = new QVBoxLayout(view);
        column->setContentsMargins(40, 40, 40, 40);
        column->setSpacing(16);
        QLabel* heading = plainLabel(QStringLiteral("titleLabel"), heading_, view);
        heading->setFont(applicationFont(QStringLiteral("OpenSans-Light"), 24));
        column->addWidget(heading);
        auto* field = new TextField(view);
        field->setObjectName(QStringLiteral("textField"));
        field->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
        field->setFixedHeight(40);
        field->setTextFieldType(0);
        field->setPlaceholderText(QStringLiteral("Nickname"));
        column->addWidget(field);
        auto* button = new Button(buttonTitle_, view);
        button->setObjectName(QStringLiteral("continueButton"));
        button->setButtonStyle(0);
        button->setFixedHeight(40);
        column->addWidget(button);
        column->addStretch();
        setView(view);
    }

private:
    QString heading_;
    QString buttonTitle_;
};

QPixmap navigationStack()
{
    auto root = std::make_shared<SamplePane>(QStringLiteral("Welcome to Tavlo"), QStringLiteral("Continue"));
    NavigationController navigation(QRect(0, 0, 420, 320), root);
    navigation.pushViewController(
        std::make_shared<SamplePane>(QStringLiteral("Pick a nickname"), QStringLiteral("Save")), false);
    return captureWidget(*navigation.view());
}

QPixmap loadingIndicator()
{
    QWidget pane;
    pane.setFixedSize(420, 240);
    pane.setAutoFillBackground(true);
    auto* column = new QVBoxLayout(&pane);
    column->setContentsMargins(40, 60, 40, 40);
    auto* field = new TextField(&pane);
    field->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
    field->setFixedHeight(40);
    field->setTextFieldType(0);
    field->setText(QStringLiteral("anna@example.invalid"));
    column->addWidget(field);
    auto* button = new Button(QStringLiteral("Send code"), &pane);
    button->setFixedHeight(40);
    column->addWidget(button);
    column->addStretch();
    captureWidget(pane);

    auto clock = std::make_shared<ManualAnimationClock>();
    LoadingIndicatorDelegate delegate;
    LoadingIndicator indicator(&delegate, &pane, &pane, clock);
    indicator.beginLoading();
    // Past the slide and the fade, half way through a swing.
    for (int i = 0; i < 40; ++i) {
        clock->advance(std::chrono::milliseconds(10));
        QApplication::processEvents();
    }
    return captureWidget(pane);
}

QPixmap alert()
{
    QPixmap shot;
    QTimer::singleShot(100, [&shot] {
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            shot = dialog->grab();
            dialog->close();
        }
    });
    // A safety net: the dialog goes away even if it never became the active modal widget.
    QTimer::singleShot(3000, [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isModal() && widget->isVisible()) widget->close();
    });
    AlertManager::handleErrorMessage(QStringLiteral("E_EMAIL_ADDRESS_ALREADY_ADDED"));
    return shot;
}

}  // namespace

std::vector<GalleryPage> basePages()
{
    return {
        {QStringLiteral("navigation-stack"), navigationStack},
        {QStringLiteral("loading-indicator"), loadingIndicator},
        {QStringLiteral("alert"), alert},
    };
}
