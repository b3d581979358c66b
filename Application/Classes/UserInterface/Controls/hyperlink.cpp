#include "UserInterface/Controls/hyperlink.h"

Hyperlink::Hyperlink(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    setAlignment(Qt::AlignCenter);
}

void Hyperlink::setLinkInTextField(const QUrl& url, const QString& text)
{
    // The link is built here, so rich text is chosen on purpose; both parts are escaped.
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    setOpenExternalLinks(true);
    QFont linkFont = font();
    linkFont.setPixelSize(18);
    setFont(linkFont);
    setText(QStringLiteral("<a href=\"%1\" style=\"color:#0000FF; text-decoration:underline;\">%2</a>")
                .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped()));
}
