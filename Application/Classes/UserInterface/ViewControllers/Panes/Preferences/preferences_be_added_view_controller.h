#pragma once

#include "Foundation/notification_center.h"
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/Controls/click_to_copy_text_field.h"

#include <QPointer>
#include <QSize>

#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/copy_alert_view.h"
#include "UserInterface/ViewControllers/Panes/Preferences/qr_code.h"

#include <QLabel>

#include <vector>

// The code another user scans to add this user: the public key and the nickname, and the
// same as "key,nickname" text that is copied when clicked. Both follow the user's key and
// nickname as they change; while no key is known there is neither code nor text.
class PreferencesBeAddedViewController : public ViewController, public ClickToCopyTextFieldDelegate {
public:
    static constexpr int moduleSize = 7;
    static constexpr int copyAlertDelayMilliseconds = 3000;
    static constexpr int copyAlertFadeMilliseconds = 250;

    PreferencesBeAddedViewController();
    ~PreferencesBeAddedViewController() override;

    QRCodeImageView* qrCodeImage() const { return qrCodeImage_; }
    View* qrCodeContainer() const { return qrCodeContainer_; }
    ClickToCopyTextField* publicKeyLabel() const { return publicKeyLabel_; }
    CopyAlertView* clickToCopyAlertView() const { return clickToCopyAlertView_; }
    // The size the image is laid out at (the image's own).
    QSize qrCodeImageSize() const;

    void clickToCopyTextFieldDidCopyText(ClickToCopyTextField* field, const QString& text) override;
    void hideCopyAlertView();

protected:
    void loadView() override;
    void prepareQRCode();
    void preparePublicKey();

private:
    QPointer<QRCodeImageView> qrCodeImage_;
    QPointer<View> qrCodeContainer_;
    QPointer<ClickToCopyTextField> publicKeyLabel_;
    QPointer<CopyAlertView> clickToCopyAlertView_;
    QPointer<QLabel> descriptionLabel_;
    std::vector<ScopedNotificationObserver> observers_;
};
