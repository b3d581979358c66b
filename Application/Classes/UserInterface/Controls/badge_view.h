#pragma once

#include <QString>
#include <QWidget>

// The unread-count pill of a contact row: orange with the count, green for the whisper
// badge (a text beginning with "W"), nothing at all for no text or "0".
class BadgeView : public QWidget {
public:
    explicit BadgeView(QWidget* parent = nullptr);

    void setBadgeText(const QString& text);
    QString badgeText() const { return badgeText_; }
    // The width the badge asks of its row (the width constraint): 25 for a label up to 9
    // wide, else the label width + 16.
    int badgeLabelWidth() const { return badgeLabelWidth_; }

    static QColor fillColorForText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool drawsNothing() const;
    QFont labelFont() const;

    QString badgeText_;
    int badgeLabelWidth_ = 25;
};
