#pragma once

#include <QString>
#include <QValidator>

#include <functional>

class QLineEdit;

// The nickname and e-mail formatters as Qt sees them: validators on a line edit that tell
// their listener about every edit the user makes.
class NicknameFormatterValidator : public QValidator {
public:
    // Proposed text and the text the pane should validate.
    using Listener = std::function<void(const QString& proposed, const QString& toValidate)>;

    explicit NicknameFormatterValidator(QLineEdit* field);

    void setListener(Listener listener) { listener_ = std::move(listener); }
    State validate(QString& input, int& position) const override;

private:
    Listener listener_;
    // The text before the edit under check.
    mutable QString accepted_;
};

class EmailFormatterValidator : public QValidator {
public:
    using Listener = std::function<void(const QString& proposed)>;

    explicit EmailFormatterValidator(QObject* parent = nullptr);

    void setListener(Listener listener) { listener_ = std::move(listener); }
    // Every text is accepted; the listener hears it.
    State validate(QString& input, int& position) const override;

private:
    Listener listener_;
};
