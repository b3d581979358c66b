#pragma once

class QLabel;

// Labels that may show text from outside (peers, servers, the address book) show it as
// typed: Qt's guess at rich text stays off.
namespace PlainText {

void makePlain(QLabel* label);

}  // namespace PlainText
