/*
 * Serves a line-based command protocol on the local socket named by TAVLO_INSPECT_SOCKET, so an
 * outside script can inspect the shown widgets and drive them. readFrom passes each received line
 * to run, which splits it into a verb and its arguments. run answers with tab-separated lines, an
 * "error ..." line or nothing, and readFrom ends every answer with a "." line. Widgets are looked
 * up by object name with findShown among the visible windows and their visible children. Commands
 * that act are queued through later, so the answer is written before the action runs.
 */
#include "widget_remote.h"

#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "UserInterface/Controls/badge_view.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextEdit>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <functional>

namespace {

QString escaped(QString text)
{
    // Backslashes are doubled first, so the backslashes added for newlines and tabs are not
    // doubled again. Example: a newline between "a" and "b" becomes backslash then n. U+2029 is
    // written as a newline too.
    return text.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QChar(0x2029), QLatin1String("\\n"))
        .replace(QLatin1Char('\t'), QLatin1String("\\t"));
}

QString textOf(QWidget* widget)
{
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* field = qobject_cast<QLineEdit*>(widget)) return field->text();
    if (auto* edit = qobject_cast<QTextEdit*>(widget)) return edit->toPlainText();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(widget)) return edit->toPlainText();
    // Types are tried in order, and any widget matching none of them has empty text.
    if (auto* badge = dynamic_cast<BadgeView*>(widget)) return badge->badgeText();
    return {};
}

// The row of the table whose cell holds the widget; -1 outside tables.
int rowOf(QWidget* widget)
{
    // A cell set with setIndexWidget is a child of the view's viewport. The walk climbs to the
    // ancestor whose parent is a viewport and returns the row at that ancestor's centre.
    for (QWidget* w = widget; w && w->parentWidget(); w = w->parentWidget()) {
        auto* view = qobject_cast<QAbstractItemView*>(w->parentWidget()->parentWidget());
        if (view && view->viewport() == w->parentWidget()) return view->indexAt(w->geometry().center()).row();
    }
    return -1;
}

// A checked button, or a toolbar toggle that is on.
bool checked(QWidget* widget)
{
    // A ToolbarButton counts as on when its cell's buttonState is 1.
    if (auto* toggle = dynamic_cast<ToolbarButton*>(widget)) return toggle->cell().buttonState() == 1;
    auto* button = qobject_cast<QAbstractButton*>(widget);
    return button && button->isChecked();
}

// The visible region is empty when the widget is fully covered or clipped away, for example
// scrolled out of its viewport.
bool shown(QWidget* widget) { return widget->isVisible() && !widget->visibleRegion().isEmpty(); }

QList<QWidget*> shownWidgets()
{
    QList<QWidget*> out;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        out.push_back(window);
        // Only children whose own window is this window are taken, so widgets of nested windows
        // are listed under those windows instead. The order of this list is what the index in
        // findShown counts.
        for (QWidget* child : window->findChildren<QWidget*>())
            if (child->isVisible() && child->window() == window) out.push_back(child);
    }
    return out;
}

// "NAME", or "OUTER/NAME" for one inside the first shown widget named OUTER.
QWidget* findShown(const QString& path, int index = 0)
{
    const int slash = path.indexOf(QLatin1Char('/'));
    QWidget* outer = nullptr;
    // Only the text before the first slash names the outer widget. The rest, slashes included, is
    // compared whole with object names.
    if (slash >= 0 && !(outer = findShown(path.left(slash)))) return nullptr;
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    for (QWidget* widget : shownWidgets())
        if (widget->objectName() == name && (widget->isWindow() || shown(widget)) && (!outer || outer->isAncestorOf(widget)) &&
            index-- == 0)
            return widget;
    return nullptr;
}

void sendClick(QWidget* target, QPoint local, Qt::MouseButton button = Qt::LeftButton)
{
    // The deepest widget there gets it; QApplication hands it up while it is ignored.
    if (QWidget* child = target->childAt(local)) {
        local = child->mapFrom(target, local);
        target = child;
    }
    // The press handler may delete the target, for example when a dialog closes. In that case no
    // release is sent.
    QPointer<QWidget> guard(target);
    const QPointF global = target->mapToGlobal(QPointF(local));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), global, button, button, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    if (!guard) return;
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(local), global, button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

void sendKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers, const QString& text)
{
    // The key handler may delete the target, for example when Escape closes a dialog. In that case
    // no release is sent.
    QPointer<QWidget> guard(target);
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    if (!guard) return;
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

QString dump(QWidget* under)
{
    QString out;
    // Writes one line per shown widget that has a name or text: window name, name, class, table
    // row, global y, enabled, checked and escaped text. When under is given, only that widget and
    // its descendants are listed.
    for (QWidget* widget : shownWidgets()) {
        if (!widget->isWindow() && !shown(widget)) continue;
        if (under && widget != under && !under->isAncestorOf(widget)) continue;
        const QString text = textOf(widget);
        if (widget->objectName().isEmpty() && text.isEmpty()) continue;
        const QPoint at = widget->mapToGlobal(QPoint(0, 0));
        out += QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8\n")
                   .arg(widget->window()->objectName(), widget->objectName(),
                        QString::fromLatin1(widget->metaObject()->className()))
                   .arg(rowOf(widget))
                   .arg(at.y())
                   .arg(widget->isEnabled() ? 1 : 0)
                   .arg(checked(widget) ? 1 : 0)
                   .arg(escaped(text));
    }
    return out;
}

// Actions run after the answer went out: one may open a modal dialog, whose own loop then
// serves the next commands.
void later(QObject* context, std::function<void()> action)
{
    // The queued call runs after run returns and the answer is written. If the context object is
    // deleted first, the call is dropped.
    QMetaObject::invokeMethod(context, std::move(action), Qt::QueuedConnection);
}

QAbstractItemView* findView(const QString& name) { return qobject_cast<QAbstractItemView*>(findShown(name)); }

QPoint rowCentre(QAbstractItemView* view, int row)
{
    const QModelIndex index = view->model() ? view->model()->index(row, 0) : QModelIndex();
    // Without a model, or for a row outside it, the point is (-1, -1). No viewport rectangle
    // contains that point, so the caller answers "row not shown".
    return index.isValid() ? view->visualRect(index).center() : QPoint(-1, -1);
}

}  // namespace

WidgetRemote* WidgetRemote::startFromEnvironment(QObject* parent)
{
    const QString path = qEnvironmentVariable("TAVLO_INSPECT_SOCKET");
    if (path.isEmpty()) return nullptr;
    auto* remote = new WidgetRemote(parent);
    // A socket file left from an earlier run would make listen fail. Deleting remote also deletes
    // server_, its child.
    QFile::remove(path);
    if (!remote->server_->listen(path)) {
        std::fprintf(stderr, "tavlo: the inspection socket cannot listen at %s\n", qPrintable(path));
        delete remote;
        return nullptr;
    }
    return remote;
}

WidgetRemote::WidgetRemote(QObject* parent) : QObject(parent), server_(new QLocalServer(this))
{
    // Only the current user may connect to the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
            // The socket is deleted once it disconnects, which is why readFrom guards it.
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

void WidgetRemote::readFrom(QLocalSocket* socket)
{
    QPointer<QLocalSocket> guard(socket);
    // Every complete line is handled. A partial line waits for the next readyRead.
    while (guard && socket->canReadLine()) {
        // chopped(1) removes the trailing newline that canReadLine guarantees.
        const QString line = QString::fromUtf8(socket->readLine()).chopped(1);
        const QString answer = run(line);
        // The socket may have gone while the command ran. Then no answer is written.
        if (!guard) return;
        // An empty answer is sent as the single line ".".
        socket->write((answer + QStringLiteral(".\n")).toUtf8());
        socket->flush();
    }
}

QString WidgetRemote::run(const QString& line)
{
    // rest keeps the raw text after the first space, for names or button text containing spaces.
    // words splits rest on spaces and drops empty pieces.
    const int space = line.indexOf(QLatin1Char(' '));
    const QString verb = line.left(space < 0 ? line.size() : space);
    const QString rest = space < 0 ? QString() : line.mid(space + 1);
    const QStringList words = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString missing = QStringLiteral("error no such widget\n");

    if (verb == QLatin1String("dump")) {
        // Without an argument, dump lists every shown widget.
        QWidget* under = rest.isEmpty() ? nullptr : findShown(rest);
        if (!rest.isEmpty() && !under) return missing;
        return dump(under);
    }
    if (verb == QLatin1String("windows")) {
        QString out;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible())
                out += QStringLiteral("%1\t%2\t%3\n")
                           .arg(window->objectName())
                           .arg(window->isActiveWindow() ? 1 : 0)
                           .arg(escaped(window->windowTitle()));
        return out;
    }
    if (verb == QLatin1String("focus")) {
        QString out;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible()) {
                QWidget* focus = window->focusWidget();
                out += QStringLiteral("%1\t%2\t%3\t%4\n")
                           .arg(window->objectName())
                           .arg(window->isActiveWindow() ? 1 : 0)
                           .arg(focus ? focus->objectName() : QString(),
                                focus ? QString::fromLatin1(focus->metaObject()->className()) : QString());
            }
        return out;
    }
    if (verb == QLatin1String("click") && !words.isEmpty()) {
        // An optional second word selects the nth widget with that name.
        QWidget* widget = findShown(words[0], words.size() > 1 ? words[1].toInt() : 0);
        if (!widget) return missing;
        if (!widget->isEnabled()) return QStringLiteral("error disabled\n");
        later(widget, [widget] {
            // A button is clicked through click(), which emits its signals. Any other widget gets
            // a synthetic press and release at its centre.
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                button->click();
            else
                sendClick(widget, widget->rect().center());
        });
        return {};
    }
    if (verb == QLatin1String("clicktext")) {
        // Takes the first shown button whose text equals the whole rest exactly.
        for (QWidget* widget : shownWidgets())
            if (auto* button = qobject_cast<QAbstractButton*>(widget); button && shown(button) && button->text() == rest) {
                later(button, [button] { button->click(); });
                return {};
            }
        return missing;
    }
    if ((verb == QLatin1String("clickrow") || verb == QLatin1String("menurow")) && words.size() == 2) {
        QAbstractItemView* view = findView(words[0]);
        if (!view) return missing;
        const QPoint centre = rowCentre(view, words[1].toInt());
        // visualRect is in viewport coordinates, so a row scrolled out of view fails here.
        if (!view->viewport()->rect().contains(centre)) return QStringLiteral("error row not shown\n");
        const bool menu = verb == QLatin1String("menurow");
        later(view, [view, centre, menu] {
            if (!menu) return sendClick(view->viewport(), centre);
            // The context-menu event goes to the cell widget under the row's centre, or to the
            // viewport when that row has no widget.
            QWidget* target = view->viewport()->childAt(centre);
            if (!target) target = view->viewport();
            const QPoint local = target->mapFrom(view->viewport(), centre);
            QContextMenuEvent event(QContextMenuEvent::Mouse, local, target->mapToGlobal(local));
            QApplication::sendEvent(target, &event);
        });
        return {};
    }
    if (verb == QLatin1String("trigger")) {
        // Looks only in visible pop-up menus. The menu is hidden before the action is triggered.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* menu = qobject_cast<QMenu*>(widget);
            if (!menu || !menu->isVisible()) continue;
            for (QAction* action : menu->actions())
                if (action->objectName() == rest) {
                    menu->hide();
                    later(action, [action] { action->trigger(); });
                    return {};
                }
        }
        return QStringLiteral("error no such action\n");
    }
    // Each character is sent as a press and release with key 0 and the character as text, after
    // the widget takes the focus.
    if (verb == QLatin1String("type") && space > 0) {
        const int second = rest.indexOf(QLatin1Char(' '));
        QWidget* widget = findShown(rest.left(second < 0 ? rest.size() : second));
        if (!widget) return missing;
        const QString text = second < 0 ? QString() : rest.mid(second + 1);
        later(widget, [widget, text] {
            widget->setFocus(Qt::OtherFocusReason);
            for (const QChar c : text) sendKey(widget, 0, Qt::NoModifier, QString(c));
        });
        return {};
    }
    if (verb == QLatin1String("key") && words.size() >= 2) {
        QWidget* widget = findShown(words[0]);
        if (!widget) return missing;
        // Only "shift" as a third word adds a modifier. Any other third word is ignored.
        const Qt::KeyboardModifiers modifiers = words.size() > 2 && words[2] == QLatin1String("shift") ? Qt::ShiftModifier : Qt::NoModifier;
        int key = 0;
        QString text;
        if (words[1] == QLatin1String("Return")) {
            key = Qt::Key_Return;
            text = QStringLiteral("\r");
        } else if (words[1] == QLatin1String("Escape")) {
            key = Qt::Key_Escape;
            text = QString(QChar(0x1b));
        } else if (words[1] == QLatin1String("Delete")) {
            key = Qt::Key_Delete;
            text = QString(QChar(0x7f));
        } else if (words[1] == QLatin1String("Home")) {
            key = Qt::Key_Home;
        } else if (words[1] == QLatin1String("Up")) {
            key = Qt::Key_Up;
        } else {
            return QStringLiteral("error unknown key\n");
        }
        // A list answers its moving keys only while it has the focus.
        const bool moves = key == Qt::Key_Home || key == Qt::Key_Up;
        later(widget, [widget, key, modifiers, text, moves] {
            if (moves && !widget->hasFocus()) {
                widget->activateWindow();
                widget->setFocus(Qt::TabFocusReason);
            }
            sendKey(widget, key, modifiers, text);
        });
        return {};
    }
    if (verb == QLatin1String("scroll") && words.size() == 2) {
        auto* area = qobject_cast<QAbstractScrollArea*>(findShown(words[0]));
        if (!area) return missing;
        QScrollBar* bar = area->verticalScrollBar();
        // QScrollBar clamps setValue to its range, so "up" at the top stays at the minimum. An
        // unknown direction only reports the position.
        if (words[1] == QLatin1String("top"))
            bar->setValue(bar->minimum());
        else if (words[1] == QLatin1String("bottom"))
            bar->setValue(bar->maximum());
        else if (words[1] == QLatin1String("up"))
            bar->setValue(bar->value() - bar->pageStep());
        else if (words[1] == QLatin1String("down"))
            bar->setValue(bar->value() + bar->pageStep());
        return QStringLiteral("%1 %2 %3\n").arg(bar->value()).arg(bar->minimum()).arg(bar->maximum());
    }
    if (verb == QLatin1String("rows") && words.size() == 1) {
        QAbstractItemView* view = findView(words[0]);
        if (!view) return missing;
        // A view without a model reports 0 rows.
        return QStringLiteral("%1\n").arg(view->model() ? view->model()->rowCount() : 0);
    }
    if (verb == QLatin1String("grab") && words.size() == 2) {
        QWidget* widget = nullptr;
        // A visible top-level window with the name takes precedence, and the last one found wins.
        // Otherwise the lookup falls back to findShown.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible() && window->objectName() == words[0]) widget = window;
        if (!widget) widget = findShown(words[0]);
        if (!widget) return missing;
        if (!widget->grab().save(words[1], "PNG")) return QStringLiteral("error not written\n");
        return {};
    }
    // A pop-up list's item picked as a user picks it: the list opens, the item becomes the
    // current one and Return takes it, so the list's own handlers report the choice.
    if (verb == QLatin1String("choose") && space > 0) {
        const int second = rest.indexOf(QLatin1Char(' '));
        auto* box = qobject_cast<QComboBox*>(findShown(rest.left(second < 0 ? rest.size() : second)));
        if (!box) return missing;
        // findText needs an exact, case-sensitive match of the whole item text.
        const int index = second < 0 ? -1 : box->findText(rest.mid(second + 1));
        if (index < 0) return QStringLiteral("error no such item\n");
        if (!box->isEnabled()) return QStringLiteral("error disabled\n");
        QPointer<QComboBox> guard(box);
        // The box may be gone by the time the queued call runs, so the guard is checked first.
        later(box, [guard, index] {
            if (!guard) return;
            guard->showPopup();
            QAbstractItemView* list = guard->view();
            list->setCurrentIndex(guard->model()->index(index, guard->modelColumn()));
            sendKey(list, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        });
        return {};
    }
    return QStringLiteral("error unknown command\n");
}
