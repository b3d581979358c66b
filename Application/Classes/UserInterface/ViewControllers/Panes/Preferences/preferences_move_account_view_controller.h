#pragma once

#include "UserInterface/Base/view_controller.h"

#include <QPointer>

#include <memory>

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/qr_code.h"

#include <QLabel>

// The code that moves the account to another computer. It holds the secret key, so it is
// drawn only after the user asked for it and confirmed a warning, and it is forgotten (its
// pixels overwritten) as soon as the pane is hidden or goes away. The payload is never kept,
// logged or written anywhere.
class PreferencesMoveAccountViewController : public ViewController {
public:
    static constexpr int moduleSize = 6;

    PreferencesMoveAccountViewController();
    ~PreferencesMoveAccountViewController() override;

    QRCodeImageView* qrCodeImage() const { return qrCodeImage_; }
    View* qrCodeContainer() const { return qrCodeContainer_; }
    Button* revealButton() const { return revealButton_; }
    QLabel* warningLabel() const { return warningLabel_; }

    // Asks for confirmation with a warning; on OK, prepareQRCode.
    void didPressRevealButton();
    // Forgets the code: the pane is back to its state before the reveal.
    void hideQRCode();

protected:
    void loadView() override;
    // Asks the user manager for the payload and draws its code when it comes.
    void prepareQRCode();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QRCodeImageView> qrCodeImage_;
    QPointer<View> qrCodeContainer_;
    QPointer<Button> revealButton_;
    QPointer<QLabel> warningLabel_;
    // Bumped at every hide, so a payload that arrives after it is dropped.
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};
