/*
 * A single-line text field that paints a frame chosen by its type beneath the line edit's own
 * text, and lines that text up using a TextFieldCell's insets. The type is stored in the field and
 * copied into its cell, so the frame drawn in paintEvent and the text margins always follow the
 * same value. Every change of type, size or font reapplies the margins and places the country code
 * label; only type 1 gives that label text. The label is a child widget that ignores the mouse, so
 * clicks pass through to the field beneath it.
 */
#include "UserInterface/Controls/text_field.h"

#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Base/plain_text.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

QColor borderGrey() { return ColorExtensions::colorWithHex(QStringLiteral("#CFCFCF")); }

}  // namespace

// The label starts with an empty rectangle and no text, so nothing of it shows until a type-1
// field places it.
TextField::TextField(QWidget* parent) : QLineEdit(parent), countryCodeLabel_(new QLabel(this))
{
    // With the native frame turned off, only the frame drawn in paintEvent is visible.
    setFrame(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    // The field paints its own white background and frame below the text.
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, Qt::black);
    setPalette(colours);

    countryCodeLabel_->setObjectName(QStringLiteral("countryCodeLabel"));
    makePlainText(countryCodeLabel_);
    countryCodeLabel_->setFont(font());
    QPalette labelColours = countryCodeLabel_->palette();
    labelColours.setColor(QPalette::WindowText, ColorExtensions::colorWithHex(QStringLiteral("B1B1B1")));
    countryCodeLabel_->setPalette(labelColours);
    // Inside a line edit a label would otherwise take the field's text colour.
    countryCodeLabel_->setForegroundRole(QPalette::WindowText);
    countryCodeLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    countryCodeLabel_->setGeometry(0, 0, 0, 0);
    applyInsets();
}

// Type 1's 58 pt puts the text to the right of the country code label, which starts at x 14.
// Unknown types, including 3, get no inset.
int TextFieldCell::horizontalInsetForType(int type)
{
    switch (type) {
    case 0: return 13;
    case 1: return 58;
    case 2: return 8;
    default: return 0;
    }
}

QMarginsF TextFieldCell::insetsForHeight(qreal height, const QFont& font) const
{
    const QFontMetricsF metrics(font);
    // The space left over by one line is split evenly above and below. For example, height 30 with
    // ascent plus descent of 17 gives floor(6.5) = 6, and type 2 then takes 2 off to give 4. The
    // clamp at 0 keeps a field shorter than a line from getting negative margins.
    const qreal centring = std::floor((height - (metrics.ascent() + metrics.descent())) * 0.5);
    const qreal vertical = std::max<qreal>(0, centring - (type_ == 2 ? 2 : 0));
    const qreal horizontal = horizontalInsetForType(type_);
    return QMarginsF(horizontal, vertical, horizontal, vertical);
}

QRectF TextFieldCell::adjustedFrameToVerticallyCenterText(const QRectF& frame, const QFont& font) const
{
    // These are the same margins applyInsets gives the line edit, so the cell's frame and the
    // drawn text agree.
    return frame.marginsRemoved(insetsForHeight(frame.height(), font));
}

// The cell must get the type before applyInsets, which reads it through insetsForHeight. update is
// needed because the frame painted depends on the type.
void TextField::setTextFieldType(int type)
{
    textFieldType_ = type;
    cell_.styleTextFieldWithType(type);
    applyInsets();
    placeCountryCodeLabel();
    update();
}

// The insets do not depend on the code, so only the label is refilled and moved.
void TextField::setCountryCode(const QString& code)
{
    countryCode_ = code;
    placeCountryCodeLabel();
}

void TextField::applyInsets()
{
    // The line edit centres its line in what the margins leave, as the cell's frame does.
    setTextMargins(cell_.insetsForHeight(height(), font()).toMargins());
}

void TextField::placeCountryCodeLabel()
{
    // The 20 pt label is centred vertically, so a 30 pt field puts it at y 5. It is 4 pt wider
    // than the rounded-up advance of the code.
    if (textFieldType_ == 1) {
        countryCodeLabel_->setFont(font());
        const double codeWidth = QFontMetricsF(font()).horizontalAdvance(countryCode_);
        const int labelHeight = 20;
        countryCodeLabel_->setGeometry(14, (height() - labelHeight) / 2,
                                       static_cast<int>(std::ceil(codeWidth)) + 4, labelHeight);
        countryCodeLabel_->setText(countryCode_);
    } else {
        // Other types only clear the text; the label keeps its old geometry but shows nothing.
        countryCodeLabel_->setText(QString());
    }
}

void TextField::resizeEvent(QResizeEvent* event)
{
    // The vertical inset and the label's y both depend on the height, so both follow every resize.
    QLineEdit::resizeEvent(event);
    applyInsets();
    placeCountryCodeLabel();
}

void TextField::changeEvent(QEvent* event)
{
    QLineEdit::changeEvent(event);
    // The insets and the label's width are both measured with the field's font.
    if (event->type() == QEvent::FontChange) {
        applyInsets();
        placeCountryCodeLabel();
    }
}

// The painter lives in an inner scope so that it ends before QLineEdit::paintEvent opens its own
// painter on the same widget. The transparent Base colour set in the constructor lets this frame
// show through the text.
void TextField::paintEvent(QPaintEvent* event)
{
    {
        QPainter painter(this);
        // Every type, including the frameless type 3, starts from a white face.
        painter.fillRect(rect(), Qt::white);
        const QRectF bounds(rect());
        switch (textFieldType_) {
        case 0:
        case 1: {
            painter.setRenderHint(QPainter::Antialiasing);
            // A 2 pt stroke centred on the bounds shows 1 pt of grey inside them.
            QPainterPath outline;
            outline.addRoundedRect(bounds, 2, 2);
            painter.strokePath(outline, QPen(borderGrey(), 2));
            QPainterPath face;
            face.addRoundedRect(bounds.adjusted(1, 1, -1, -1), 2, 2);
            painter.fillPath(face, Qt::white);
            break;
        }
        case 2: {
            // The line along the bottom edge and the ticks rising 10 pt from it at both ends.
            painter.fillRect(QRectF(0, bounds.height() - 1, bounds.width(), 1), borderGrey());
            painter.fillRect(QRectF(0, bounds.height() - 10, 1, 10), borderGrey());
            painter.fillRect(QRectF(bounds.width() - 1, bounds.height() - 10, 1, 10), borderGrey());
            break;
        }
        default:
            break;
        }
    }
    // Text, cursor and selection are drawn last, over the frame.
    QLineEdit::paintEvent(event);
}
