#pragma once

#include <QLineEdit>
#include <QMarginsF>
#include <QRectF>
#include <QString>

class QFont;
class QLabel;

// Where a text field of a type puts its text, editor and selection: the frame inset by the
// type's horizontal inset and the inset that centres one line vertically.
class TextFieldCell {
public:
    void styleTextFieldWithType(int type) { type_ = type; }
    int type() const { return type_; }
    QMarginsF insetsForHeight(qreal height, const QFont& font) const;
    QRectF adjustedFrameToVerticallyCenterText(const QRectF& frame, const QFont& font) const;

    // The text's distance from the left and right edges for a type.
    static int horizontalInsetForType(int type);

private:
    int type_ = 3;
};

// The interface's text field in four looks: 0 a rounded grey box, 1 the same with a
// country calling-code prefix, 2 an underline with a tick at each end, 3 no frame.
class TextField : public QLineEdit {
public:
    explicit TextField(QWidget* parent = nullptr);

    void setTextFieldType(int type);
    int textFieldType() const { return textFieldType_; }
    // Shown in front of the text only for type 1.
    void setCountryCode(const QString& code);
    QString countryCode() const { return countryCode_; }
    QLabel* countryCodeLabel() const { return countryCodeLabel_; }
    const TextFieldCell& cell() const { return cell_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyInsets();
    void placeCountryCodeLabel();

    int textFieldType_ = 3;
    QString countryCode_;
    TextFieldCell cell_;
    QLabel* countryCodeLabel_;
};
