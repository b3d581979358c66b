#pragma once

#include "UserInterface/Controls/Buttons/button.h"
#include <QLabel>
#include <QPlainTextEdit>
#include "UserInterface/Base/view_controller.h"
#include "UserInterface/ViewControllers/Pickers/google_contact_object_value.h"

#include <QPointer>
#include <QStringList>

#include <vector>


// Summons one or more identities ("email:" or "phone:") that have no key, with one button;
// opened by the add-contact flow, which it closes on success or cancel.
class InviteContactViewController : public ViewController {
public:
    explicit InviteContactViewController(const QString& identity);
    explicit InviteContactViewController(const std::vector<GoogleContactObjectValuePtr>& contacts);
    ~InviteContactViewController() override;

    QStringList identities() const { return identities_; }
    void setIdentities(const QStringList& identities) { identities_ = identities; }

    QLabel* windowTitle() const { return windowTitle_; }
    QPlainTextEdit* inviteMessageTextView() const { return inviteMessageTextView_; }
    Button* inviteButton() const { return inviteButton_; }
    Button* cancelButton() const { return cancelButton_; }

    void didPressCloseButton();
    void didPressInviteButton();
    // True while a summons request runs; the invite button is disabled meanwhile.
    bool isInviting() const { return inviting_; }

protected:
    void loadView() override;
    void prepareButtons();

private:
    void closeFlow();

    QStringList identities_;
    QPointer<QLabel> windowTitle_;
    QPointer<QPlainTextEdit> inviteMessageTextView_;
    QPointer<Button> inviteButton_;
    QPointer<Button> cancelButton_;
    bool inviting_ = false;
};
