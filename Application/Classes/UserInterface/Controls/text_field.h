#pragma once

#include <QLineEdit>
#include <QString>

class QLabel;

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

    // The text's distance from the left and right edges for a type.
    static int horizontalInsetForType(int type);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int centringInset() const;
    void applyInsets();
    void placeCountryCodeLabel();

    int textFieldType_ = 3;
    QString countryCode_;
    QLabel* countryCodeLabel_;
};
