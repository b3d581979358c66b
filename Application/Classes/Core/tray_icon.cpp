/*
 * Provides the shared tray icon: a Qt system-tray icon that is built on first use, whose image is
 * the application icon or a drawn disc with a red count badge painted over its top-right quarter.
 * Calls that need the icon quietly do nothing when there is no widget application or the platform
 * has no system tray. A function-local shared slot holds the instance and lets callers swap in
 * another implementation.
 */
#include "Core/tray_icon.h"

#include "Foundation/shared_instance.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

namespace {

constexpr int IconSize = 64;

// The application's icon, or a plain green disc while the shell has set none.
QPixmap baseIcon()
{
    const QIcon windowIcon = QApplication::windowIcon();
    if (!windowIcon.isNull()) return windowIcon.pixmap(IconSize, IconSize);
    QPixmap pixmap(IconSize, IconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#77BE36"));
    painter.drawEllipse(2, 2, IconSize - 4, IconSize - 4);
    return pixmap;
}

QPixmap badged(QPixmap pixmap, std::int64_t count)
{
    // Zero or negative counts return the plain image; the pixmap is taken by value, so the
    // caller's copy is never painted on.
    if (count <= 0) return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // With IconSize 64 the badge is a 32 by 32 circle at x 32, y 0, and the text inside it is 16
    // pixels high.
    const QRect badge(IconSize / 2, 0, IconSize / 2, IconSize / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#D0021B"));
    painter.drawEllipse(badge);
    QFont font = painter.font();
    font.setPixelSize(IconSize / 4);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // Counts above 99 are capped in the label, so 150 shows as "99+".
    painter.drawText(badge, Qt::AlignCenter, count > 99 ? QStringLiteral("99+") : QString::number(count));
    return pixmap;
}

// A Qt system-tray icon, made on first use and only inside a widget application with a
// status area.
class QtTrayIcon final : public ITrayIcon {
public:
    QtTrayIcon() = default;
    // Because icon_ is a QPointer, data() is null if the application object already deleted the
    // icon, and deleting null does nothing.
    ~QtTrayIcon() override { delete icon_.data(); }
    QtTrayIcon(const QtTrayIcon&) = delete;
    QtTrayIcon& operator=(const QtTrayIcon&) = delete;

    bool isAvailable() const override
    {
        return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
               QSystemTrayIcon::isSystemTrayAvailable();
    }

    void setBadgeCount(std::int64_t count) override
    {
        QSystemTrayIcon* icon = ensureIcon();
        if (!icon) return;
        // The image is rebuilt from baseIcon on every call, so an old badge never shows under a
        // new one.
        icon->setIcon(QIcon(badged(baseIcon(), count)));
        icon->setToolTip(count > 0 ? QStringLiteral("Tavlo (%1)").arg(count) : QStringLiteral("Tavlo"));
    }

    void showMessage(const QString& title, const QString& body) override
    {
        QSystemTrayIcon* icon = ensureIcon();
        if (icon) icon->showMessage(title, body, QSystemTrayIcon::Information);
    }

    void setMessageClickedHandler(std::function<void()> handler) override { clicked_ = std::move(handler); }

private:
    QSystemTrayIcon* ensureIcon()
    {
        if (icon_) return icon_;
        if (!isAvailable()) return nullptr;
        // Owned by the application object, so it goes before the application does.
        icon_ = new QSystemTrayIcon(QIcon(baseIcon()), QCoreApplication::instance());
        icon_->setToolTip(QStringLiteral("Tavlo"));
        // The lambda reads clicked_ at click time, so a handler set after the icon exists still
        // takes effect.
        QObject::connect(icon_, &QSystemTrayIcon::messageClicked, icon_, [this] {
            if (clicked_) clicked_();
        });
        icon_->show();
        return icon_;
    }

    // Gone with the application object when that goes first.
    QPointer<QSystemTrayIcon> icon_;
    std::function<void()> clicked_;
};

SharedInstance<ITrayIcon>& sharedSlot()
{
    static SharedInstance<ITrayIcon> slot([] { return std::make_shared<QtTrayIcon>(); });
    return slot;
}

}  // namespace

std::shared_ptr<ITrayIcon> sharedTrayIcon()
{
    return sharedSlot().get();
}

void replaceSharedTrayIcon(std::shared_ptr<ITrayIcon> trayIcon)
{
    sharedSlot().replace(std::move(trayIcon));
}
