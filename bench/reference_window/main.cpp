// The toolkit's own floor for the start-up benchmark: a main window with a list and a text
// pane, made with the same Qt widgets as the program's, that does nothing once shown.
#include <QApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Reference window"));
    auto* central = new QWidget(&window);
    auto* layout = new QHBoxLayout(central);
    auto* list = new QListWidget(central);
    for (int i = 0; i < 20; ++i) list->addItem(QStringLiteral("Row %1").arg(i + 1));
    layout->addWidget(list, 1);
    layout->addWidget(new QPlainTextEdit(central), 2);
    window.setCentralWidget(central);
    window.resize(960, 640);
    window.show();
    return app.exec();
}
