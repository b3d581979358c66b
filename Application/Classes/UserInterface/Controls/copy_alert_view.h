#pragma once

#include "UserInterface/Base/view.h"

// The green pill shown for a moment after something was copied; its owner puts a label on
// it and shows and hides it.
class CopyAlertView : public View {
public:
    explicit CopyAlertView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
