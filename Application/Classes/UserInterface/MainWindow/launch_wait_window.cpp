/*
 * Shows a small window with a centred title, a grey description and a running progress bar, and
 * records whether the person closed it. A close counts as the person's when its close event is
 * spontaneous, meaning it came from the window system, or when the Quit or Close shortcut is
 * pressed. Either way closedByUser() reports it afterwards.
 */
#include "UserInterface/MainWindow/launch_wait_window.h"

#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/window_names.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

LaunchWaitWindow::LaunchWaitWindow()
{
    setObjectName(QString::fromLatin1(LaunchWaitWindowObjectName));
    setWindowTitle(QStringLiteral("Tavlo"));
    // Closing hides the window rather than deleting it, so its owner can still read closedByUser()
    // after it has gone from the screen.
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(480, 320);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(16);
    // This stretch and the one after the bar share the free height equally, which centres the
    // three widgets vertically in the 480x320 window.
    layout->addStretch(1);

    QLabel* title = plainLabel(QStringLiteral("titleLabel"), {}, this);
    title->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 22));
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    localizeWithString(title, QStringLiteral("LAUNCH_WAITING_TITLE"));
    layout->addWidget(title);

    QLabel* description = plainLabel(QStringLiteral("descriptionLabel"), {}, this);
    description->setFont(applicationFont(QStringLiteral("OpenSans"), 14));
    description->setAlignment(Qt::AlignHCenter);
    description->setWordWrap(true);
    description->setStyleSheet(QStringLiteral("color: #666666;"));
    localizeWithString(description, QStringLiteral("LAUNCH_WAITING_DESCRIPTION"));
    layout->addWidget(description);

    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progressIndicator"));
    // No end is known: a running bar.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumHeight(6);
    layout->addWidget(progress);
    layout->addStretch(1);
}

void LaunchWaitWindow::closeEvent(QCloseEvent* event)
{
    // A close() called by code is not spontaneous and leaves the flag alone; only the window
    // system's close, such as the title bar button, sets it here.
    if (event->spontaneous()) closedByUser_ = true;
    QWidget::closeEvent(event);
}

void LaunchWaitWindow::keyPressEvent(QKeyEvent* event)
{
    // The flag is set before close() because that close() is programmatic, so closeEvent would not
    // mark it as the person's.
    if (event->matches(QKeySequence::Quit) || event->matches(QKeySequence::Close)) {
        closedByUser_ = true;
        close();
        return;
    }
    // Every other key goes on to the default handling.
    QWidget::keyPressEvent(event);
}
