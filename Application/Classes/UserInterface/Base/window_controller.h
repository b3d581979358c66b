#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

// A top-level window of the application; it takes keyboard focus also without a title bar.
// Its keyboard is the desktop's: Tab and Shift+Tab, also with Control (for the widgets that
// keep Tab for themselves), follow the window's focus order when it names one; Return that
// no widget used presses the focused button, as Space does.
class Window : public QWidget {
public:
    explicit Window(QWidget* parent = nullptr);
    // Always true: every window of the application can become the key window.
    bool canBecomeKeyWindow() const { return true; }

protected:
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// The base of the window controllers: the window, built in code on first use by
// loadWindow().
class WindowController : public QObject {
public:
    WindowController();
    // Deletes the window unless something else already did.
    ~WindowController() override;
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    Window* window();
    bool isWindowLoaded() const { return !window_.isNull(); }
    // Shows the window (building it first) and brings it to the front.
    virtual void showWindow();
    void close();

protected:
    // Builds the window and calls setWindow(); the default is an empty Window. One builder
    // per subclass.
    virtual void loadWindow();
    void setWindow(Window* window);

private:
    QPointer<Window> window_;
    bool loadingWindow_ = false;
};
