#pragma once

#include "UserInterface/Base/view.h"

// The background of the friend lists' search area: white, with a grey line along the bottom
// that turns up 10 pt at both ends.
class AddFriendsSearchView : public View {
public:
    explicit AddFriendsSearchView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
