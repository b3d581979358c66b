#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include "Models/contact_model.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Base/window_controller.h"
#include "UserInterface/Controls/avatar_image_view.h"

#include <QLabel>
#include <QPointer>

#include <memory>

// The small window of an incoming call that floats above other programs' windows while this
// program is not active: the caller's picture and name, answer and ignore. Made for one
// caller (there is no controller without a contact); whoever shows it also closes it.
class VoiceCallOverlayWindowController : public WindowController {
public:
    static std::shared_ptr<VoiceCallOverlayWindowController> controllerWithContact(ContactModelPtr contact);
    explicit VoiceCallOverlayWindowController(ContactModelPtr contact);
    ~VoiceCallOverlayWindowController() override;

    ContactModelPtr contact() const { return contact_; }

    // Shows the window above the others, makes it the key window and brings it to the front.
    // Window managers on X11 honour the stay-on-top request; Wayland compositors ignore it.
    void showWindow() override;

    void didPressAnswerButton();
    void didPressIgnoreButton();

    // Outlets (the window is built on first use).
    View* view() const { return view_; }
    AvatarImageView* avatarImageView() const { return avatarImageView_; }
    QLabel* contactNameLabel() const { return contactNameLabel_; }
    Button* answerButton() const { return answerButton_; }
    Button* ignoreButton() const { return ignoreButton_; }

protected:
    void loadWindow() override;

private:
    const ContactModelPtr contact_;
    QPointer<View> view_;
    QPointer<AvatarImageView> avatarImageView_;
    QPointer<QLabel> contactNameLabel_;
    QPointer<Button> answerButton_;
    QPointer<Button> ignoreButton_;
};
