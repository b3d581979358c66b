#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// A test-only window onto the running program, switched on by TAVLO_INSPECT_SOCKET=PATH: a
// local socket at PATH that takes one command per line and answers with lines closed by a
// line holding a single ".". It lists the shown widgets (window, objectName, class, table
// row, text) and clicks, types, scrolls and picks menu items as a user would, through the
// widgets' own event handlers; actions run after their answer, so one that opens a modal
// dialog does not hold up the next command. Nothing listens without the variable.
//
// NAME is a widget's objectName, or OUTER/NAME for one inside the widget named OUTER.
//   dump [NAME]                       shown widgets (under the first one named NAME), one a
//                                     line: window, name, class, table row, top, enabled,
//                                     checked (a toolbar toggle: on), text
//   windows                           shown windows: name, "1" when active, title
//   focus                             shown windows: name, "1" when active, and the widget
//                                     that has (or gets back) the window's keyboard: its
//                                     name and class, empty when none
//   click NAME [INDEX]                press and release the left button at its centre
//   clicktext TEXT                    click the shown button with that text
//   clickrow VIEW ROW                 click a table row where its cell is
//   menurow VIEW ROW                  ask the row for its context menu
//   trigger ACTION                    trigger a shown menu's action by objectName
//   type NAME TEXT                    type the text into it, key by key
//   key NAME KEY [shift]              press Return, Escape, Delete, Home or Up (the last two
//                                     give it the focus first, as Tab does)
//   scroll VIEW top|bottom|up|down    move its vertical scroll bar
//   rows VIEW                         the row count of a table
//   grab NAME PATH                    write a window (by objectName) or widget as PNG to PATH
//   choose NAME TEXT                  pick the item with that text in a pop-up list
class WidgetRemote final : public QObject {
public:
    // Null when the variable is unset or the socket cannot listen (said on standard error).
    static WidgetRemote* startFromEnvironment(QObject* parent);

private:
    explicit WidgetRemote(QObject* parent);
    void readFrom(QLocalSocket* socket);
    QString run(const QString& line);

    QLocalServer* server_ = nullptr;
};
