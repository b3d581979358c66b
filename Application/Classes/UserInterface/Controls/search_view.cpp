/*
 * A search bar: a frameless line edit in a container, on a white face with a one-pixel grey rule
 * along the bottom. editing_ tracks an editing session. The first user edit reports begin and then
 * change, later edits report change only, and losing focus reports end with the current text. A
 * click anywhere on the bar focuses the field.
 */
#include "UserInterface/Controls/search_view.h"

#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Base/fonts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>

SearchView::SearchView(QWidget* parent)
    : QWidget(parent), searchFieldContainer_(new QWidget(this)), searchField_(new QLineEdit(searchFieldContainer_))
{
    searchFieldContainer_->setObjectName(QStringLiteral("searchFieldContainer"));
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setFrame(false);
    searchField_->setAttribute(Qt::WA_MacShowFocusRect, false);
    searchField_->setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    QPalette colours = searchField_->palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Text, Qt::black);
    searchField_->setPalette(colours);
    // Watches the field's own events so that the focus loss ending a session is seen in
    // eventFilter.
    searchField_->installEventFilter(this);

    auto* inner = new QHBoxLayout(searchFieldContainer_);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->addWidget(searchField_);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 4, 12, 5);
    outer->addWidget(searchFieldContainer_);

    // textEdited fires only for user edits, so text set by the program starts no session. Without
    // a delegate nothing is recorded and editing_ stays false.
    connect(searchField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!delegate_) return;
        if (!editing_) {
            editing_ = true;
            delegate_->searchViewDidBeginSearch(this, text);
        }
        delegate_->searchViewDidChangeSearch(this, text);
    });
}

void SearchView::setPlaceholderText(const QString& text)
{
    placeholderText_ = text;
    searchField_->setPlaceholderText(text);
    QPalette colours = searchField_->palette();
    colours.setColor(QPalette::PlaceholderText, ColorExtensions::colorWithHex(QStringLiteral("#D0D0D0")));
    searchField_->setPalette(colours);
}

void SearchView::didClickSearchView()
{
    searchField_->setFocus(Qt::MouseFocusReason);
}

void SearchView::shouldEnableSearchField(bool enable)
{
    searchField_->setEnabled(enable);
}

void SearchView::mousePressEvent(QMouseEvent*)
{
    didClickSearchView();
}

bool SearchView::eventFilter(QObject* watched, QEvent* event)
{
    // Editing ends when the field loses the keyboard, as a text field's editing session does.
    if (watched == searchField_ && event->type() == QEvent::FocusOut && editing_) {
        editing_ = false;
        // End is reported only after a begin, so focus leaving an untouched field sends nothing.
        if (delegate_) delegate_->searchViewDidEndSearch(this, searchField_->text());
    }
    return QWidget::eventFilter(watched, event);
}

void SearchView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    // Repaints white only the damaged region, not the whole bar.
    painter.fillRect(event->rect(), Qt::white);
    QColor line;
    line.setRgbF(0.87f, 0.87f, 0.87f, 1.0f);
    // The rule sits on the widget's last pixel row, in grey of 0.87 per component.
    painter.fillRect(QRectF(0, height() - 1, event->rect().width(), 1), line);
}
