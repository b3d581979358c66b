#include "UserInterface/Base/window_controller.h"

Window::Window(QWidget* parent) : QWidget(parent, Qt::Window) {}

WindowController::WindowController() = default;

WindowController::~WindowController()
{
    delete window_.data();
}

Window* WindowController::window()
{
    if (window_.isNull() && !loadingWindow_) {
        loadingWindow_ = true;
        loadWindow();
        loadingWindow_ = false;
        if (window_.isNull()) setWindow(new Window());
    }
    return window_.data();
}

void WindowController::setWindow(Window* window)
{
    if (window_.data() == window) return;
    delete window_.data();
    window_ = window;
}

void WindowController::loadWindow()
{
    setWindow(new Window());
}

void WindowController::showWindow()
{
    Window* w = window();
    w->show();
    w->raise();
    w->activateWindow();
}

void WindowController::close()
{
    if (!window_.isNull()) window_->close();
}
